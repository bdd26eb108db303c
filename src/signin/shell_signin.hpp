// The shell's side of the shared sign-in: the switch, the start hand-off, the page commands'
// bodies and the signed-out-elsewhere watcher. The command table (src/commands) matches and decodes;
// these bodies do the rest.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <keel/app.hpp>

#include "signin/signin_settings.hpp"

namespace korva::signin_shell {

// The answer of the dispatcher's own-page gate for the call (the gate lives above this room).
using OwnPage = bool;

// KORVA_SHARED_SIGNIN: off only when its trimmed value is "0". Read on every call; any thread.
bool shared_signin_enabled();

// The last sign-out stamp this process has seen (process-wide).
std::atomic<std::int64_t>& last_seen_signed_out_at();

// One sign-in log line on standard error: "[korva-signin] " + text + "\n", written whole and
// flushed. Any thread. The setup hook writes its "start: off" through this.
void signin_log(std::string_view text);

// Setup hook, main thread, before the main window exists, only when shared sign-in is on: the
// hand-off address to open instead of start_address, or nothing. Takes the sign-out baseline
// first and writes its one log line.
std::optional<std::string> start_handoff(std::string_view start_address, const SigninSettings& settings);

// Setup hook, after the main window is built and only when shared sign-in is on: the focus
// handler and the watcher thread that reload the window on a newer sign-out stamp. Main thread.
// A watcher thread that cannot be started stops the program ("failed to spawn thread: ...").
void arm_signed_out_watcher(keel::Window main_window, std::string start_address);

// korva_signin_state: called on the main thread; reads the vault on the blocking pool and
// answers through reply from there.
void signin_state(OwnPage own_page, SigninSettings settings, keel::Reply reply);
// The four asynchronous commands: called inside the dispatcher's task with decoded arguments;
// they answer through reply (possibly later, from the blocking pool's continuation).
void signin_mint(std::string access, OwnPage own_page, SigninSettings settings, keel::Reply reply);
void signin_share(std::string ticket, OwnPage own_page, SigninSettings settings, keel::Reply reply);
void signin_forget(SigninSettings settings, keel::Reply reply);
// panel_address: the page forget-here reopens (the built-in panel address), absent when it does not
// parse.
void signin_forget_here(keel::Window window, OwnPage own_page, SigninSettings settings,
                        std::optional<std::string> panel_address, keel::Reply reply);

}  // namespace korva::signin_shell
