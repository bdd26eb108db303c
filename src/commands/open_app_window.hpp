// The second instance: korva_open_app_window.
#pragma once

#include <string_view>

#include "commands/args.hpp"

namespace korva::shell {

// Starts this program again with the normalised address as its one argument (an https address
// of the panel host). Null, or an error text.
CommandResult open_app_window(std::string_view url);

}  // namespace korva::shell
