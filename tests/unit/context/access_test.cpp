// The resolved command access of the generated context, and what keel's access check admits
// with it.
#include "context/build_generated_context.hpp"
#include "keel/acl.hpp"
#include "korva/build_settings.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace settings = korva::settings;

// The tests look at the command table of the generated context from two sides: its exact shape and
// keys, and the answers keel::check_access gives with it for chosen windows and page addresses.
// The context is built once, on first use, and lives until the program ends, so references and
// entry addresses taken from it stay valid and can be compared between calls. The expected names
// and counts are written out here, so a change to the granted commands has to be made in these
// lists as well.
const keel::RuntimeAuthority& authority() {
    static const keel::Context ctx = *korva::context::build_generated_context(korva::context::embedded_assets());
    return ctx.runtime_authority;
}

// The rest is appended as it stands: "" gives a bare origin as the patterns have it, and ":8443/"
// puts a port behind the host.
std::string https(std::string_view host, std::string_view rest = "/") {
    return "https://" + std::string(host) + std::string(rest);
}

// Keep this sorted: KeysAreTheExpandedGrant compares it, order included, with the keys as the
// table yields them. A new command also changes the counts below.
const std::vector<std::string> kOwnCommands = {
    "korva_app_ready",
    "korva_gate_open",
    "korva_gate_show",
    "korva_open_app_window",
    "korva_open_window",
    "korva_signin_forget",
    "korva_signin_forget_here",
    "korva_signin_mint",
    "korva_signin_share",
    "korva_signin_state",
    "korva_update_begin",
    "korva_update_chunk",
    "korva_update_install",
    "korva_window_ctl",
    "tts_available",
    "tts_speak",
    "tts_stop",
    "wemi_devtools",
    "wemi_private_window",
    "wemi_set_options",
};

// Every key carries the same four entries in the same order: the local one, then the panel host,
// the sibling host and the sub-domains of the maker's domain.
TEST(Access, TableShape) {
    const auto& allowed = authority().allowed_commands;
    // 112 keys are the 20 own commands plus 92 from the plugin sets (8 + 4 + 5 + 22 + 8 + 1 + 12 +
    // 4 + 28).
    ASSERT_EQ(allowed.size(), 112u);
    // The plugin keys sort between the "korva_" and the "tts_" names, so both ends of the table
    // are own commands.
    EXPECT_EQ(allowed.begin()->first, "korva_app_ready");
    EXPECT_EQ(allowed.rbegin()->first, "wemi_set_options");
    const std::string patterns[] = {https(settings::kPanelHost, ""), https(settings::kSiblingHost, ""),
                                    "https://*." + std::string(settings::kMakerDomain)};
    std::size_t globs = 0;
    for (const auto& [key, entries] : allowed) {
        SCOPED_TRACE(key);
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].context.kind, keel::ExecutionContext::Kind::Local);
        EXPECT_FALSE(entries[0].context.pattern.has_value());
        for (std::size_t i = 0; i < 4; ++i) {
            const keel::ResolvedEntry& e = entries[i];
            if (i > 0) {
                EXPECT_EQ(e.context.kind, keel::ExecutionContext::Kind::Remote);
                ASSERT_TRUE(e.context.pattern.has_value());
                // Entry 0 is local and has no pattern, hence the shift by one: entry 1 is held
                // against patterns[0].
                EXPECT_EQ(e.context.pattern->source(), patterns[i - 1]);
            }
            ASSERT_EQ(e.windows.size(), 3u);
            EXPECT_EQ(e.windows[0].source(), "main");
            EXPECT_EQ(e.windows[1].source(), "korva-battle-*");
            EXPECT_EQ(e.windows[2].source(), "private-*");
            EXPECT_TRUE(e.webviews.empty());
            EXPECT_FALSE(e.scope_id.has_value());
            globs += e.windows.size();
        }
    }
    // 112 keys with 4 entries of 3 window patterns each: 112 * 4 * 3 = 1344.
    EXPECT_EQ(globs, 1344u);
    // With no denials and no scopes, the allowed table alone decides what is admitted.
    EXPECT_TRUE(authority().denied_commands.empty());
    EXPECT_TRUE(authority().command_scopes.empty());
    EXPECT_TRUE(authority().global_scopes.empty());
}

