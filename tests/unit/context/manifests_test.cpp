// The permission manifests of the generated context: names, order, counts and the default sets.
#include "context/build_generated_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Checks the permission manifests inside the generated context against literal names, counts and
// orders. The context is built once, on first use, and kept as a constant for the whole run, so
// the tests share it and can hold references into it. They reach it through manifests(), a map
// from manifest name to its permissions and optional default set. Adding a command changes several
// numbers here at once: its manifest's row, the totals and the command count.
const keel::Context& context() {
    static const keel::Context ctx = *korva::context::build_generated_context(korva::context::embedded_assets());
    return ctx;
}

const std::map<std::string, keel::Manifest>& manifests() { return context().runtime_authority.manifests; }

// Ids come out in the container's own order, which the tests on position depend on.
std::vector<std::string> permission_ids(const keel::Manifest& m) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : m.permissions) ids.push_back(id);
    return ids;
}

TEST(Manifests, MapOrderIsByteOrderOfNames) {
    std::vector<std::string> names;
    for (const auto& [name, _] : manifests()) names.push_back(name);
    // An underscore (0x5F) sorts before a lower-case c (0x63), which puts __app-acl__ first, and
    // core precedes core:app as its prefix.
    EXPECT_EQ(names,
              (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                        "core:path", "core:resources", "core:tray", "core:webview", "core:window"}));
}

TEST(Manifests, CountsOfPermissionsAndDefaultSets) {
    struct Row {
        const char* name;
        std::size_t permissions;
        // No value means the manifest must have no default set at all, which differs from a set
        // with no entries.
        std::optional<std::size_t> default_entries;
    };
    const Row rows[] = {
        {"__app-acl__", 40, std::nullopt},
        {"core", 0, 9},
        {"core:app", 30, 8},
        {"core:event", 8, 4},
        {"core:image", 10, 5},
        {"core:menu", 44, 22},
        {"core:path", 16, 8},
        {"core:resources", 2, 1},
        {"core:tray", 24, 12},
        {"core:webview", 36, 4},
        {"core:window", 156, 28},
    };
    std::size_t total = 0, total_set = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const keel::Manifest& m = manifests().at(r.name);
        EXPECT_EQ(m.permissions.size(), r.permissions);
        // Must stop here on a mismatch, because the block below reads *r.default_entries whenever
        // the manifest has a set.
        ASSERT_EQ(m.default_set.has_value(), r.default_entries.has_value());
        if (m.default_set) {
            EXPECT_EQ(m.default_set->identifier, "default");
            EXPECT_EQ(m.default_set->description, "");
            EXPECT_EQ(m.default_set->permissions.size(), *r.default_entries);
            total_set += m.default_set->permissions.size();
        }
        EXPECT_TRUE(m.permission_sets.empty());
        EXPECT_FALSE(m.global_scope.has_value());
        total += m.permissions.size();
    }
    // Half of these are allow and half deny: 366 / 2 gives the 183 commands counted in the
    // identifier test.
    EXPECT_EQ(total, 366u);
    EXPECT_EQ(total_set, 101u);
}

TEST(Manifests, OwnManifestOrderAndMembers) {
    const keel::Manifest& own = manifests().at("__app-acl__");
    std::vector<std::string> ids = permission_ids(own);
    ASSERT_EQ(ids.size(), 40u);
    EXPECT_EQ(ids.front(), "allow-korva-app-ready");
    // Twenty commands give 20 allow and 20 deny ids. Since a sorts before d, the allow ids take
    // places 0 to 19 and the first deny id is at 20.
    EXPECT_EQ(ids[20], "deny-korva-app-ready");
    EXPECT_EQ(ids.back(), "deny-wemi-set-options");
    EXPECT_TRUE(std::ranges::all_of(ids.begin(), ids.begin() + 20, [](auto& s) { return s.starts_with("allow-"); }));
    EXPECT_TRUE(own.permissions.contains("allow-korva-open-app-window"));
    EXPECT_TRUE(own.permissions.contains("deny-korva-open-app-window"));
    // A prefix sorts first.
    auto at = [&](const char* id) { return std::ranges::find(ids, id) - ids.begin(); };
    EXPECT_LT(at("allow-korva-signin-forget"), at("allow-korva-signin-forget-here"));
    const std::vector<std::string> window_ids = permission_ids(manifests().at("core:window"));
    EXPECT_LT(std::ranges::find(window_ids, "allow-set-size") - window_ids.begin(),
              std::ranges::find(window_ids, "allow-set-size-constraints") - window_ids.begin());
}

