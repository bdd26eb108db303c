// The command-line sign-in mode: print or clear the shared sign-in state, then end the process.
#pragma once

namespace korva::shell {

// "--korva-signin-state": prints the state and ends the process (0 or 2). No window, no WebKit.
[[noreturn]] void run_signin_state_query();
// "--korva-signout": signs out everywhere and ends the process (0 or 2).
[[noreturn]] void run_signout();

}  // namespace korva::shell
