// The HTTPS settings of the shell's sign-in operations, as a value: the setup hook makes the
// program's (the build's sign-in API origin, the system trust store, 4 s / 8 s time-outs) and
// keeps it as keel managed state, from which the commands take it; the start hand-off and the
// workers are handed it. Tests build their own.
#pragma once

#include <korva/signin/sso.hpp>

namespace korva::signin_shell {

struct SigninSettings {
    // Origin of the endpoints and of the hand-off address, CA file, time-outs, user agent. The
    // defaults are the program's.
    korva::signin::HttpClientOptions http;
};

}  // namespace korva::signin_shell
