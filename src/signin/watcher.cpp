/*
 * Clears the window's browsing data and reopens the start address once a sign-out stamp newer than
 * the last seen one appears. A focus handler and a detached polling thread both run the same
 * check, each with its own copy of the window and address, and share the last seen stamp.
 */
#include "signin/watcher.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <korva/signin/lock.hpp>
#include <weburl/url.hpp>

#include "signin/shell_signin.hpp"

namespace korva::signin_shell {
namespace {
constexpr std::string_view kSignedOutElsewhere =
    "signed out elsewhere: clearing this app's cookies and showing the sign-in wall";
constexpr auto kWatchInterval = std::chrono::milliseconds{1500};
}  // namespace

// With 100 last seen, a stamp of 100 does nothing and 120 clears. The result tells the polling
// loop whether to go on: false once the window fails to navigate or to give its address.
bool check_signed_out_elsewhere(keel::Window& window, std::string_view start_address) {
    const std::int64_t stamp = korva::signin::read_signed_out_at(korva::signin::signin_dir());
    if (stamp > last_seen_signed_out_at().load()) {
        last_seen_signed_out_at().exchange(stamp);
        signin_log(kSignedOutElsewhere);
        (void)window.clear_all_browsing_data();
        // A start address that does not parse skips the navigation, though the data is already
        // cleared.
        if (weburl::can_parse(start_address)) return window.navigate(std::string(start_address)).has_value();
    }
    return window.url().has_value();
}

void watch_signed_out_elsewhere(keel::Window window, std::string start_address) {
    // Sleeps first, so the first check comes 1.5 seconds after the start.
    do {
        std::this_thread::sleep_for(kWatchInterval);
    } while (check_signed_out_elsewhere(window, start_address));
}

void on_main_window_event(keel::Window& window, std::string_view start_address, const keel::WindowEvent& event) {
    if (event.kind == keel::WindowEventKind::Focused && event.focused) {
        (void)check_signed_out_elsewhere(window, start_address);
    }
}

void arm_signed_out_watcher(keel::Window main_window, std::string start_address) {
    (void)main_window.on_window_event(
        [window = main_window, address = start_address](const keel::WindowEvent& event) mutable {
            on_main_window_event(window, address, event);
        });
    try {
        // The originals are moved only after the handler has taken its copies; the reverse order
        // would leave it moved-from values.
        std::thread(watch_signed_out_elsewhere, std::move(main_window), std::move(start_address)).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace korva::signin_shell
