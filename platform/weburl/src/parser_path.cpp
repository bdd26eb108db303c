// The path states: segments with their dot segments and encoding, and the opaque path.
#include <array>

#include "parser_state.hpp"
#include "parser_run.hpp"

namespace weburl {

using namespace detail;

namespace {

// Only a is lower-cased, so the second argument must already be in lower case.
bool iequals_ascii(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != lower[i]) return false;
    return true;
}
bool is_single_dot(std::string_view s) { return (s.size() == 1 && s[0] == '.') || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    switch (s.size()) {
        case 2:
            return s[0] == '.' && s[1] == '.';
        case 4:
            return iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.");
        case 6:
            return iequals_ascii(s, "%2e%2e");
        default:
            return false;
    }
}

}  // namespace

// Drops the last segment together with its slash: "/a/b" becomes "/a", and "/a" becomes empty. A
// file path that is just a drive, such as "/C:", is kept, so ".." cannot climb above it. A
// non-empty path must contain a '/', or rfind() would give no usable index.
void Parser::shorten_path() {
    std::string_view path(out.data() + url.path_start_, out.size() - url.path_start_);
    if (path.empty()) return;
    if (url.scheme_type_ == detail::file && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1)))
        return;
    out.resize(url.path_start_ + path.rfind('/'));
}

bool Parser::path_start() {
    if (!path_started) start_path();
    int c = at(p);
    // A special URL goes on to path() even at the end of the input, so its path is at least "/".
    // Other URLs may keep an empty path.
    if (url.special_) {
        if (c == '/' || c == '\\') ++p;
    } else if (c != -1 && c != '?' && c != '#') {
        if (c == '/') ++p;
    } else {
        return query_fragment_or_done(c);
    }
    return path();
}

bool Parser::path() {
    if (!path_started) start_path();
    const bool special = url.special_;
    const bool is_file = url.scheme_type_ == detail::file;
    for (;;) {
        out.push_back('/');
        const std::size_t seg = out.size();
        p = append_run(out, s, p, n, run_path_stop | (special ? run_backslash : 0), run_path_encode, detail::path);
        int c = at(p);
        bool slash = c == '/' || (special && c == '\\');
        // The dot tests read the segment after encoding. '%' is not in the path set, so a "%2e"
        // from the input arrives here unchanged.
        std::string_view segment(out.data() + seg, out.size() - seg);
        if (segment.size() <= 6 && is_double_dot(segment)) {
            // Cutting at seg - 1 removes the ".." and its slash before the parent is dropped. For
            // "/a/b/.." that leaves "/a", and the final '/' makes "/a/"; when a slash follows in
            // the input, the next round writes it instead.
            out.resize(seg - 1);
            shorten_path();
            if (!slash) out.push_back('/');
        } else if (segment.size() <= 3 && is_single_dot(segment)) {
            out.resize(seg - 1);
            if (!slash) out.push_back('/');
        } else if (is_file && seg - 1 == url.path_start_ && is_windows_drive_letter(segment)) {
            out[seg + 1] = ':';
        }
        if (!slash) break;
        ++p;
    }
    return query_fragment_or_done(at(p));
}

bool Parser::opaque_path() {
    std::size_t q = p;
    while (q < n && s[q] != '?' && s[q] != '#') ++q;
    append_encoded(out, std::string_view(s + p, q - p), c0_control);
    p = q;
    int c = at(p);
    // Only the last space is encoded: "a  ?x" gives "a %20?x".
    if (c != -1 && out.size() > url.path_start_ && out.back() == ' ') {
        // A space right before '?' or '#' would be lost when the query or fragment is
        // later removed, so it is kept encoded.
        out.pop_back();
        out.append("%20");
    }
    return query_fragment_or_done(c);
}

}  // namespace weburl
