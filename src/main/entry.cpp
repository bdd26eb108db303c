// Stand-in until the entry lands.
#include "main/entry.hpp"

#include <cstdio>

namespace korva::shell {
int shell_main(int, char**) {
    std::fputs("korva-tile-toggle: the shell is not built yet\n", stderr);
    return 2;
}
}  // namespace korva::shell
