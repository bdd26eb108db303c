// Shared by the parser, the host parser and the IDNA step: byte classes, the percent-encode
// sets and the host parser entry point.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "weburl/url.hpp"

namespace weburl::detail {

// Scheme identity, stored in Url::scheme_type_.
enum SchemeType : std::uint8_t { other = 0, http, https, ws, wss, ftp, file };

inline constexpr int default_port(std::uint8_t type) {
    switch (type) {
        case http:
        case ws:
            return 80;
        case https:
        case wss:
            return 443;
        case ftp:
            return 21;
        default:
            return -1;
    }
}

// Percent-encode sets as bit flags of one table, so a set test is one load and one mask.
enum EncodeSet : std::uint8_t {
    c0_control = 1,
    fragment = 2,
    query = 4,
    special_query = 8,
    path = 16,
    userinfo = 32,
    forbidden_host = 64,    // forbidden host code points
    forbidden_domain = 128  // forbidden domain code points
};

consteval std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool c0 = c < 0x20 || c > 0x7e;
        bool frag = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        bool q = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        bool sq = q || c == '\'';
        bool p = q || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        bool ui = p || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
        bool fh = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
                  c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
                  c == '|';
        bool fd = fh || c < 0x20 || c == '%' || c == 0x7f;
        std::uint8_t v = 0;
        if (c0) v |= c0_control;
        if (frag) v |= fragment;
        if (q) v |= query;
        if (sq) v |= special_query;
        if (p) v |= path;
        if (ui) v |= userinfo;
        if (fh && c < 0x80) v |= forbidden_host;
        if (fd && c < 0x80) v |= forbidden_domain;
        t[c] = v;
    }
    return t;
}
inline constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();

inline bool in_set(unsigned char c, EncodeSet set) { return (kByteClasses[c] & set) != 0; }

// Bytes of a domain as the host parser's fast path sorts them.
enum DomainByte : std::uint8_t {
    domain_upper = 1,
    domain_complex = 2,  // non-ASCII or '%'
    domain_forbidden = 4,
    domain_digit = 8,
};
consteval std::array<std::uint8_t, 256> make_domain_byte_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t v = 0;
        if (c >= 'A' && c <= 'Z') v |= domain_upper;
        if (c >= 0x80 || c == '%') v |= domain_complex;
        if (kByteClasses[static_cast<std::size_t>(c)] & forbidden_domain) v |= domain_forbidden;
        if (c >= '0' && c <= '9') v |= domain_digit;
        t[static_cast<std::size_t>(c)] = v;
    }
    return t;
}
inline constexpr std::array<std::uint8_t, 256> kDomainByteClasses = make_domain_byte_classes();

using base::ascii_lower;
using base::hex_value;
using base::is_ascii_alpha;
using base::is_ascii_digit;
using base::is_ascii_hex;

// UTF-8 percent-encodes input[0..n) with the given set onto out. Ill-formed UTF-8 becomes
// U+FFFD (as the Standard's input is a string of scalar values).
void append_encoded(std::string& out, std::string_view input, EncodeSet set);

using base::append_utf8;
using base::decode_utf8;

// Host parser: appends the serialised host of input to out and reports its kind. classes,
// when given, is the OR of domain_byte_classes over input's bytes.
std::expected<HostKind, ParseError> parse_host(std::string_view input, bool is_opaque, std::string& out);
std::expected<HostKind, ParseError> parse_host(std::string_view input, bool is_opaque, std::string& out,
                                               std::uint8_t classes);

// Domain to ASCII (beStrict = false) of an already percent-decoded domain, forbidden domain
// code points included; appends the result to out, or nothing on failure.
std::expected<void, ParseError> domain_to_ascii_into(std::string_view domain, std::string& out);

}  // namespace weburl::detail
