// Build-time generator of the application context tables.
//
// Reads the maintainer-edited data of capabilities/ (configuration, own commands, the framework's
// core manifests, the capabilities that grant them), the placeholder front end and the default
// window icon, checks all of it, and writes one C++ source with the expanded tables and the
// embedded bytes (see src/context/generated_tables.hpp for its shape). Any fault in the data is a
// build error: the message names the file and the item, and no output is left behind.
//
// Usage:
//   generate_context --settings S.json --config config.json --commands commands.json
//                    --manifest core/x.json... --capability y.capability.json...
//                    --icons-dir DIR --frontend-dir DIR --output OUT.cpp
#include "base/glib_ptr.hpp"
#include "keel/pattern.hpp"

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Data faults; caught once in main and reported as the build error.
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) { throw DataError(where + ": " + what); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail(p.string(), "cannot be read");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

json read_json(const fs::path& p) {
    try {
        json j = json::parse(read_text(p));
        if (!j.is_object()) fail(p.string(), "must hold a JSON object");
        return j;
    } catch (const json::exception& e) {
        fail(p.string(), std::string("is not valid JSON: ") + e.what());
    }
}

std::string get_string(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) fail(where, std::string("\"") + key + "\" must be a text");
    return it->get<std::string>();
}

std::vector<std::string> get_strings(const json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) fail(where, std::string("\"") + key + "\" must be a list of texts");
    std::vector<std::string> out;
    for (const json& v : *it) {
        if (!v.is_string()) fail(where, std::string("\"") + key + "\" must hold only texts");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// ---- build settings -----------------------------------------------------------------------

using Settings = std::map<std::string, std::string, std::less<>>;

// Replaces every ${NAME} by the build setting NAME; an unknown or empty setting is an error, so a
// typo cannot quietly widen or empty a pattern.
std::string expand(std::string_view text, const Settings& settings, const std::string& where) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t open = text.find("${", i);
        if (open == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) fail(where, "unterminated ${ in \"" + std::string(text) + "\"");
        std::string_view name = text.substr(open + 2, close - open - 2);
        auto it = settings.find(name);
        if (it == settings.end()) fail(where, "unknown build setting ${" + std::string(name) + "}");
        if (it->second.empty()) fail(where, "build setting " + std::string(name) + " is empty");
        out.append(it->second);
        i = close + 1;
    }
    return out;
}

// ---- manifests ----------------------------------------------------------------------------

struct Permission {
    std::string identifier;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

struct Manifest {
    std::string name;
    std::string where;
    bool own = false;  // the program's own manifest: its commands are keyed by bare name
    std::map<std::string, Permission> permissions;
    std::optional<std::vector<std::string>> default_set;
};

bool valid_command_name(std::string_view s) {
    if (s.empty()) return false;
    return std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool valid_manifest_name(std::string_view s) {
    if (s.empty()) return false;
    return std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == '-' || c == ':'; });
}

std::string dashed(std::string_view command) {
    std::string s(command);
    std::ranges::replace(s, '_', '-');
    return s;
}

// One manifest file: {"manifest": name, "commands": [...], "default": [...] (optional)}. Each
// command gets its allow and deny permission.
Manifest load_manifest(const fs::path& file, bool own) {
    const std::string where = file.string();
    json j = read_json(file);
    Manifest m;
    m.name = get_string(j, "manifest", where);
    m.where = where;
    m.own = own;
    if (!valid_manifest_name(m.name)) fail(where, "invalid manifest name \"" + m.name + "\"");
    for (const std::string& cmd : get_strings(j, "commands", where)) {
        if (!valid_command_name(cmd))
            fail(where, "invalid command name \"" + cmd + "\" (lower-case letters, digits and _ only)");
        Permission allow{"allow-" + dashed(cmd), {cmd}, {}};
        Permission deny{"deny-" + dashed(cmd), {}, {cmd}};
        if (m.permissions.contains(allow.identifier))
            fail(where, "command \"" + cmd + "\" is listed twice (or clashes with another after _ -> -)");
        m.permissions.emplace(allow.identifier, std::move(allow));
        m.permissions.emplace(deny.identifier, std::move(deny));
    }
    if (j.contains("default")) m.default_set = get_strings(j, "default", where);
    if (own && m.default_set) fail(where, "the program's own manifest has no default set");
    return m;
}

