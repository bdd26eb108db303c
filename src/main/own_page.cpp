// Stand-in until the page commands land.
#include "main/own_page.hpp"

namespace korva::shell {
bool is_own_page(keel::Window&) { return false; }
}  // namespace korva::shell
