#include "korva/signin/url.hpp"

#include "base/text.hpp"

namespace korva::signin {

namespace {
constexpr std::string_view kSessionPath = "/api/sso/session?ticket=";
constexpr std::string_view kNextKey = "&next=";
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) noexcept {
    return base::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
}  // namespace

std::string percent_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0x0F]);
        }
    }
    return out;
}

std::string next_path(std::string_view text) {
    std::string_view s = base::trim_unicode_white_space(text);
    if (const auto scheme_end = s.find("://"); scheme_end != std::string_view::npos) {
        s.remove_prefix(scheme_end + 3);
    }
    const auto start = s.find_first_of("/?#");
    if (start == std::string_view::npos) return "/";
    s.remove_prefix(start);
    // Collapse leading slashes so that no protocol-relative address can come out.
    while (s.size() > 1 && s[0] == '/' && s[1] == '/') s.remove_prefix(1);
    std::string out;
    if (s.front() != '/') out.push_back('/');
    out.append(s);
    return out;
}

std::string handoff_url(std::string_view origin, std::string_view ticket, std::string_view next) {
    std::string out;
    out.reserve(origin.size() + kSessionPath.size() + kNextKey.size() + 3 * (ticket.size() + next.size()));
    out.append(origin)
        .append(kSessionPath)
        .append(percent_encode(ticket))
        .append(kNextKey)
        .append(percent_encode(next));
    return out;
}

}  // namespace korva::signin
