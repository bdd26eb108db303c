// Stand-in until the shell's sign-in lands.
#include "main/signin_cli.hpp"

#include <cstdio>
#include <cstdlib>

namespace korva::shell {
void run_signin_state_query() {
    std::fputs("sign-in state: not built yet\n", stderr);
    std::exit(2);
}
void run_signout() {
    std::fputs("sign-out: not built yet\n", stderr);
    std::exit(2);
}
}  // namespace korva::shell
