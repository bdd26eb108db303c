#include "main/own_page.hpp"

#include <weburl/url.hpp>

#include "korva/build_settings.hpp"

namespace korva::shell {
namespace {
constexpr std::string_view kMainLabel = "main";
}

bool is_own_page(keel::Window& window) {
    // The built-in address, not the start address a command line may have replaced.
    const auto panel = weburl::parse(settings::panel_url);
    if (!panel) return false;
    const auto current_text = window.url();
    if (!current_text) return false;
    const auto current = weburl::parse(*current_text);
    if (!current) return false;
    if (current->scheme() != "https") return false;
    if (!current->has_host() || current->hostname() != panel->hostname()) return false;
    return window.label() == kMainLabel;
}

}  // namespace korva::shell
