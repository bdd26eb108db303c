// The states that resolve a relative input against its base URL, and the copies from the base.
#include "parser_state.hpp"

namespace weburl {

using namespace detail;

// Starts the href with the base's scheme and its ':'. The authority offsets all collapse to the
// position after the ':', which describes an empty authority until one is copied or parsed.
void Parser::set_scheme_from(const Url& b) {
    out.assign(b.href_, 0, b.scheme_end_ + 1);
    url.scheme_end_ = b.scheme_end_;
    url.scheme_type_ = b.scheme_type_;
    url.special_ = b.special_;
    url.username_end_ = url.host_start_ = url.host_end_ = b.scheme_end_ + 1;
}

// Copies "//userinfo@host:port" of b.
void Parser::copy_authority(const Url& b) {
    if (!b.has_host()) return;
    // The base's offsets can be taken over unchanged only because out holds the same "scheme:"
    // prefix and nothing more, so each byte lands at the index it had in the base.
    out.append(b.href_, b.scheme_end_ + 1, b.path_start_ - b.scheme_end_ - 1);
    url.username_end_ = b.username_end_;
    url.host_start_ = b.host_start_;
    url.host_end_ = b.host_end_;
    url.port_ = b.port_;
    url.host_kind_ = b.host_kind_;
}

void Parser::copy_path(const Url& b) {
    start_path();
    auto path = b.pathname();
    out.append(path.data(), path.size());
}

void Parser::copy_query(const Url& b) {
    if (b.query_start_ == npos) return;
    url.query_start_ = static_cast<std::uint32_t>(out.size());
    // The copy stops before the base's fragment, which the result does not inherit.
    std::uint32_t end = b.fragment_start_ != npos ? b.fragment_start_ : static_cast<std::uint32_t>(b.href_.size());
    out.append(b.href_, b.query_start_, end - b.query_start_);
}

bool Parser::base_tail(int c) {
    if (c == '?') {
        begin_query();
        ++p;
        return query();
    }
    copy_query(*base);
    if (c != '#') return true;
    begin_fragment();
    ++p;
    return fragment();
}

bool Parser::special_relative_or_authority() {
    if (at(p) == '/' && at(p + 1) == '/') {
        p += 2;
        return special_authority_ignore_slashes();
    }
    return relative();
}

bool Parser::path_or_authority() {
    if (at(p) == '/') {
        ++p;
        return authority();
    }
    // The caller has already consumed the first slash; path() writes it again.
    start_path();
    return path();
}

bool Parser::relative() {
    int c = at(p);
    if (c == '/' || (url.special_ && c == '\\')) {
        ++p;
        return relative_slash();
    }
    copy_authority(*base);
    copy_path(*base);
    if (c == -1 || c == '?' || c == '#') return base_tail(c);
    shorten_path();
    return path();
}

bool Parser::relative_slash() {
    int c = at(p);
    if (url.special_ && (c == '/' || c == '\\')) {
        ++p;
        return special_authority_ignore_slashes();
    }
    if (c == '/') {
        ++p;
        return authority();
    }
    // A single leading slash keeps the base's host and port but takes nothing from its path.
    copy_authority(*base);
    start_path();
    return path();
}

}  // namespace weburl
