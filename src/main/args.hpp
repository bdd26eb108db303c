// The argument decoders of the page commands and the one decoding-error text they share.
//
// Every decoder reads the member of the call's argument object under its key (matched exactly)
// and yields the value or the complete error text to answer. A call whose arguments are not a
// JSON object has no members; a raw byte payload fails every key. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <keel/app.hpp>

namespace korva::shell {

// What a command answers: a JSON value, or an error text.
using CommandResult = std::expected<keel::Json, std::string>;

template <class T>
using Decoded = std::expected<T, std::string>;

// A command that takes the calling window, called by something that is not a web view window.
inline constexpr std::string_view kNotAWebviewWindow = "current webview is not a WebviewWindow";

// "invalid args `key` for command `command`: " + detail
std::string decoding_error(std::string_view command, std::string_view key, std::string_view detail);

// Required text. The view points into args and lives as long as it does.
Decoded<std::string_view> decode_string_view_arg(std::string_view command, const keel::Args& args,
                                                 std::string_view key);
Decoded<std::string> decode_string_arg(std::string_view command, const keel::Args& args, std::string_view key);
// Optional text: missing or null is absent.
Decoded<std::optional<std::string>> decode_optional_string_arg(std::string_view command, const keel::Args& args,
                                                               std::string_view key);
// Optional unsigned 64-bit integer: missing or null is absent; negative or fractional fails.
Decoded<std::optional<std::uint64_t>> decode_optional_u64_arg(std::string_view command, const keel::Args& args,
                                                              std::string_view key);
// Optional 64-bit float: any JSON number; missing or null is absent.
Decoded<std::optional<double>> decode_optional_f64_arg(std::string_view command, const keel::Args& args,
                                                       std::string_view key);
// 32-bit float with default 1.0 (missing or null); any JSON number is converted.
Decoded<float> decode_rate_arg(std::string_view command, const keel::Args& args, std::string_view key);

}  // namespace korva::shell
