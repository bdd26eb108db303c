#include "main/open_app_window.hpp"

#include <filesystem>
#include <system_error>

#include <weburl/url.hpp>

#include "korva/build_settings.hpp"
#include "main/child_process.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kNoPanelAddress = "korva_open_app_window: no panel address";
constexpr std::string_view kBadAddress = "bad address";
constexpr std::string_view kForeignHost = "foreign host refused";
constexpr const char* kSelfExe = "/proc/self/exe";

}  // namespace

CommandResult open_app_window(std::string_view url) {
    auto panel = weburl::parse(settings::panel_url);
    if (!panel) return std::unexpected(std::string(kNoPanelAddress));
    auto target = weburl::parse(url);
    if (!target) return std::unexpected(std::string(kBadAddress));
    if (target->scheme() != "https" || !target->has_host() || target->hostname() != panel->hostname())
        return std::unexpected(std::string(kForeignHost));
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink(kSelfExe, ec);
    if (ec) return std::unexpected(ec.message());
    // The child keeps the shell's standard streams.
    if (auto started = child::start_detached({self.string(), {target->to_string()}, false}); !started)
        return std::unexpected(std::move(started.error()));
    return keel::Json(nullptr);
}

}  // namespace korva::shell