// The commands each plugin's default set grants, written out rather than read back from the
// manifests under test.
const std::pair<const char*, std::vector<std::string>> kPluginDefaults[] = {
    {"app",
     {"version", "name", "keel_version", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window", {"get_all_windows",    "scale_factor",
                "inner_position",     "outer_position",
                "inner_size",         "outer_size",
                "is_fullscreen",      "is_minimized",
                "is_maximized",       "is_focused",
                "is_decorated",       "is_resizable",
                "is_maximizable",     "is_minimizable",
                "is_closable",        "is_visible",
                "is_enabled",         "title",
                "current_monitor",    "primary_monitor",
                "monitor_from_point", "available_monitors",
                "cursor_position",    "theme",
                "is_always_on_top",   "activity_name",
                "scene_identifier",   "internal_toggle_maximize"}},
};

// The keys are exactly the 20 own commands and the commands of the nine plugin default sets.
TEST(Access, KeysAreTheExpandedGrant) {
    // Each plugin command becomes a key such as "plugin:app|version", the form the table uses.
    std::set<std::string> expected(kOwnCommands.begin(), kOwnCommands.end());
    for (const auto& [plugin, commands] : kPluginDefaults)
        for (const std::string& cmd : commands) expected.insert("plugin:" + std::string(plugin) + "|" + cmd);
    // A set drops duplicates silently, so the size also proves that no command is listed twice
    // above.
    ASSERT_EQ(expected.size(), 112u);
    std::set<std::string> keys;
    for (const auto& [key, _] : authority().allowed_commands) keys.insert(key);
    EXPECT_EQ(keys, expected);
    // A vector, not a set: it keeps the order in which the table yields the keys.
    std::vector<std::string> own;
    for (const auto& [key, _] : authority().allowed_commands)
        if (!key.starts_with("plugin:")) own.push_back(key);
    EXPECT_EQ(own, kOwnCommands);
    for (const char* key :
         {"plugin:app|keel_version", "plugin:window|is_focused", "plugin:window|internal_toggle_maximize",
          "plugin:webview|internal_toggle_devtools", "plugin:event|emit_to", "plugin:resources|close"})
        EXPECT_TRUE(authority().allowed_commands.contains(key)) << key;
}

// nullopt url: a call from one of the application's own pages.
std::expected<std::vector<const keel::ResolvedEntry*>, std::string> check(std::string_view key, std::string_view window,
                                                                          const std::optional<std::string>& url) {
    // A URL that does not parse also comes back as an error, but with its own text, so a mistyped
    // test address can be told from a refusal by the access check.
    keel::CallOrigin origin = keel::CallOrigin::local();
    if (url) {
        auto parts = keel::url_parts(*url);
        if (!parts) return std::unexpected("test URL does not parse: " + *url);
        origin = keel::CallOrigin::remote(*parts);
    }
    // The window label is passed for both label arguments, as the table's entries name windows and
    // no webviews.
    return keel::check_access(authority(), key, window, window, origin);
}

TEST(Access, MainOnThePanelAdmitsEveryKey) {
    const std::string panel(settings::kPanelUrl);
    for (const auto& [key, entries] : authority().allowed_commands) {
        auto r = check(key, "main", panel);
        ASSERT_TRUE(r.has_value()) << key << ": " << r.error();
        // This compares addresses, not contents: the check hands back pointers into the table, so
        // the admitting entry can be identified. Only the first is checked, as a later pattern may
        // match the same host too.
        EXPECT_EQ(r->front(), &entries[1]) << key;  // the web-app host entry admits it first
        auto local = check(key, "main", std::nullopt);
        ASSERT_TRUE(local.has_value()) << key;
        // A local call must match the local entry and none of the remote ones.
        EXPECT_EQ(*local, std::vector<const keel::ResolvedEntry*>{&entries[0]});
    }
}

