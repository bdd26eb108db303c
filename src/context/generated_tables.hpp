// The shape of the tables that generate_context writes from capabilities/ at build time. Plain
// constant data in read-only memory; build_generated_context turns it into keel's records.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korva::context::generated {

using Names = std::span<const std::string_view>;

struct ConfigData {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view frontend_dist;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
    Names bundle_icons;  // absolute paths, in the configured order
};

struct PermissionData {
    std::string_view identifier;
    Names allowed;
    Names denied;
};

struct ManifestData {
    std::string_view name;
    std::span<const PermissionData> permissions;  // ascending identifier order
    bool has_default_set;
    Names default_set;  // references, in their given order
};

// One resolved grant: the application's own pages (local) or remote pages matched by pattern.
struct EntryData {
    bool local;
    std::string_view remote_pattern;  // empty when local
    Names windows;
};

struct CommandAccess {
    std::string_view key;
    std::span<const EntryData> entries;
};

struct AssetData {
    std::string_view key;
    std::span<const std::uint8_t> brotli;
};

struct IconData {
    std::uint32_t width;
    std::uint32_t height;
    std::span<const std::uint8_t> rgba;
};

extern const ConfigData config;
extern const std::span<const ManifestData> manifests;          // ascending name order
extern const std::span<const CommandAccess> allowed_commands;  // ascending key order
extern const std::span<const CommandAccess> denied_commands;
extern const std::span<const AssetData> assets;
extern const IconData default_window_icon;

}  // namespace korva::context::generated
