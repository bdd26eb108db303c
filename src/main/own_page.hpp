// The own-page gate: the main window showing an https page of the panel host.
#pragma once

#include <keel/window.hpp>

namespace korva::shell {

// Any thread (the current address is asked of the main thread). Never an error: false instead.
bool is_own_page(keel::Window& window);

}  // namespace korva::shell
