#include "main/own_page.hpp"

#include <weburl/url.hpp>

#include "korva/build_settings.hpp"

namespace korva::shell {
namespace {
constexpr std::string_view kMainLabel = "main";
}

bool is_own_page(const keel::Invocation& call) {
    if (call.window.label() != kMainLabel || !call.top_frame) return false;
    // The built-in address, not the start address a command line may have replaced.
    const auto panel = weburl::parse(settings::panel_url);
    if (!panel) return false;
    const auto origin = weburl::parse(call.origin);
    if (!origin) return false;
    return origin->scheme() == "https" && origin->has_host() && origin->hostname() == panel->hostname();
}

}  // namespace korva::shell
