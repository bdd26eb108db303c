#include "context/build_generated_context.hpp"

#include "context/generated_tables.hpp"

namespace korva::context {

namespace {

namespace gen = generated;

std::vector<std::string> to_strings(gen::Names names) { return {names.begin(), names.end()}; }

std::map<std::string, keel::Manifest> make_manifests() {
    std::map<std::string, keel::Manifest> out;
    for (const gen::ManifestData& m : gen::manifests) {
        keel::Manifest manifest;
        for (const gen::PermissionData& p : m.permissions) {
            keel::Permission perm;
            perm.identifier = std::string(p.identifier);
            perm.allowed_commands = to_strings(p.allowed);
            perm.denied_commands = to_strings(p.denied);
            manifest.permissions.insert_or_assign(perm.identifier, std::move(perm));
        }
        if (m.has_default_set) manifest.default_set = keel::PermissionSet{"default", "", to_strings(m.default_set)};
        out.insert_or_assign(std::string(m.name), std::move(manifest));
    }
    return out;
}

using AccessMap = std::map<std::string, std::vector<keel::ResolvedEntry>, std::less<>>;

std::expected<AccessMap, std::string> make_access(std::span<const gen::CommandAccess> table) {
    AccessMap out;
    for (const gen::CommandAccess& command : table) {
        std::vector<keel::ResolvedEntry> entries;
        entries.reserve(command.entries.size());
        for (const gen::EntryData& e : command.entries) {
            keel::ResolvedEntry entry;
            for (std::string_view w : e.windows) {
                auto glob = keel::Glob::compile(w);
                if (!glob) return std::unexpected("window glob \"" + std::string(w) + "\": " + glob.error());
                entry.windows.push_back(std::move(*glob));
            }
            if (!e.local) {
                auto pattern = keel::UrlPattern::compile(e.remote_pattern);
                if (!pattern)
                    return std::unexpected("URL pattern \"" + std::string(e.remote_pattern) + "\": " + pattern.error());
                entry.context = keel::ExecutionContext::remote(std::move(*pattern));
            }
            entries.push_back(std::move(entry));
        }
        out.insert_or_assign(std::string(command.key), std::move(entries));
    }
    return out;
}

}  // namespace

keel::Assets embedded_assets() {
    keel::Assets assets;
    for (const gen::AssetData& a : gen::assets) assets.insert(std::string(a.key), {a.brotli.begin(), a.brotli.end()});
    return assets;
}

std::expected<keel::Context, std::string> build_generated_context(keel::Assets assets) {
    const gen::ConfigData& c = gen::config;

    keel::Configuration config;
    config.product_name = std::string(c.product_name);
    config.version = std::string(c.version);
    config.identifier = std::string(c.identifier);
    config.frontend_dist = std::string(c.frontend_dist);
    config.bundle.icons = to_strings(c.bundle_icons);
    // Everything else keeps keel's defaults: no configured windows, no CSP, plain pattern, no
    // listed capabilities, global page object on, no GTK application id, empty plugin config.

    auto version = keel::SemVer::parse(c.version);
    if (!version) return std::unexpected(version.error());
    keel::PackageInfo package{std::string(c.product_name), std::move(*version), std::string(c.authors),
                              std::string(c.description), std::string(c.package_name)};

    keel::RuntimeAuthority authority;
    authority.manifests = make_manifests();
    auto allowed = make_access(gen::allowed_commands);
    if (!allowed) return std::unexpected(allowed.error());
    auto denied = make_access(gen::denied_commands);
    if (!denied) return std::unexpected(denied.error());
    authority.allowed_commands = std::move(*allowed);
    authority.denied_commands = std::move(*denied);

    const gen::IconData& icon = gen::default_window_icon;
    keel::Context ctx{
        .config = std::move(config),
        .assets = std::move(assets),
        .default_window_icon = keel::Icon{{icon.rgba.begin(), icon.rgba.end()}, icon.width, icon.height},
        .app_icon = std::nullopt,
        .tray_icon = std::nullopt,
        .package_info = std::move(package),
        .pattern = keel::SecurityPattern::Plain,
        .runtime_authority = std::move(authority),
        .global_scripts = std::vector<std::string>{std::string(keel::global_page_script())},
    };
    return ctx;
}

}  // namespace korva::context
