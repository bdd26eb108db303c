// Url getters, origin and the shared encoding helpers.
#include <charconv>

#include "internal.hpp"

namespace weburl {

// The views point at string literals, so they outlive the ParseError they came from. The switch
// has no default, which lets a compiler warn when a new code has no text here.
std::string_view ParseError::text() const noexcept {
    switch (code) {
        case ParseErrorCode::MissingSchemeNonRelativeUrl:
            return "missing scheme, no usable base";
        case ParseErrorCode::InvalidBase:
            return "invalid base URL";
        case ParseErrorCode::HostMissing:
            return "missing host";
        case ParseErrorCode::PortOutOfRange:
            return "port out of range";
        case ParseErrorCode::PortInvalid:
            return "invalid port";
        case ParseErrorCode::DomainToAscii:
            return "invalid international domain name";
        case ParseErrorCode::DomainInvalidCodePoint:
            return "forbidden code point in domain";
        case ParseErrorCode::HostInvalidCodePoint:
            return "forbidden code point in host";
        case ParseErrorCode::Ipv4TooManyParts:
            return "IPv4 address with too many parts";
        case ParseErrorCode::Ipv4NonNumericPart:
            return "IPv4 address with a non-numeric part";
        case ParseErrorCode::Ipv4OutOfRangePart:
            return "IPv4 address part out of range";
        case ParseErrorCode::Ipv6Unclosed:
            return "unclosed IPv6 address";
        case ParseErrorCode::Ipv6InvalidCompression:
            return "IPv6 address begins with one ':'";
        case ParseErrorCode::Ipv6TooManyPieces:
            return "IPv6 address with too many pieces";
        case ParseErrorCode::Ipv6MultipleCompression:
            return "IPv6 address with two '::'";
        case ParseErrorCode::Ipv6InvalidCodePoint:
            return "invalid code point in IPv6 address";
        case ParseErrorCode::Ipv6TooFewPieces:
            return "IPv6 address with too few pieces";
        case ParseErrorCode::Ipv4InIpv6TooManyPieces:
            return "IPv4 part of IPv6 address after too many pieces";
        case ParseErrorCode::Ipv4InIpv6InvalidCodePoint:
            return "invalid code point in IPv4 part of IPv6 address";
        case ParseErrorCode::Ipv4InIpv6OutOfRangePart:
            return "IPv4 part of IPv6 address out of range";
        case ParseErrorCode::Ipv4InIpv6TooFewParts:
            return "IPv4 part of IPv6 address with too few parts";
        case ParseErrorCode::InputTooLong:
            return "input too long";
    }
    // Reached only when code holds a value that none of the cases name.
    return "invalid URL";
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string s;
    // Room for "://" (3) and for ":" with the five digits of the largest 16-bit port, as in
    // ":65535" (6).
    s.reserve(scheme.size() + 3 + host.size() + 6);
    s.append(scheme).append("://").append(host);
    if (port) s.append(":").append(std::to_string(*port));
    return s;
}

// An opaque origin equals nothing, not even itself, so this is not a general equality test. Ports
// compare as stored: an absent port matches only another absent one.
bool Origin::same_origin(const Origin& other) const noexcept {
    if (opaque || other.opaque) return false;
    return scheme == other.scheme && host == other.host && port == other.port;
}

// Runs a full parse and drops both the Url and the error; a caller who needs either should call
// parse once instead.
bool can_parse(std::string_view input, const Url* base) { return parse(input, base).has_value(); }

// The base is parsed first, so a bad base fails the call even when input is absolute, and its own
// error is replaced by InvalidBase. The pointer to the local base is good only during the inner
// call.
std::expected<Url, ParseError> parse(std::string_view input, std::string_view base) {
    auto b = parse(base);
    if (!b) return std::unexpected(ParseError{ParseErrorCode::InvalidBase});
    return parse(input, &*b);
}

// --- getters --------------------------------------------------------------------------

std::string_view Url::protocol() const noexcept { return std::string_view(href_).substr(0, scheme_end_ + 1); }
std::string_view Url::scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username() const noexcept {
    // scheme_end_ + 3 steps over "://". A URL with only a password has username_end_ at that very
    // place and yields an empty name.
    if (!has_host() || username_end_ <= scheme_end_ + 3) return {};
    return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - scheme_end_ - 3);
}
std::string_view Url::password() const noexcept {
    // Without credentials username_end_ equals host_start_, and with a name alone it points at
    // '@'; both mean no password. In the example the length is 16 - 1 - 12 - 1 = 2, which leaves
    // out ':' and '@'.
    if (!has_host() || username_end_ >= host_start_ || href_[username_end_] != ':') return {};
    return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - username_end_ - 1);
}
bool Url::has_credentials() const noexcept { return has_host() && host_start_ > scheme_end_ + 3; }
std::string_view Url::hostname() const noexcept {
    return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}
