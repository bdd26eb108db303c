// The command-line sign-in mode: print or clear the shared sign-in state, then end the process.
// Runs before anything else of the program (no window, no WebKit flags) and does not consult
// KORVA_SHARED_SIGNIN.
#pragma once

#include <cstdio>

#include <korva/signin/context.hpp>

namespace korva::shell {

// "--korva-signin-state": prints the state and ends the process (status 0). No window, no WebKit.
[[noreturn]] void run_signin_state_query();
// "--korva-signout": signs out everywhere and ends the process (0, or 2 on failure).
[[noreturn]] void run_signout();

// The two modes without the process end, for tests: each writes its one line and gives the
// exit status. The state query reads the vault only; the sign-out runs sign_out_everywhere.
int cli_signin_state(const korva::signin::SigninContext& context, std::FILE* out);
int cli_signout(const korva::signin::SigninContext& context, std::FILE* out, std::FILE* err);

}  // namespace korva::shell
