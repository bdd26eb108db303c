// The page-command dispatcher: the one command handler the shell gives keel.
#pragma once

#include <keel/app.hpp>

namespace korva::shell {

// Main thread (keel calls it for every admitted page call). True when the name is one of the
// shell's commands: it has answered, or a spawned task, the speech thread or the blocking pool
// will answer (nothing that waits runs here). False leaves the answer to keel ("Command <name>
// not found").
bool dispatch_command(keel::Invocation& request);

}  // namespace korva::shell
