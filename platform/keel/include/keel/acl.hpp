// keel/acl.hpp: the access check every page call passes before it reaches the command handler.
// Pure functions over the (compiled, read-only) runtime authority; thread-safe.
#pragma once

#include "keel/context.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace keel {

// The origin of a call as the engine reports it: the application's own pages (keel's embedded
// asset scheme) or a remote page, given by its URL (an origin such as "https://host:8443" or a
// full address; path, query and fragment never decide, since every pattern leaves them open).
struct CallOrigin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Remote;
    UrlParts url;  // remote only

    static CallOrigin local() { return {Kind::Local, {}}; }
    static CallOrigin remote(UrlParts u) { return {Kind::Remote, std::move(u)}; }
};

// "Command " + key + " not allowed by ACL"
std::string not_allowed_text(std::string_view key);
// "Command " + name + " not found"
std::string not_found_text(std::string_view name);

// Denied map first (any match refuses), then the allowed map: the key's entries, in order, that
// match both the origin (local entry <-> local origin; remote entry <-> remote origin matched by
// its pattern) and the labels (a web-view glob matches the web view's label, or a window glob the
// window's). The kept entries admit the call; none kept, or no key, refuses with not_allowed_text.
std::expected<std::vector<const ResolvedEntry*>, std::string> check_access(const RuntimeAuthority& authority,
                                                                           std::string_view key,
                                                                           std::string_view window_label,
                                                                           std::string_view webview_label,
                                                                           const CallOrigin& origin);

}  // namespace keel
