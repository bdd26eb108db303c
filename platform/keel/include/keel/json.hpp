// keel/json.hpp: the value types that cross keel's IPC.
#pragma once

#include <nlohmann/json.hpp>

#include "base/result.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace keel {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A result that carries only an error text on failure; dropping it unread is a warning.
using Status = base::Result<void, std::string>;

}  // namespace keel
