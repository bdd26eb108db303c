// Stand-in until the installer commands land.
#include "main/updater.hpp"

namespace korva::shell {
void manage_update_slot(const keel::App&) {}
}  // namespace korva::shell