TEST(Access, WindowLabels) {
    const std::string panel(settings::kPanelUrl);
    struct Case {
        const char* label;
        bool admitted;
    };
    // The patterns must cover the whole label, with case respected. The star may stand for nothing
    // ("korva-battle-") and may span a slash ("private-a/b"), but the dash before it is required,
    // so "private" is refused.
    const Case cases[] = {
        {"main", true},          {"Main", false},           {"main2", false},        {"korva-game", false},
        {"korva-battle-", true}, {"korva-battle-x7", true}, {"korva-battle", false}, {"korva-battle2", false},
        {"private-", true},      {"private-a/b", true},     {"private", false},      {"", false},
    };
    // 12 labels, 2 keys and 2 origins make 48 checks: the label decides alike for own and plugin
    // commands, and for local and remote pages.
    for (const Case& c : cases) {
        for (const char* key : {"korva_window_ctl", "plugin:window|is_focused"}) {
            for (const std::optional<std::string>& url :
                 {std::optional<std::string>(panel), std::optional<std::string>()}) {
                auto r = check(key, c.label, url);
                EXPECT_EQ(r.has_value(), c.admitted) << c.label << " " << key << " " << url.value_or("(local)");
                // error() may only be read when there is no value, so a wrongly admitted label is
                // reported by the line above and skipped here.
                if (!c.admitted && !r) {
                    EXPECT_EQ(r.error(), "Command " + std::string(key) + " not allowed by ACL");
                }
            }
        }
    }
}

TEST(Access, PageOrigins) {
    const std::string panel(settings::kPanelHost), sibling(settings::kSiblingHost), domain(settings::kMakerDomain);
    struct Case {
        std::string url;
        bool admitted;
    };
    // Scheme, host and port must all match. The sub-domain pattern needs the dot, so neither the
    // bare domain nor a name that merely ends in it passes, while several levels such as "a.b.c."
    // do.
    const Case cases[] = {
        {https(panel, "/app/tile-toggle?standalone=1#x"), true},
        {https(panel, ":443/any"), true},  // the default port, written out
        {https(sibling, "/"), true},
        {https("a." + domain, "/p?q=1#h"), true},
        {https("a.b.c." + domain, "/"), true},
        {"http://" + panel + "/", false},
        {https(panel, ":8443/"), false},
        {https(domain, "/"), false},        // the bare domain
        {https("x" + domain, "/"), false},  // a longer name, not a sub-domain
        {https(domain + ".evil.test", "/"), false},
        {https("evil.test", "/"), false},
        {"wss://" + panel + "/", false},
    };
    for (const Case& c : cases) {
        // One key is enough, since TableShape shows that all keys carry the same entries.
        auto r = check("korva_app_ready", "main", c.url);
        EXPECT_EQ(r.has_value(), c.admitted) << c.url << (r ? "" : " " + r.error());
    }
}

TEST(Access, KeysOutsideTheTableAreRefused) {
    const std::string panel(settings::kPanelUrl);
    // Near misses: real window commands outside the default set, a trailing underscore, and a
    // plugin command without its "plugin:" prefix. The window and page are ones that are admitted,
    // so only the key can cause the refusal.
    for (const char* key : {"plugin:window|set_size", "plugin:window|close", "plugin:webview|create_webview_window",
                            "korva_window_ctl_", "korva_tile_toggle", "window|is_focused", "nope"}) {
        auto r = check(key, "main", panel);
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_EQ(r.error(), "Command " + std::string(key) + " not allowed by ACL");
    }
    // The counterpart: listed keys pass with the very same window and page.
    for (const char* key : {"wemi_devtools", "wemi_private_window", "wemi_set_options", "plugin:window|is_focused"})
        EXPECT_TRUE(check(key, "main", panel).has_value()) << key;
}

}  // namespace
