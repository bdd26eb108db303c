// korva_window_ctl and korva_open_window. Both run on a task of the async run-time; keel
// carries each window operation out on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <keel/app.hpp>

#include "commands/args.hpp"

namespace korva::shell {

inline constexpr std::string_view kFallbackWindowLabel = "korva-game";
inline constexpr std::string_view kDefaultWindowTitle = "کوروا";
inline constexpr std::size_t kMaxWindowLabel = 48;

// op on the calling window: "size", "close", "front", "framed", "frameless", "maximize",
// "fullscreen". width and height count for "size" only.
CommandResult window_ctl(keel::Window& window, std::string_view op, std::optional<double> width,
                         std::optional<double> height);

struct OpenWindowRequest {
    std::string url;
    std::optional<double> width;
    std::optional<double> height;
    std::optional<std::string> label;
    std::optional<std::string> title;
};
// Opens a window on an https address of the panel host, or raises the one with that label.
CommandResult open_window(const keel::App& app, const OpenWindowRequest& request);

// The label kept from the page's text: ASCII letters, digits, "_" and "-", at most 48;
// "korva-game" when none.
std::string window_label(const std::optional<std::string>& requested);

}  // namespace korva::shell
