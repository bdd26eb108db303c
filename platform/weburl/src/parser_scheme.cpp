// The scheme states: reading the scheme, or taking it from the base when the input has none.
#include <array>
#include <cstring>

#include "parser_state.hpp"

namespace weburl {

using namespace detail;

namespace {

// Expects a lower-case name. Each memcmp() reads s.size() bytes, so a name may only be tested
// under the case that matches its length.
std::uint8_t scheme_type_of(std::string_view s) {
    auto is = [&](const char* name) { return std::memcmp(s.data(), name, s.size()) == 0; };
    switch (s.size()) {
        case 2:
            if (is("ws")) return ws;
            break;
        case 3:
            if (is("wss")) return wss;
            if (is("ftp")) return ftp;
            break;
        case 4:
            if (is("http")) return http;
            if (is("file")) return file;
            break;
        case 5:
            if (is("https")) return https;
            break;
        default:
            break;
    }
    return other;
}

consteval std::array<bool, 256> make_scheme_chars() {
    std::array<bool, 256> t{};
    for (std::size_t c = 0; c < 256; ++c)
        t[c] = is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' ||
               c == '.';
    return t;
}
constexpr std::array<bool, 256> kSchemeChars = make_scheme_chars();
bool is_scheme_char(char c) { return kSchemeChars[static_cast<unsigned char>(c)]; }

}  // namespace

// The first character must be a letter, so "1a:b" is treated as having no scheme, as is an empty
// input.
bool Parser::scheme_start() { return (n > 0 && is_ascii_alpha(s[0])) ? scheme() : no_scheme(); }

bool Parser::scheme() {
    std::size_t q = 0;
    while (q < n && is_scheme_char(s[q])) ++q;
    // Nothing has been written to out yet, so no_scheme() can start afresh from index 0. "a/b:c"
    // comes this way because the scan stops at '/'.
    if (q == n || s[q] != ':') {
        p = 0;
        return no_scheme();
    }
    out.append(s, q + 1);  // with the ':'
    // Digits, '+', '-' and '.' have bit 0x20 set already: or-ing it lower-cases a scheme.
    for (std::size_t i = 0; i < q; ++i) out[i] = static_cast<char>(out[i] | 0x20);
    url.scheme_end_ = static_cast<std::uint32_t>(q);
    // The type is read from the lower-cased copy in out, so "HTTP:" is recognised too.
    url.scheme_type_ = scheme_type_of(std::string_view(out.data(), q));
    url.special_ = url.scheme_type_ != other;
    url.username_end_ = url.host_start_ = url.host_end_ = url.scheme_end_ + 1;
    p = q + 1;
    // This test has to come before the special ones: file also counts as special and would
    // otherwise be sent to the authority states.
    if (url.scheme_type_ == detail::file) return file();
    if (url.special_ && base && base->scheme_type_ == url.scheme_type_) return special_relative_or_authority();
    if (url.special_) return special_authority_slashes();
    if (at(p) == '/') {
        ++p;
        return path_or_authority();
    }
    // With no slash after the ':', as in "foo:bar", the rest is an opaque path. The flag also
    // matters later, when this URL serves as a base: no_scheme() then accepts only a fragment.
    url.opaque_path_ = true;
    start_path();
    return opaque_path();
}

bool Parser::no_scheme() {
    int c = at(p);
    // An empty input fails against an opaque base as well, since c is then -1 and not '#'.
    if (!base || (base->opaque_path_ && c != '#')) return fail(ParseErrorCode::MissingSchemeNonRelativeUrl);
    if (!base->opaque_path_) {
        set_scheme_from(*base);
        return base->scheme_type_ == detail::file ? file() : relative();
    }
    // Everything before the base's fragment is kept: "foo:a#x" with input "#y" gives "foo:a#y".
    // Because the copy starts at index 0, the base's offsets below stay valid as they are.
    std::uint32_t end =
        base->fragment_start_ != npos ? base->fragment_start_ : static_cast<std::uint32_t>(base->href_.size());
    out.assign(base->href_, 0, end);
    url.scheme_end_ = base->scheme_end_;
    url.scheme_type_ = base->scheme_type_;
    url.special_ = base->special_;
    url.username_end_ = base->username_end_;
    url.host_start_ = base->host_start_;
    url.host_end_ = base->host_end_;
    url.port_ = base->port_;
    url.host_kind_ = base->host_kind_;
    url.path_start_ = base->path_start_;
    url.query_start_ = base->query_start_;
    url.opaque_path_ = true;
    // The path came in with the copied href and not through start_path(), so the flag is set by
    // hand.
    path_started = true;
    begin_fragment();
    ++p;
    return fragment();
}

}  // namespace weburl
