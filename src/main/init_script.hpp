// The injected bridge script and the JavaScript string literals that precede it.
#pragma once

#include <string>
#include <string_view>

namespace korva::shell {

// The bridge and scope-guard script (scripts/bridge.js), compiled in.
std::string_view bridge_script();

// text as a double-quoted JavaScript string literal.
std::string js_string_literal(std::string_view text);

}  // namespace korva::shell