// An id is allow- or deny- plus the command name with underscores turned into dashes:
// korva_signin_forget_here gives allow-korva-signin-forget-here. The test rebuilds each id from
// the command stored in the permission, so id and command can't drift apart.
TEST(Manifests, EveryPermissionFollowsTheIdentifierRule) {
    std::size_t commands = 0;
    for (const auto& [name, m] : manifests()) {
        for (const auto& [id, p] : m.permissions) {
            SCOPED_TRACE(name + " " + id);
            EXPECT_EQ(p.identifier, id);
            const bool allow = id.starts_with("allow-");
            // Anything that is not allow is treated as deny from here on, so a third kind of
            // prefix has to stop the test.
            ASSERT_TRUE(allow || id.starts_with("deny-"));
            const auto& named = allow ? p.allowed_commands : p.denied_commands;
            const auto& other = allow ? p.denied_commands : p.allowed_commands;
            // Guards the read of named[0] below.
            ASSERT_EQ(named.size(), 1u);
            EXPECT_TRUE(other.empty());
            std::string dashed = named[0];
            std::ranges::replace(dashed, '_', '-');
            EXPECT_EQ(id, (allow ? "allow-" : "deny-") + dashed);
            EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version);
            // Each allow has its deny twin and the other way round.
            EXPECT_TRUE(m.permissions.contains((allow ? "deny-" : "allow-") + dashed));
            // Counting only the allow half counts each pair once. A name used by several plugins,
            // such as new, counts once for each of them.
            if (allow) ++commands;
        }
    }
    EXPECT_EQ(commands, 183u);
    const keel::Permission& name = manifests().at("core:app").permissions.at("allow-name");
    EXPECT_EQ(name.allowed_commands, std::vector<std::string>{"name"});
    const keel::Permission& forget = manifests().at("__app-acl__").permissions.at("allow-korva-signin-forget-here");
    EXPECT_EQ(forget.allowed_commands, std::vector<std::string>{"korva_signin_forget_here"});
    EXPECT_EQ(manifests().at("core:app").permissions.at("deny-keel-version").denied_commands,
              std::vector<std::string>{"keel_version"});
}

TEST(Manifests, DefaultSetsKeepTheirGivenOrder) {
    struct Row {
        const char* manifest;
        const char* first;
        const char* last;
    };
    // __app-acl__ has no row because it has no default set to read.
    const Row rows[] = {
        {"core", "core:path:default", "core:tray:default"},
        {"core:app", "allow-version", "allow-supports-multiple-windows"},
        {"core:event", "allow-listen", "allow-emit-to"},
        {"core:image", "allow-new", "allow-size"},
        {"core:menu", "allow-new", "allow-set-icon"},
        {"core:path", "allow-resolve-directory", "allow-is-absolute"},
        {"core:resources", "allow-close", "allow-close"},
        {"core:tray", "allow-new", "allow-set-show-menu-on-left-click"},
        {"core:webview", "allow-get-all-webviews", "allow-internal-toggle-devtools"},
        {"core:window", "allow-get-all-windows", "allow-internal-toggle-maximize"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.manifest);
        const auto& set = manifests().at(r.manifest).default_set->permissions;
        EXPECT_EQ(set.front(), r.first);
        EXPECT_EQ(set.back(), r.last);
        // Every entry names an allow permission of the same manifest (core: a set of another).
        for (const std::string& ref : set) {
            if (std::string(r.manifest) == "core") {
                EXPECT_TRUE(ref.ends_with(":default"));
                // Cutting at the last colon leaves the manifest name: core:path:default becomes
                // core:path.
                EXPECT_TRUE(manifests().contains(ref.substr(0, ref.rfind(':'))));
            } else {
                EXPECT_TRUE(ref.starts_with("allow-")) << ref;
                EXPECT_TRUE(manifests().at(r.manifest).permissions.contains(ref)) << ref;
            }
        }
    }
    // This order is not alphabetical, so keeping the entries in a sorted container would fail
    // here.
    EXPECT_EQ(manifests().at("core").default_set->permissions,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    EXPECT_EQ(manifests().at("core:app").default_set->permissions[2], "allow-keel-version");
}

TEST(Manifests, LookupsThatFindNothing) {
    // core holds no permissions of its own, only a set that refers to other manifests;
    // allow-version belongs to core:app.
    EXPECT_FALSE(manifests().at("core").permissions.contains("allow-version"));
    EXPECT_FALSE(manifests().at("__app-acl__").default_set.has_value());
}

// Permission ids are unique only within one manifest, so allow-new has to be looked up together
// with its manifest's name.
TEST(Manifests, SameCommandInSeveralPluginsKeepsOwnPairs) {
    for (const char* m : {"core:image", "core:menu", "core:tray"}) {
        EXPECT_TRUE(manifests().at(m).permissions.contains("allow-new")) << m;
        EXPECT_TRUE(manifests().at(m).permissions.contains("deny-new")) << m;
    }
    for (const char* m : {"core:menu", "core:tray", "core:window"})
        EXPECT_TRUE(manifests().at(m).permissions.contains("allow-set-icon")) << m;
}

}  // namespace
