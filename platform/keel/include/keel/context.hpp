// keel/context.hpp: the application context record, the one value keel needs to build an
// application: configuration, embedded assets, icons, package information and the runtime
// authority (permission manifests and the resolved command access). Plain records; the program
// fills them once (src/context) and keel owns them, read-only, from Builder construction on.
#pragma once

#include "keel/json.hpp"
#include "keel/pattern.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keel {

// Semantic version: major.minor.patch[-pre][+build].
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // empty when absent
    std::string build;  // empty when absent

    static std::expected<SemVer, std::string> parse(std::string_view text);
    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Position {
    int x = 0;
    int y = 0;
    bool operator==(const Position&) const = default;
};

// Raw 8-bit RGBA, rows from the top, width * height * 4 bytes.
struct Icon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The first address of a window's web view.
struct WebviewUrl {
    enum class Kind { External, App, Html };
    Kind kind = Kind::App;
    std::string url;       // external: the URL; app: the asset path ("index.html")
    std::string html;      // html only
    std::string base_url;  // html only: the page's address (and so its origin)

    static WebviewUrl external(std::string url) { return {Kind::External, std::move(url), {}, {}}; }
    static WebviewUrl app(std::string path) { return {Kind::App, std::move(path), {}, {}}; }
    static WebviewUrl from_html(std::string html, std::string base_url) {
        return {Kind::Html, {}, std::move(html), std::move(base_url)};
    }
};

// A window: what the configuration lists for the framework to build before the setup hook, and
// what WindowBuilder gathers.
struct WindowOptions {
    std::string label;
    WebviewUrl url;
    std::string title;
    Size inner_size{800, 600};
    std::optional<Size> min_inner_size;
    bool maximized = false;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool resizable = true;
    bool drag_drop = true;                            // keel's drag-and-drop handler; off: drops reach the page itself
    std::vector<std::string> initialization_scripts;  // main frame only, before page scripts
    std::optional<Icon> icon;                         // else the context's default window icon
    // What the window loads when its web content process ends (crash, out of memory, killed):
    // this address, else its first address. Up to three reloads within a minute, each logged;
    // after that the window stays on an error page.
    std::optional<WebviewUrl> recovery_url;
};

// Packaging values; the running program reads none of them.
struct BundleConfig {
    bool active = false;
    std::vector<std::string> icons;  // absolute build-machine paths
    std::string rpm_release = "1";
    std::string macos_minimum_system_version = "10.13";
    std::string ios_minimum_system_version = "14.0";
    std::uint32_t android_min_sdk_version = 24;
    Size dmg_window_size{660, 400};
    Position dmg_app_position{180, 170};
    Position dmg_applications_folder_position{480, 170};
};

enum class SecurityPattern { Plain };

struct SecurityConfig {
    std::optional<std::string> csp;      // none
    std::optional<std::string> dev_csp;  // none
    SecurityPattern pattern = SecurityPattern::Plain;
};

struct Configuration {
    std::string product_name;
    std::string version;     // as text
    std::string identifier;  // reverse-domain; never used as GTK application id
    std::string frontend_dist;
    std::vector<WindowOptions> windows;  // built before the setup hook, in order
    SecurityConfig security;
    std::vector<std::string> capabilities;  // capability content reaches keel only resolved
    bool with_global_page_object = true;    // window.__KEEL__ in every page
    bool enable_gtk_app_id = false;         // keel always starts GTK without an application id
    bool macos_private_api = false;
    BundleConfig bundle;
    Json plugins = Json::object();
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;  // e.g. "korva_tile_toggle"
};

// Embedded assets: exact asset path ("/index.html") -> Brotli-compressed bytes. keel's asset
// scheme serves them, decompressed, as the application's own ("local") pages. Read-only once
// the application is built; get() is thread-safe.
class Assets {
public:
    // Adds or replaces one entry. brotli holds RFC 7932 data.
    void insert(std::string key, std::vector<std::uint8_t> brotli);
    // The decompressed bytes; nullopt for a missing key or data that does not decompress.
    std::optional<Bytes> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::size_t size() const noexcept { return entries_.size(); }
    std::vector<std::string> keys() const;

    // Content-security-policy hashes: global script hashes and page -> inline script hashes.
    std::vector<std::string> global_script_hashes;
    std::map<std::string, std::vector<std::string>> inline_script_hashes;

private:
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries_;
};

// ---- runtime authority ------------------------------------------------------------------

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::string> description;
    std::optional<std::vector<Json>> scope_allow;
    std::optional<std::vector<Json>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // references, in their given order
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionSet> permission_sets;
    std::optional<Json> global_scope;
};

// Which page origins an entry admits: the application's own pages, or remote pages whose URL
// the pattern matches.
struct ExecutionContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::optional<UrlPattern> pattern;  // set exactly when kind == remote

    static ExecutionContext local() { return {}; }
    static ExecutionContext remote(UrlPattern p) { return {Kind::Remote, std::move(p)}; }
};

// One grant of one command.
struct ResolvedEntry {
    ExecutionContext context;
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct ScopeValues {
    std::vector<Json> allow;
    std::vector<Json> deny;
};

struct RuntimeAuthority {
    std::map<std::string, Manifest> manifests;
    // command key ("name" or "plugin:<plugin>|<command>") -> entries, in order
    std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<ResolvedEntry>, std::less<>> denied_commands;
    std::map<std::uint64_t, ScopeValues> command_scopes;
    std::map<std::string, ScopeValues> global_scopes;  // plugin name -> scope
};

// keel's own page script: defines window.__KEEL__ (core.invoke, event.listen/unlisten). Put this
// text into Context::global_scripts to give every page the global page object; keel adds the
// per-run wiring itself when it injects it. Other entries are injected unchanged in every frame.
std::string_view global_page_script();

struct Context {
    Configuration config;
    Assets assets;
    std::optional<Icon> default_window_icon;  // set on every window that sets no icon
    std::optional<Icon> app_icon;
    std::optional<Icon> tray_icon;
    PackageInfo package_info;
    SecurityPattern pattern = SecurityPattern::Plain;
    RuntimeAuthority runtime_authority;
    std::optional<std::vector<std::string>> global_scripts;
};

}  // namespace keel
