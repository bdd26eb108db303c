// The signed-out-elsewhere watcher: a newer sign-out stamp than the last seen one clears the
// main window's browsing data and reloads the start address.
#pragma once

#include <string>
#include <string_view>

#include <keel/window.hpp>

namespace korva::signin_shell {

// Any thread (window operations off the main thread are posted to it and awaited). true: the
// window is still usable, keep watching.
bool check_signed_out_elsewhere(keel::Window& window, std::string_view start_address);

// The watcher thread's body: a check every 1.5 s (the first 1.5 s after the start) until a check
// gives false.
void watch_signed_out_elsewhere(keel::Window window, std::string start_address);

// The main window's event handler: a check on gaining focus, nothing for every other event.
void on_main_window_event(keel::Window& window, std::string_view start_address, const keel::WindowEvent& event);

}  // namespace korva::signin_shell
