#include "commands/window_commands.hpp"

#include <algorithm>

#include <base/text.hpp>

#include "commands/init_script.hpp"
#include "panel/panel.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kUnknownOp = "korva_window_ctl: unknown op";
constexpr std::string_view kNoPanelAddress = "korva_open_window: no panel address";
constexpr std::string_view kBadAddress = "korva_open_window: bad address";
constexpr std::string_view kForeignHost = "korva_open_window: foreign host refused";
constexpr std::string_view kPanelUrlPrefix = "window.__KV_PANEL_URL=";

constexpr double kDefaultWidth = 1280, kDefaultHeight = 800;
constexpr double kCtlMinWidth = 320, kCtlMinHeight = 240;
constexpr double kOpenMinWidth = 480, kOpenMinHeight = 360;
constexpr double kMaxWidth = 7680, kMaxHeight = 4320;

CommandResult from_status(const keel::Status& s) {
    if (!s) return std::unexpected(s.error());
    return keel::Json(nullptr);
}

}  // namespace

CommandResult window_ctl(keel::Window& window, std::string_view op, std::optional<double> width,
                         std::optional<double> height) {
    if (op == "size") {
        const double w = std::clamp(width.value_or(kDefaultWidth), kCtlMinWidth, kMaxWidth);
        const double h = std::clamp(height.value_or(kDefaultHeight), kCtlMinHeight, kMaxHeight);
        (void)window.set_fullscreen(false);
        (void)window.unmaximize();
        if (auto s = window.set_size({w, h}); !s) return std::unexpected(s.error());
        (void)window.center();
        return keel::Json(nullptr);
    }
    if (op == "close") return from_status(window.close());
    if (op == "front") {
        (void)window.show();
        return from_status(window.focus());
    }
    if (op == "framed") return from_status(window.set_decorations(true));
    if (op == "frameless") return from_status(window.set_decorations(false));
    if (op == "maximize") return from_status(window.maximize());
    if (op == "fullscreen") return from_status(window.set_fullscreen(true));
    return std::unexpected(std::string(kUnknownOp));
}

std::string window_label(const std::optional<std::string>& requested) {
    std::string label;
    if (requested) {
        for (char c : *requested) {
            if (label.size() == kMaxWindowLabel) break;
            if (base::is_ascii_alpha(c) || base::is_ascii_digit(c) || c == '_' || c == '-') label += c;
        }
    }
    if (label.empty()) label = kFallbackWindowLabel;
    return label;
}

CommandResult open_window(const keel::App& app, const OpenWindowRequest& request) {
    // The built-in address always, for the host check and the new page's __KV_PANEL_URL.
    const auto target = panel::parse_panel_address(request.url, {kNoPanelAddress, kBadAddress, kForeignHost});
    if (!target) return std::unexpected(target.error());

    const std::string label = window_label(request.label);
    if (auto existing = app.get_window(label)) {
        (void)existing->show();
        (void)existing->focus();
        return keel::Json(nullptr);
    }

    const double w = std::clamp(request.width.value_or(kDefaultWidth), kOpenMinWidth, kMaxWidth);
    const double h = std::clamp(request.height.value_or(kDefaultHeight), kOpenMinHeight, kMaxHeight);
    std::string script(kPanelUrlPrefix);
    script += js_string_literal(panel::builtin_address()->href());
    script += ";\n";
    script += bridge_script();

    auto built = app.window_builder(label, keel::WebviewUrl::external(target->to_string()))
                     .title(request.title.value_or(std::string(kDefaultWindowTitle)))
                     .inner_size(w, h)
                     .focused(true)
                     .initialization_script(std::move(script))
                     .build();
    if (!built) return std::unexpected(std::move(built.error()));
    (void)built->focus();
    return keel::Json(nullptr);
}

}  // namespace korva::shell
