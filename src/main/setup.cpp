// The setup hook and the main window.
#include "main/setup.hpp"

#include "commands/init_script.hpp"
#include "commands/updater.hpp"
#include "main/locale.hpp"
#include "main/permission.hpp"
#include "panel/panel.hpp"
#include "signin/shell_signin.hpp"

#include <weburl/url.hpp>

#include <cstdio>

namespace korva::shell {

namespace {
constexpr std::string_view kStartOff = "start: off";
constexpr std::string_view kInvalidStartAddress = "invalid start address";
}  // namespace

std::expected<keel::WebviewUrl, std::string> window_address(std::string_view address) {
    if (!panel::opens_as_web_address(address)) return keel::WebviewUrl::app(std::string(kPlaceholderPage));
    auto parsed = weburl::parse(address);
    if (!parsed) return std::unexpected(std::string(kInvalidStartAddress));
    return keel::WebviewUrl::external(parsed->to_string());
}

std::optional<std::string> start_address_host(std::string_view start_address) {
    auto parsed = weburl::parse(start_address);
    if (!parsed || !parsed->has_host()) return std::nullopt;
    return std::string(parsed->hostname());
}

keel::Status setup_app(keel::App& app, std::string window_title, const std::string& start_address,
                       signin_shell::SigninSettings signin_settings) {
    // The installer slot the update commands share, and the settings of the sign-in commands.
    manage_update_slot(app);
    app.manage(signin_settings);

    // Shared sign-in may open the panel already signed in.
    std::optional<std::string> handoff;
    if (signin_shell::shared_signin_enabled()) {
        handoff = signin_shell::start_handoff(start_address, signin_settings);
    } else {
        signin_shell::signin_log(kStartOff);
    }

    // The first address of the window. Should its content process end, the window
    // reloads the start address: a hand-off address is good for one use only.
    auto url = window_address(handoff ? *handoff : start_address);
    if (!url) return std::unexpected(url.error());
    auto recovery = window_address(start_address);
    if (!recovery) return std::unexpected(recovery.error());

    // The injected script always names the start address, also on the hand-off address.
    std::string script = main_window_init_script(start_address, boot_language());

    // The main window.
    auto window = app.window_builder(std::string(panel::kMainWindowLabel), std::move(*url))
                      .title(std::move(window_title))
                      .inner_size(kMainWindowSize.width, kMainWindowSize.height)
                      .min_inner_size(kMainWindowMinSize.width, kMainWindowMinSize.height)
                      .maximized(true)
                      .visible(true)
                      .drag_drop(false)
                      .initialization_script(std::move(script))
                      .recovery_url(std::move(*recovery))
                      .build();
    if (!window) return std::unexpected(window.error());

    // Media capture on. A closure keel cannot take leaves the window without it.
    (void)window->with_webview([](WebKitWebView* view) { enable_webrtc(view); });

    // The permission policy, for web start addresses only.
    if (panel::opens_as_web_address(start_address)) {
        (void)window->with_webview([host = start_address_host(start_address)](WebKitWebView* view) mutable {
            bind_permission_handler(view, std::move(host));
        });
    }

    // The signed-out-elsewhere watcher, only while shared sign-in is on.
    if (signin_shell::shared_signin_enabled()) {
        signin_shell::arm_signed_out_watcher(*window, start_address);
    }
    return {};
}

keel::SetupHook make_setup_hook(std::string window_title, std::shared_ptr<const std::string> start_address,
                                signin_shell::SigninSettings signin_settings) {
    return [title = std::move(window_title), start = std::move(start_address), settings = std::move(signin_settings)](
               keel::App& app) mutable { return setup_app(app, std::move(title), *start, std::move(settings)); };
}

}  // namespace korva::shell
