// The installer download: its slot in managed state and the three update commands.
#pragma once

#include <keel/app.hpp>

namespace korva::shell {

// Registers the empty update slot as managed state (setup hook, main thread).
void manage_update_slot(const keel::App& app);

}  // namespace korva::shell
