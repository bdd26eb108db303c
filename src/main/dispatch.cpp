// Stand-in until the page commands land: recognises nothing.
#include "main/dispatch.hpp"

namespace korva::shell {
bool dispatch_command(keel::Invocation&) { return false; }
}  // namespace korva::shell
