// The authority states: the slashes before it, user information, host and port.
#include <array>

#include "parser_state.hpp"

namespace weburl {

using namespace detail;

namespace {

// Characters that end a run inside the authority; one table load per character.
enum Stop : std::uint8_t {
    stop_path = 1,       // '/', '?', '#' ('\\' too for special URLs, checked apart)
    stop_authority = 2,  // path stops plus '@'
    stop_host = 4,       // path stops plus ':', '[' and ']'
    stop_backslash = 8,
    stop_blank = 16,  // tab, LF, CR: removed from the input
};
// The high byte of an entry holds the byte's domain classes (DomainByte), which the
// authority scan gathers for the host on the way.
consteval std::array<std::uint16_t, 256> make_stops() {
    std::array<std::uint16_t, 256> t{};
    for (char c : {'/', '?', '#'}) t[static_cast<unsigned char>(c)] |= stop_path | stop_authority | stop_host;
    t['@'] |= stop_authority;
    for (char c : {':', '[', ']'}) t[static_cast<unsigned char>(c)] |= stop_host;
    t['\\'] |= stop_backslash;
    for (char c : {'\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= stop_blank;
    for (std::size_t c = 0; c < 256; ++c) t[c] = static_cast<std::uint16_t>(t[c] | kDomainByteClasses[c] << 8);
    return t;
}
constexpr std::array<std::uint16_t, 256> kStops = make_stops();

// Index of the first character at or after i in the class (or a backslash when special).
inline std::size_t scan(const char* s, std::size_t i, std::size_t n, std::uint8_t cls) {
    while (i < n && !(kStops[static_cast<unsigned char>(s[i])] & cls)) ++i;
    return i;
}
// The same, OR-ing the entries of the bytes passed over into seen.
inline std::size_t scan_noting(const char* s, std::size_t i, std::size_t n, std::uint8_t cls, std::uint16_t& seen) {
    // Four bytes a step while none of them stops the scan.
    for (; i + 4 <= n; i += 4) {
        const std::uint16_t t =
            kStops[static_cast<unsigned char>(s[i])] | kStops[static_cast<unsigned char>(s[i + 1])] |
            kStops[static_cast<unsigned char>(s[i + 2])] | kStops[static_cast<unsigned char>(s[i + 3])];
        if (t & cls) break;
        seen |= t;
    }
    for (; i < n; ++i) {
        const std::uint16_t t = kStops[static_cast<unsigned char>(s[i])];
        if (t & cls) break;
        seen |= t;
    }
    return i;
}

}  // namespace

bool Parser::special_authority_slashes() {
    if (at(p) == '/' && at(p + 1) == '/') p += 2;
    return special_authority_ignore_slashes();
}

bool Parser::special_authority_ignore_slashes() {
    while (p < n && (s[p] == '/' || s[p] == '\\')) ++p;
    return authority();
}

bool Parser::authority() {
    out.append("//");
    // Everything before the last '@' of the authority is user information; earlier
    // '@'s are encoded with it.
    // The same pass notes whether the host part holds ':', '[' or ']': without them the
    // host ends where the authority does, and the host state need not look again.
    const std::uint8_t cls = stop_authority | stop_host | (url.special_ ? stop_backslash : 0);
    std::size_t end = p;
    std::size_t at_sign = std::string_view::npos;
    bool host_delimiters = false;
    std::uint16_t seen = 0;
    for (;;) {
        end = scan_noting(s, end, n, cls, seen);
        if (end == n) break;
        const char ch = s[end];
        if (ch == '@') {
            at_sign = end++;
            host_delimiters = false;
            seen = 0;
        } else if (ch == ':' || ch == '[' || ch == ']') {
            host_delimiters = true;
            ++end;
        } else {
            break;
        }
    }
    host_end_hint = host_delimiters ? npos : static_cast<std::uint32_t>(end);
    host_classes = static_cast<std::uint8_t>(seen >> 8);
    if (at_sign != std::string_view::npos) {
        std::string_view info(s + p, at_sign - p);
        std::size_t colon = info.find(':');
        append_encoded(out, info.substr(0, colon), userinfo);
        url.username_end_ = static_cast<std::uint32_t>(out.size());
        if (colon != std::string_view::npos) {
            out.push_back(':');
            append_encoded(out, info.substr(colon + 1), userinfo);
            if (out.size() == url.username_end_ + 1u) out.pop_back();
        }
        if (out.size() > url.scheme_end_ + 3u) out.push_back('@');
        p = at_sign + 1;
        if (p == end) return fail(ParseErrorCode::HostMissing);
    } else {
        url.username_end_ = static_cast<std::uint32_t>(out.size());
    }
    url.host_start_ = static_cast<std::uint32_t>(out.size());
    return host();
}

bool Parser::host() {
    const std::uint8_t cls = stop_host | (url.special_ ? stop_backslash : 0);
    std::size_t q = host_end_hint != npos ? host_end_hint : p;
    bool brackets = false;
    for (; host_end_hint == npos; ++q) {
        q = scan(s, q, n, cls);
        if (q == n) break;
        char ch = s[q];
        if (ch == '[') {
            brackets = true;
        } else if (ch == ']') {
            brackets = false;
        } else if (ch != ':' || !brackets) {
            break;
        }
    }
    std::string_view buf(s + p, q - p);
    bool colon = q < n && s[q] == ':';
    if (buf.empty() && (colon || url.special_)) return fail(ParseErrorCode::HostMissing);
    auto kind =
        host_end_hint != npos ? parse_host(buf, !url.special_, out, host_classes) : parse_host(buf, !url.special_, out);
    if (!kind) return fail(kind.error());
    url.host_kind_ = *kind;
    url.host_end_ = static_cast<std::uint32_t>(out.size());
    p = colon ? q + 1 : q;
    return colon ? port() : path_start();
}

bool Parser::port() {
    std::size_t q = p;
    std::uint32_t value = 0;
    while (q < n && is_ascii_digit(s[q])) {
        value = value * 10 + static_cast<std::uint32_t>(s[q] - '0');
        if (value > 65535) value = 65536;  // saturate; rejected below
        ++q;
    }
    if (q < n) {
        char ch = s[q];
        if (!(ch == '/' || ch == '?' || ch == '#' || (url.special_ && ch == '\\')))
            return fail(ParseErrorCode::PortInvalid);
    }
    if (q > p) {
        if (value > 65535) return fail(ParseErrorCode::PortOutOfRange);
        if (static_cast<int>(value) != default_port(url.scheme_type_)) {
            url.port_ = static_cast<std::int32_t>(value);
            char buf[8];
            int len = 0;
            do {
                buf[len++] = static_cast<char>('0' + value % 10);
                value /= 10;
            } while (value);
            out.push_back(':');
            while (len) out.push_back(buf[--len]);
        }
    }
    p = q;
    return path_start();
}

}  // namespace weburl
