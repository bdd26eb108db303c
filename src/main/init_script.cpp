// Stand-in until the entry and main window land.
#include "main/init_script.hpp"

namespace korva::shell {
namespace embedded {
std::string_view bridge_script_text();
}
std::string_view bridge_script() { return embedded::bridge_script_text(); }
std::string js_string_literal(std::string_view text) { return "\"" + std::string(text) + "\""; }
}  // namespace korva::shell
