// keel's two page scripts, compiled in from scripts/main_world.js and scripts/relay.js.
#include "ipc_internal.hpp"

namespace keel {

namespace embedded {
std::string_view main_world_script_text();
std::string_view relay_script_text();
}  // namespace embedded

std::string_view global_page_script() { return embedded::main_world_script_text(); }

namespace detail {
std::string_view relay_script_template() { return embedded::relay_script_text(); }
}  // namespace detail

}  // namespace keel
