// The file URL states: a file URL's host, and its path taken from a file base.
#include "parser_state.hpp"

namespace weburl {

using namespace detail;

namespace {

// True when the drive letter is a whole segment, so the end, a slash, a backslash, '?' or '#' must
// follow it: "C|/x" passes, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

bool Parser::file() {
    int c = at(p);
    if (c == '/' || c == '\\') {
        ++p;
        return file_slash();
    }
    if (!base || base->scheme_type_ != detail::file) {
        set_empty_host();
        start_path();
        return path();
    }
    copy_authority(*base);
    copy_path(*base);
    if (c == -1 || c == '?' || c == '#') return base_tail(c);
    // Without a drive letter the input replaces the base's last segment: for input "c", base path
    // "/a/b" is cut to "/a" and path() adds "/c". With one, the whole base path is dropped.
    if (!starts_with_windows_drive_letter(input.substr(p)))
        shorten_path();
    else
        out.resize(url.path_start_);
    return path();
}

bool Parser::file_slash() {
    int c = at(p);
    if (c == '/' || c == '\\') {
        ++p;
        return file_host();
    }
    if (base && base->scheme_type_ == detail::file) {
        copy_authority(*base);
        start_path();
        // A rooted input stays on the base's drive: for input "/b", base path "/C:/a" leaves "/C:"
        // in out and path() adds "/b".
        if (!starts_with_windows_drive_letter(input.substr(p))) {
            auto bp = base->pathname();
            if (bp.size() >= 3 && is_normalized_windows_drive_letter(bp.substr(1, 2)) &&
                (bp.size() == 3 || bp[3] == '/'))
                out.append(bp.substr(0, 3));
        }
    } else {
        set_empty_host();
        start_path();
    }
    return path();
}

bool Parser::file_host() {
    std::size_t q = p;
    while (q < n && s[q] != '/' && s[q] != '\\' && s[q] != '?' && s[q] != '#') ++q;
    // The run is not cut at ':', so "h:80" reaches parse_host() whole instead of being split into
    // host and port.
    std::string_view buf(s + p, q - p);
    set_empty_host();
    if (is_windows_drive_letter(buf)) {
        // "file://C|/": the drive letter is the first path segment, not a host.
        start_path();
        return path();
    }
    if (!buf.empty()) {
        auto kind = parse_host(buf, false, out);
        if (!kind) return fail(kind.error());
        // The comparison is made on the serialised host that parse_host() appended, not on the raw
        // input.
        std::string_view h(out.data() + url.host_start_, out.size() - url.host_start_);
        if (h == "localhost") {
            out.resize(url.host_start_);
        } else {
            url.host_kind_ = *kind;
        }
        url.host_end_ = static_cast<std::uint32_t>(out.size());
    }
    p = q;
    return path_start();
}

}  // namespace weburl
