// Where the shell's sign-in operations take their HTTPS settings from: the build settings in
// the program (sign-in API origin, system trust store, 4 s / 8 s time-outs), a test's own values
// in tests. One process-wide value; any thread.
#pragma once

#include <functional>

#include <korva/signin/sso.hpp>

namespace korva::signin_shell {

struct SigninSettings {
    // Origin of the endpoints and of the hand-off address, CA file, time-outs, user agent.
    korva::signin::HttpClientOptions http;
};

// A copy of the current settings (the build's defaults unless a test replaced them).
SigninSettings signin_settings();

// Tests only: replaces the settings for the rest of the process.
void set_signin_settings(SigninSettings settings);

namespace testing {
// Tests only: runs at the start of every sign-in worker job on the blocking pool; a hook that
// throws makes the job end without a result. Empty (the default) does nothing.
void set_worker_hook(std::function<void()> hook);
void run_worker_hook();
}  // namespace testing

}  // namespace korva::signin_shell
