// WHATWG URL parsing and serialisation.
//
// A parsed Url is its serialised href plus the offsets of each component, so the getters
// are views into one string and a parse costs one allocation for typical addresses.
// Failure is a value: parse() never throws.
//
// Thread-safety: a Url is a plain value (copyable, movable); parse() is reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace weburl {

// Why a parse failed: one code per failure of the URL Standard's parser and host parser.
enum class ParseErrorCode : std::uint8_t {
    MissingSchemeNonRelativeUrl,  // no scheme and no usable base
    InvalidBase,                  // the base text itself does not parse
    HostMissing,                  // special URL with an empty host, or "user@" with no host
    PortOutOfRange,
    PortInvalid,
    DomainToAscii,           // IDNA processing rejected the domain
    DomainInvalidCodePoint,  // forbidden domain code point
    HostInvalidCodePoint,    // forbidden host code point in an opaque host
    Ipv4TooManyParts,
    Ipv4NonNumericPart,
    Ipv4OutOfRangePart,
    Ipv6Unclosed,
    Ipv6InvalidCompression,
    Ipv6TooManyPieces,
    Ipv6MultipleCompression,
    Ipv6InvalidCodePoint,
    Ipv6TooFewPieces,
    Ipv4InIpv6TooManyPieces,
    Ipv4InIpv6InvalidCodePoint,
    Ipv4InIpv6OutOfRangePart,
    Ipv4InIpv6TooFewParts,
    InputTooLong,  // more than 4 GiB: offsets are 32-bit
};

struct ParseError {
    ParseErrorCode code;
    // Short English text, e.g. "invalid port".
    [[nodiscard]] std::string_view text() const noexcept;
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

enum class HostKind : std::uint8_t {
    None,    // null host (e.g. "mailto:x", "sc:/p")
    Empty,   // empty host (e.g. "file:///p", "sc:///p")
    Domain,  // ASCII domain (after IDNA)
    Ipv4,    // serialised as dotted decimal
    Ipv6,    // serialised with brackets and compression
    Opaque,  // non-special scheme's percent-encoded host
};

// An origin: a (scheme, host, port) tuple, or opaque.
struct Origin {
    bool opaque = true;
    std::string scheme;                 // without ':'
    std::string host;                   // serialised host
    std::optional<std::uint16_t> port;  // null when the scheme's default

    // ASCII serialisation: "scheme://host[:port]", or "null" when opaque.
    [[nodiscard]] std::string serialize() const;
    // Same origin: tuples equal field by field. An opaque origin is never the same as another
    // computed opaque origin (each computation yields a fresh one).
    [[nodiscard]] bool same_origin(const Origin& other) const noexcept;
};

class Url;

// Parses input against an optional base (the "basic URL parser" without state override).
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);
// Parses base first (failure: invalid_base), then input against it.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, std::string_view base);
[[nodiscard]] bool can_parse(std::string_view input, const Url* base = nullptr);

// The Standard's "domain to ASCII" with beStrict = false: IDNA processing, then the
// forbidden domain code point check. Input is UTF-8 (already percent-decoded).
[[nodiscard]] std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

class Url {
public:
    Url(const Url&) = default;
    Url(Url&&) noexcept = default;
    Url& operator=(const Url&) = default;
    Url& operator=(Url&&) noexcept = default;

    // Whole serialisation.
    [[nodiscard]] std::string_view href() const noexcept { return href_; }
    [[nodiscard]] const std::string& to_string() const noexcept { return href_; }

    // URL API getters.
    [[nodiscard]] std::string_view protocol() const noexcept;  // "https:"
    [[nodiscard]] std::string_view username() const noexcept;
    [[nodiscard]] std::string_view password() const noexcept;
    [[nodiscard]] std::string_view host() const noexcept;      // hostname[:port]
    [[nodiscard]] std::string_view hostname() const noexcept;  // "" when no host
    [[nodiscard]] std::string_view port() const noexcept;      // "" when default or absent
    [[nodiscard]] std::string_view pathname() const noexcept;
    [[nodiscard]] std::string_view search() const noexcept;  // "?q", or "" when empty/null
    [[nodiscard]] std::string_view hash() const noexcept;    // "#f", or "" when empty/null

    // Record view.
    [[nodiscard]] std::string_view scheme() const noexcept;  // "https"
    [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept;
    [[nodiscard]] std::optional<std::string_view> query() const noexcept;     // without '?'
    [[nodiscard]] std::optional<std::string_view> fragment() const noexcept;  // without '#'
    [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
    [[nodiscard]] bool has_host() const noexcept { return host_kind_ != HostKind::None; }
    [[nodiscard]] bool has_credentials() const noexcept;
    [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
    [[nodiscard]] bool is_special() const noexcept { return special_; }

    // Origin: serialised ("null" when opaque), and as a tuple.
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] Origin origin_tuple() const;

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

private:
    friend class Parser;
    Url() = default;

    std::string href_;
    // Offsets into href_. Layout:
    //   scheme ':' ["//" [username [':' password] '@'] hostname [':' port]] ["/."] path
    //   ['?' query] ['#' fragment]
    std::uint32_t scheme_end_ = 0;    // index of ':'
    std::uint32_t username_end_ = 0;  // username is [scheme_end_+3, username_end_) with a host
    std::uint32_t host_start_ = 0;
    std::uint32_t host_end_ = 0;
    std::uint32_t path_start_ = 0;
    std::uint32_t query_start_ = npos;     // index of '?', npos when null
    std::uint32_t fragment_start_ = npos;  // index of '#', npos when null
    std::int32_t port_ = -1;               // -1 when null
    HostKind host_kind_ = HostKind::None;
    bool special_ = false;
    bool opaque_path_ = false;
    std::uint8_t scheme_type_ = 0;  // internal scheme identity (http, https, file, ...)

    static constexpr std::uint32_t npos = 0xffffffffu;
};

}  // namespace weburl
