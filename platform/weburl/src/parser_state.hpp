// One parse in progress, as the parser's state groups share it: the input, the Url being
// written, the states, and the small steps more than one group takes.
//
// Each state is a member function that consumes input from p and goes on by calling the next
// state; it returns false when the parse fails (error says why). States only go forward, so a
// parse is never deeper than one call per state, and most are tail calls. The serialisation
// is written into url.href_ as the states run, with the component offsets recorded on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "internal.hpp"

namespace weburl {

namespace detail {

inline bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
inline bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

}  // namespace detail

class Parser {
public:
    static std::expected<Url, ParseError> run(std::string_view input, const Url* base);

private:
    static constexpr std::uint32_t npos = 0xffffffffu;

    // input must stay alive, and url must be empty, for the parser's lifetime.
    Parser(std::string_view in, const Url* b, Url& u)
        : input(in), s(in.data()), n(in.size()), base(b), url(u), out(u.href_) {}
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Scheme: parser_scheme.cpp.
    bool scheme_start();
    bool scheme();
    bool no_scheme();
    // Against a base URL: parser_relative.cpp.
    bool special_relative_or_authority();
    bool path_or_authority();
    bool relative();
    bool relative_slash();
    // Authority, host and port: parser_authority.cpp.
    bool special_authority_slashes();
    bool special_authority_ignore_slashes();
    bool authority();
    bool host();
    bool port();
    // File URLs: parser_file.cpp.
    bool file();
    bool file_slash();
    bool file_host();
    // Path: parser_path.cpp.
    bool path_start();
    bool path();
    bool opaque_path();
    // Query and fragment: parser_query.cpp.
    bool query();
    bool fragment();

    // Steps taken by several groups.
    void set_scheme_from(const Url& b);
    void copy_authority(const Url& b);  // out holds the same scheme as b
    void copy_path(const Url& b);
    void copy_query(const Url& b);
    // After the base's path is copied for an input without one of its own (c is -1, '?' or
    // '#'): the input's query replaces the base's, a fragment or the end keeps it.
    bool base_tail(int c);
    void shorten_path();  // keeps a lone normalised drive letter of a file URL

    int at(std::size_t k) const { return k < n ? static_cast<unsigned char>(s[k]) : -1; }
    bool fail(ParseErrorCode code) { return fail(ParseError{code}); }
    bool fail(ParseError e) {
        error = e;
        return false;
    }
    void start_path() {
        url.path_start_ = static_cast<std::uint32_t>(out.size());
        path_started = true;
    }
    void begin_query() {
        url.query_start_ = static_cast<std::uint32_t>(out.size());
        out.push_back('?');
    }
    void begin_fragment() {
        url.fragment_start_ = static_cast<std::uint32_t>(out.size());
        out.push_back('#');
    }
    void set_empty_host() {
        out.append("//");
        url.username_end_ = url.host_start_ = url.host_end_ = static_cast<std::uint32_t>(out.size());
        url.host_kind_ = HostKind::Empty;
    }
    // Where a path ends: '?' starts the query, '#' the fragment, anything else ends the input.
    bool query_fragment_or_done(int c) {
        if (c == '?') {
            begin_query();
            ++p;
            return query();
        }
        if (c == '#') {
            begin_fragment();
            ++p;
            return fragment();
        }
        return true;
    }

    const std::string_view input;  // trimmed, without tab or newline
    const char* const s;
    const std::size_t n;
    const Url* const base;
    Url& url;
    std::string& out;  // url.href_
    std::size_t p = 0;
    bool path_started = false;
    std::uint32_t host_end_hint = npos;  // set by the authority state when it found the host's end
    std::uint8_t host_classes = 0;       // with the host's DomainByte classes
    ParseError error{};
};

}  // namespace weburl
