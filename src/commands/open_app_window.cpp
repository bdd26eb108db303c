#include "commands/open_app_window.hpp"

#include <filesystem>
#include <system_error>

#include "commands/child_process.hpp"
#include "panel/panel.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kNoPanelAddress = "korva_open_app_window: no panel address";
constexpr std::string_view kBadAddress = "bad address";
constexpr std::string_view kForeignHost = "foreign host refused";
constexpr const char* kSelfExe = "/proc/self/exe";

}  // namespace

CommandResult open_app_window(std::string_view url) {
    const auto target = panel::parse_panel_address(url, {kNoPanelAddress, kBadAddress, kForeignHost});
    if (!target) return std::unexpected(target.error());
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink(kSelfExe, ec);
    if (ec) return std::unexpected(ec.message());
    // The child keeps the shell's standard streams.
    if (auto started = child::start_detached({self.string(), {target->to_string()}, false}); !started)
        return std::unexpected(std::move(started.error()));
    return keel::Json(nullptr);
}

}  // namespace korva::shell
