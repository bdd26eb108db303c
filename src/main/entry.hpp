// The program entry: flag scan, WebKit flags, start address, title, build and run.
#pragma once

namespace korva::shell {

// Never returns while the shell runs: the command-line mode and the event loop end the process.
int shell_main(int argc, char** argv);

}  // namespace korva::shell
