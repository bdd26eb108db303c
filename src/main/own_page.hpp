// The own-page gate: a call from the panel's own page in the main window.
#pragma once

#include <keel/app.hpp>

namespace korva::shell {

// True when the call came from the top frame of the window labelled main and that document's
// engine-given origin is an https origin on the panel host (any port). Judged on the calling
// document, never on the window's address, which during a load already names the next page.
// Any thread; never an error: false instead.
bool is_own_page(const keel::Invocation& call);

}  // namespace korva::shell
