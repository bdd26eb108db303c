// The access check of page calls against the resolved command access.
#include "keel/acl.hpp"

namespace keel {

namespace {
// Decides whether a page's call of a command may go ahead and words the refusals. check_access
// looks the command up in the denied table first and then in the allowed one, testing entries with
// entry_matches against the caller's origin and its window and web view labels. A deny match, an
// unlisted command and a command whose entries do not fit give the same text, so the refusal does
// not tell these cases apart.
constexpr std::string_view kCommandPrefix = "Command ";
constexpr std::string_view kNotAllowedSuffix = " not allowed by ACL";
constexpr std::string_view kNotFoundSuffix = " not found";

// The origin must fit, while the labels are alternatives: one matching glob in either list is
// enough. An entry with both lists empty therefore matches nothing.
bool entry_matches(const ResolvedEntry& e, std::string_view window, std::string_view webview,
                   const CallOrigin& origin) {
    if (e.context.kind == ExecutionContext::Kind::Local) {
        if (origin.kind != CallOrigin::Kind::Local) return false;
    } else {
        // A remote entry without a pattern matches no origin; it does not stand for every remote
        // page.
        if (origin.kind != CallOrigin::Kind::Remote || !e.context.pattern || !e.context.pattern->matches(origin.url))
            return false;
    }
    for (const Glob& g : e.webviews)
        if (g.matches(webview)) return true;
    for (const Glob& g : e.windows)
        if (g.matches(window)) return true;
    return false;
}
}  // namespace

std::string not_allowed_text(std::string_view key) {
    std::string s;
    s.reserve(kCommandPrefix.size() + key.size() + kNotAllowedSuffix.size());
    s.append(kCommandPrefix).append(key).append(kNotAllowedSuffix);
    return s;
}

std::string not_found_text(std::string_view name) {
    std::string s;
    s.append(kCommandPrefix).append(name).append(kNotFoundSuffix);
    return s;
}

std::expected<std::vector<const ResolvedEntry*>, std::string> check_access(const RuntimeAuthority& authority,
                                                                           std::string_view key,
                                                                           std::string_view window_label,
                                                                           std::string_view webview_label,
                                                                           const CallOrigin& origin) {
    // Denials go first: one matching entry refuses the call, however many allowed entries would
    // match it.
    if (auto denied = authority.denied_commands.find(key); denied != authority.denied_commands.end())
        for (const ResolvedEntry& e : denied->second)
            if (entry_matches(e, window_label, webview_label, origin)) return std::unexpected(not_allowed_text(key));
    auto allowed = authority.allowed_commands.find(key);
    if (allowed == authority.allowed_commands.end()) return std::unexpected(not_allowed_text(key));
    // The pointers lead into authority's own table, so they hold only while that table stays
    // unchanged. A successful result is never empty.
    std::vector<const ResolvedEntry*> kept;
    for (const ResolvedEntry& e : allowed->second)
        if (entry_matches(e, window_label, webview_label, origin)) kept.push_back(&e);
    if (kept.empty()) return std::unexpected(not_allowed_text(key));
    return kept;
}

}  // namespace keel