using Manifests = std::map<std::string, Manifest>;

// A reference is "identifier" (within `home`) or "manifest:identifier"; the identifier never holds
// a colon, so the last colon splits. It names a permission, or the manifest's default set.
struct Ref {
    const Manifest* manifest;
    std::string identifier;
};

Ref split_ref(const std::string& ref, const Manifest& home, const Manifests& all, const std::string& where) {
    std::size_t colon = ref.rfind(':');
    if (colon == std::string::npos) return {&home, ref};
    auto it = all.find(ref.substr(0, colon));
    if (it == all.end())
        fail(where, "unknown permission \"" + ref + "\" (no manifest \"" + ref.substr(0, colon) + "\")");
    return {&it->second, ref.substr(colon + 1)};
}

// Expands a reference into the permissions it stands for, in order, each once.
void resolve(const std::string& ref, const Manifest& home, const Manifests& all, const std::string& where,
             std::vector<std::pair<const Manifest*, const Permission*>>& out, std::set<std::string>& active) {
    Ref r = split_ref(ref, home, all, where);
    if (auto p = r.manifest->permissions.find(r.identifier); p != r.manifest->permissions.end()) {
        std::pair<const Manifest*, const Permission*> item{r.manifest, &p->second};
        if (std::ranges::find(out, item) == out.end()) out.push_back(item);
        return;
    }
    if (r.identifier == "default" && r.manifest->default_set) {
        const std::string key = r.manifest->name + ":default";
        if (!active.insert(key).second) fail(where, "permission sets refer to each other in a loop at \"" + key + "\"");
        for (const std::string& inner : *r.manifest->default_set)
            resolve(inner, *r.manifest, all, r.manifest->where + " (set \"default\")", out, active);
        active.erase(key);
        return;
    }
    fail(where, "unknown permission \"" + ref + "\" (not in manifest \"" + r.manifest->name + "\")");
}

// ---- capabilities -------------------------------------------------------------------------

struct Entry {
    bool local = false;
    std::string pattern;  // remote only
    std::vector<std::string> windows;
    bool operator==(const Entry&) const = default;
};

using AccessMap = std::map<std::string, std::vector<Entry>>;

std::string command_key(const Manifest& m, const std::string& command) {
    if (m.own) return command;
    std::string plugin = m.name.starts_with("core:") ? m.name.substr(5) : m.name;
    return "plugin:" + plugin + "|" + command;
}

// One capability file: the windows, the contexts (own pages and remote URL patterns) and the
// permissions it grants. Its entries are appended, context by context, to every command key that
// its permissions allow (or deny).
void expand_capability(const fs::path& file, const Manifest& own, const Manifests& all, const Settings& settings,
                       AccessMap& allowed, AccessMap& denied) {
    const std::string where = file.string();
    json j = read_json(file);
    get_string(j, "identifier", where);
    std::vector<std::string> windows = get_strings(j, "windows", where);
    if (windows.empty()) fail(where, "\"windows\" is empty: the capability would admit no window");
    for (const std::string& w : windows)
        if (auto g = keel::Glob::compile(w); !g)
            fail(where, "window glob \"" + w + "\" does not compile: " + g.error());
    auto local = j.find("local");
    if (local == j.end() || !local->is_boolean()) fail(where, "\"local\" must be true or false");

    std::vector<Entry> entries;
    if (local->get<bool>()) entries.push_back({true, {}, windows});
    for (const std::string& text : get_strings(j, "remote", where)) {
        std::string pattern = expand(text, settings, where);
        if (auto p = keel::UrlPattern::compile(pattern); !p)
            fail(where, "remote URL pattern \"" + pattern + "\" does not compile: " + p.error());
        entries.push_back({false, pattern, windows});
    }
    if (entries.empty()) fail(where, "no context: \"local\" is false and \"remote\" is empty");

    std::vector<std::pair<const Manifest*, const Permission*>> granted;
    for (const std::string& ref : get_strings(j, "permissions", where)) {
        std::set<std::string> active;
        resolve(ref, own, all, where, granted, active);
    }
    auto add = [&](AccessMap& map, const std::string& key) {
        std::vector<Entry>& list = map[key];
        for (const Entry& e : entries)
            if (std::ranges::find(list, e) == list.end()) list.push_back(e);
    };
    for (auto [m, p] : granted) {
        for (const std::string& c : p->allowed) add(allowed, command_key(*m, c));
        for (const std::string& c : p->denied) add(denied, command_key(*m, c));
    }
}