std::string_view Url::host() const noexcept {
    // With a port, the host runs on to the path and takes ":8080" along; a negative port_ means
    // there is none.
    std::uint32_t end = port_ >= 0 ? path_start_ : host_end_;
    return std::string_view(href_).substr(host_start_, end - host_start_);
}
std::string_view Url::port() const noexcept {
    if (port_ < 0) return {};
    return std::string_view(href_).substr(host_end_ + 1, path_start_ - host_end_ - 1);
}
std::optional<std::uint16_t> Url::port_number() const noexcept {
    if (port_ < 0) return std::nullopt;
    // The sign was checked above, so the "no port" value is not turned into a large port number.
    return static_cast<std::uint16_t>(port_);
}
std::string_view Url::pathname() const noexcept {
    // The query comes before the fragment in href_, so the first of the two that exists ends the
    // path.
    std::uint32_t end = query_start_ != npos      ? query_start_
                        : fragment_start_ != npos ? fragment_start_
                                                  : static_cast<std::uint32_t>(href_.size());
    return std::string_view(href_).substr(path_start_, end - path_start_);
}
// Keeps "no query" (nullopt) apart from "empty query" (an empty view, as for "/a?"); search()
// returns an empty view for both.
std::optional<std::string_view> Url::query() const noexcept {
    if (query_start_ == npos) return std::nullopt;
    std::uint32_t end = fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
    return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}
std::string_view Url::search() const noexcept {
    if (query_start_ == npos) return {};
    std::uint32_t end = fragment_start_ != npos ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
    // A length of 1 is a lone '?'.
    if (end - query_start_ <= 1) return {};
    return std::string_view(href_).substr(query_start_, end - query_start_);
}
std::optional<std::string_view> Url::fragment() const noexcept {
    if (fragment_start_ == npos) return std::nullopt;
    return std::string_view(href_).substr(fragment_start_ + 1);
}
std::string_view Url::hash() const noexcept {
    // A lone '#' gives an empty view, while fragment() still reports an empty fragment as present.
    if (fragment_start_ == npos || href_.size() - fragment_start_ <= 1) return {};
    return std::string_view(href_).substr(fragment_start_);
}

// --- origin ---------------------------------------------------------------------------

Origin Url::origin_tuple() const {
    using namespace detail;
    // Keep this scheme list the same as the one in origin(), which builds the text for these
    // schemes without coming here.
    switch (scheme_type_) {
        case http:
        case https:
        case ws:
        case wss:
        case ftp: {
            Origin o;
            o.opaque = false;
            o.scheme = std::string(scheme());
            o.host = std::string(hostname());
            o.port = port_number();
            return o;
        }
        default:
            break;
    }
    if (scheme() == "blob") {
        // The origin of the URL its path names, when that is an http(s) URL.
        auto inner = parse(pathname());
        if (inner && (inner->scheme_type_ == http || inner->scheme_type_ == https)) return inner->origin_tuple();
    }
    return Origin{};
}

std::string Url::origin() const {
    using namespace detail;
    switch (scheme_type_) {
        case http:
        case https:
        case ws:
        case wss:
        case ftp:
            return std::string(href_, 0, scheme_end_ + 1).append("//").append(host());
        default:
            return origin_tuple().serialize();
    }
}

// --- encoding helpers -----------------------------------------------------------------

namespace detail {

namespace {
constexpr char kHexUpper[] = "0123456789ABCDEF";
// The byte is unsigned so that both table indexes stay within 0 to 15; 0x2F becomes "%2F".
inline void append_pct(std::string& out, unsigned char b) {
    char buf[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 15]};
    out.append(buf, 3);
}
}  // namespace

// Appends to out and keeps what it holds. The input must not be a view into out, since growing out
// could move the bytes being read.
void append_encoded(std::string& out, std::string_view input, EncodeSet set) {
    std::size_t i = 0;
    const std::size_t n = input.size();
    while (i < n) {
        // Copy the longest run that needs no encoding in one go.
        std::size_t run = i;
        while (run < n && !in_set(static_cast<unsigned char>(input[run]), set)) ++run;
        if (run > i) {
            out.append(input.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        auto b = static_cast<unsigned char>(input[i]);
        if (b < 0x80) {
            append_pct(out, b);
            ++i;
            continue;
        }
        std::size_t start = i;
        // decode_utf8 moves i past what it read, which is what advances the loop here. A stray
        // 0xFF therefore comes out as "%EF%BF%BD".
        if (decode_utf8(input, i) == 0xFFFD) {
            // Ill-formed bytes (or U+FFFD itself) encode as U+FFFD.
            append_pct(out, 0xEF);
            append_pct(out, 0xBF);
            append_pct(out, 0xBD);
        } else {
            // Well-formed sequences keep their own bytes: C3 A9 becomes "%C3%A9".
            for (std::size_t k = start; k < i; ++k) append_pct(out, static_cast<unsigned char>(input[k]));
        }
    }
}

}  // namespace detail
}  // namespace weburl
