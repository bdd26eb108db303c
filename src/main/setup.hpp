// The setup hook: update slot, start hand-off, the main window with its injected script and
// web-view policy, and the signed-out-elsewhere watcher. keel calls it once on the main thread
// when the loop starts, before any window exists.
#pragma once

#include <keel/app.hpp>
#include <keel/window.hpp>

#include "signin/signin_settings.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korva::shell {

inline constexpr keel::Size kMainWindowSize{1280, 800};
inline constexpr keel::Size kMainWindowMinSize{480, 360};
inline constexpr std::string_view kPlaceholderPage = "index.html";

// The hook keel gets: owns the window title and the sign-in settings, shares the (immutable)
// start address. The program passes the default settings; tests pass their own.
keel::SetupHook make_setup_hook(std::string window_title, std::shared_ptr<const std::string> start_address,
                                signin_shell::SigninSettings signin_settings = {});

// The hook's body: keeps signin_settings as managed state (the sign-in commands take them from
// there) and hands them to the start hand-off. Returns keel's error when the main window cannot
// be built.
keel::Status setup_app(keel::App& app, std::string window_title, const std::string& start_address,
                       signin_shell::SigninSettings signin_settings = {});

// An address beginning with "http" opens as an external URL; anything else opens the embedded
// placeholder page. Error only for an "http..." text that does not parse.
std::expected<keel::WebviewUrl, std::string> window_address(std::string_view address);

// The host the permission policy admits: the start address's host, when it parses and has one.
std::optional<std::string> start_address_host(std::string_view start_address);

}  // namespace korva::shell