// ---- embedded bytes -----------------------------------------------------------------------

std::vector<std::uint8_t> brotli_compress(const std::string& data, const std::string& where) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()))
        fail(where, "Brotli compression failed");
    out.resize(size);
    return out;
}

struct Rgba {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

Rgba decode_icon(const fs::path& file) {
    base::GErrorPtr error;
    const auto loaded = base::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(file.c_str(), base::out(error)));
    if (!loaded) fail(file.string(), "cannot be decoded: " + std::string(error ? error->message : "unknown error"));
    // Always 8-bit RGBA; an image without alpha gets an opaque one.
    const auto owned = base::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
    GdkPixbuf* pb = owned.get();
    if (!pb || gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_n_channels(pb) != 4) {
        fail(file.string(), "is not an 8-bit RGBA image");
    }
    Rgba img;
    img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb));
    img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb));
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guint8* px = gdk_pixbuf_read_pixels(pb);
    for (std::uint32_t y = 0; y < img.height; ++y)
        img.pixels.insert(img.pixels.end(), px + y * stride, px + y * stride + img.width * 4);
    return img;
}

// ---- C++ output ---------------------------------------------------------------------------

std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);  // three digits: never merges with what follows
            out += buf;
        }
    }
    return out + "\"";
}

std::string names_array(const std::string& id, const std::vector<std::string>& names) {
    std::string out = "constexpr std::string_view " + id + "[] = {";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + literal(names[i]);
    if (names.empty()) out += "\"\"";  // arrays may not be empty; the span below says 0
    return out + "};\n";
}

std::string span_of(const std::string& id, std::size_t n) { return "Names{" + id + ", " + std::to_string(n) + "}"; }

std::string bytes_array(const std::string& id, const std::vector<std::uint8_t>& bytes) {
    std::string out = "alignas(4) constexpr std::uint8_t " + id + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out += "\n    ";
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x,", bytes[i]);
        out += buf;
    }
    return out + "\n};\n";
}

struct Config {
    std::string product_name, version, identifier, frontend_dist, authors, description, package_name;
    std::vector<std::string> bundle_icons;  // absolute paths
    fs::path default_window_icon;
};

std::string emit_access(const std::string& prefix, const AccessMap& map, std::string& out) {
    // Identical entry lists (the usual case: one capability) are written once and shared.
    std::vector<std::vector<Entry>> lists;
    std::map<std::string, std::size_t> list_of_key;
    for (const auto& [key, entries] : map) {
        auto it = std::ranges::find(lists, entries);
        list_of_key[key] = static_cast<std::size_t>(it - lists.begin());
        if (it == lists.end()) lists.push_back(entries);
    }
    for (std::size_t l = 0; l < lists.size(); ++l) {
        std::string list_id = prefix + "_entries_" + std::to_string(l);
        for (std::size_t e = 0; e < lists[l].size(); ++e)
            out += names_array(list_id + "_windows_" + std::to_string(e), lists[l][e].windows);
        out += "constexpr EntryData " + list_id + "[] = {\n";
        for (std::size_t e = 0; e < lists[l].size(); ++e) {
            const Entry& en = lists[l][e];
            out += "    {" + std::string(en.local ? "true" : "false") + ", " + literal(en.pattern) + ", " +
                   span_of(list_id + "_windows_" + std::to_string(e), en.windows.size()) + "},\n";
        }
        out += "};\n";
    }
    std::string table = prefix + "_table";
    out += "constexpr CommandAccess " + table + "[] = {\n";
    for (const auto& [key, l] : list_of_key)
        out += "    {" + literal(key) + ", " + prefix + "_entries_" + std::to_string(l) + "},\n";
    if (map.empty()) out += "    {\"\", {}},\n";
    out += "};\n";
    return "std::span<const CommandAccess>{" + table + ", " + std::to_string(map.size()) + "}";
}

std::string generate(const Config& cfg, const Manifests& manifests, const AccessMap& allowed, const AccessMap& denied,
                     const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& assets, const Rgba& icon) {
    std::string out =
        "// Generated by generate_context from capabilities/; do not edit.\n"
        "#include \"context/generated_tables.hpp\"\n\n"
        "namespace korva::context::generated {\nnamespace {\n\n";

    out += names_array("bundle_icons", cfg.bundle_icons);

    std::size_t mi = 0;
    std::vector<std::string> manifest_rows;
    for (const auto& [name, m] : manifests) {
        std::string id = "m" + std::to_string(mi++);
        std::size_t pi = 0;
        std::string perms = "constexpr PermissionData " + id + "_permissions[] = {\n";
        for (const auto& [pid, p] : m.permissions) {
            std::string pfx = id + "_p" + std::to_string(pi++);
            out += names_array(pfx + "_allow", p.allowed) + names_array(pfx + "_deny", p.denied);
            perms += "    {" + literal(pid) + ", " + span_of(pfx + "_allow", p.allowed.size()) + ", " +
                     span_of(pfx + "_deny", p.denied.size()) + "},\n";
        }
        if (m.permissions.empty()) perms += "    {\"\", {}, {}},\n";
        out += perms + "};\n";
        std::vector<std::string> set = m.default_set.value_or(std::vector<std::string>{});
        out += names_array(id + "_default", set);
        manifest_rows.push_back("    {" + literal(name) + ", std::span<const PermissionData>{" + id + "_permissions, " +
                                std::to_string(m.permissions.size()) + "}, " + (m.default_set ? "true" : "false") +
                                ", " + span_of(id + "_default", set.size()) + "},\n");
    }
    out += "constexpr ManifestData manifest_table[] = {\n";
    for (const std::string& row : manifest_rows) out += row;
    out += "};\n\n";

    std::string allowed_span = emit_access("allowed", allowed, out);
    std::string denied_span = emit_access("denied", denied, out);

    std::vector<std::string> asset_rows;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out += bytes_array("asset_" + std::to_string(i), assets[i].second);
        asset_rows.push_back("    {" + literal(assets[i].first) + ", std::span<const std::uint8_t>{asset_" +
                             std::to_string(i) + ", " + std::to_string(assets[i].second.size()) + "}},\n");
    }
    out += "constexpr AssetData asset_table[] = {\n";
    for (const std::string& row : asset_rows) out += row;
    out += "};\n";
    out += bytes_array("icon_rgba", icon.pixels);

    out += "\n}  // namespace\n\n";
    out += "const ConfigData config{" + literal(cfg.product_name) + ", " + literal(cfg.version) + ", " +
           literal(cfg.identifier) + ", " + literal(cfg.frontend_dist) + ", " + literal(cfg.authors) + ", " +
           literal(cfg.description) + ", " + literal(cfg.package_name) + ", " +
           span_of("bundle_icons", cfg.bundle_icons.size()) + "};\n";
    out += "const std::span<const ManifestData> manifests{manifest_table, " + std::to_string(manifests.size()) + "};\n";
    out += "const std::span<const CommandAccess> allowed_commands = " + allowed_span + ";\n";
    out += "const std::span<const CommandAccess> denied_commands = " + denied_span + ";\n";
    out += "const std::span<const AssetData> assets{asset_table, " + std::to_string(assets.size()) + "};\n";
    out += "const IconData default_window_icon{" + std::to_string(icon.width) + ", " + std::to_string(icon.height) +
           ", std::span<const std::uint8_t>{icon_rgba, " + std::to_string(icon.pixels.size()) + "}};\n";
    out += "\n}  // namespace korva::context::generated\n";
    return out;
}

Config load_config(const fs::path& file, const Settings& settings, const fs::path& icons_dir) {
    const std::string where = file.string();
    json j = read_json(file);
    auto text = [&](const char* key) { return expand(get_string(j, key, where), settings, where); };
    Config c;
    c.product_name = text("product_name");
    c.version = text("version");
    c.identifier = text("identifier");
    c.frontend_dist = text("frontend_dist");
    c.authors = text("authors");
    c.description = text("description");
    c.package_name = text("package_name");
    for (const std::string& name : get_strings(j, "bundle_icons", where)) {
        fs::path p = fs::absolute(icons_dir / name).lexically_normal();
        std::error_code ec;
        if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) == 0)
            fail(where, "bundle icon " + p.string() + " is missing or empty");
        c.bundle_icons.push_back(p.string());
    }
    c.default_window_icon = icons_dir / get_string(j, "default_window_icon", where);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::vector<std::string>> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (!flag.starts_with("--")) {
            std::cerr << "generate_context: unexpected argument " << flag << "\n";
            return 2;
        }
        args[flag.substr(2)].push_back(argv[i + 1]);
    }
    if (argc % 2 == 0) {
        std::cerr << "generate_context: every option takes one value\n";
        return 2;
    }
    auto one = [&](const char* key) -> std::string {
        auto it = args.find(key);
        if (it == args.end() || it->second.size() != 1)
            throw DataError(std::string("option --") + key + " is needed once");
        return it->second.front();
    };
    fs::path output;
    try {
        output = one("output");
        Settings settings;
        {
            json s = read_json(one("settings"));
            for (const auto& [k, v] : s.items()) {
                if (!v.is_string()) fail(one("settings"), "setting " + k + " must be a text");
                settings.emplace(k, v.get<std::string>());
            }
        }
        Config cfg = load_config(one("config"), settings, one("icons-dir"));

        Manifests manifests;
        auto add_manifest = [&](Manifest m) {
            if (manifests.contains(m.name)) fail(m.where, "manifest \"" + m.name + "\" is defined twice");
            manifests.emplace(m.name, std::move(m));
        };
        add_manifest(load_manifest(one("commands"), true));
        const std::string own_name = manifests.begin()->first;
        for (const std::string& f : args["manifest"]) add_manifest(load_manifest(f, false));
        // Every default-set reference must resolve (catches typos in the framework data too).
        for (const auto& [name, m] : manifests) {
            if (!m.default_set) continue;
            std::vector<std::pair<const Manifest*, const Permission*>> sink;
            std::set<std::string> active{name + ":default"};
            for (const std::string& ref : *m.default_set)
                resolve(ref, m, manifests, m.where + " (set \"default\")", sink, active);
        }

        AccessMap allowed, denied;
        std::vector<std::string> caps = args["capability"];
        std::ranges::sort(caps);
        if (caps.empty()) throw DataError("no capability given: no page could call any command");
        for (const std::string& f : caps)
            expand_capability(f, manifests.at(own_name), manifests, settings, allowed, denied);

        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> assets;
        const fs::path dist = one("frontend-dir");
        std::vector<fs::path> files;
        for (const auto& e : fs::recursive_directory_iterator(dist))
            if (e.is_regular_file()) files.push_back(e.path());
        std::ranges::sort(files);
        for (const fs::path& f : files)
            assets.emplace_back("/" + f.lexically_relative(dist).generic_string(),
                                brotli_compress(read_text(f), f.string()));
        if (assets.empty()) fail(dist.string(), "holds no file to embed");

        Rgba icon = decode_icon(cfg.default_window_icon);

        const std::string text = generate(cfg, manifests, allowed, denied, assets, icon);
        fs::path tmp = output;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) fail(tmp.string(), "cannot be written");
        }
        fs::rename(tmp, output);
    } catch (const DataError& e) {
        std::cerr << "generate_context: error: " << e.what() << "\n";
        if (!output.empty()) {
            std::error_code ec;
            fs::remove(output, ec);
        }
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "generate_context: error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
