// The argument decoders of the page commands and the one decoding-error text they share.
//
// Every decoder reads the member of the call's argument object under its key (matched exactly)
// and yields the value or the complete error text to answer. A call whose arguments are not a
// JSON object has no members; a raw byte payload fails every key. Pure functions, any thread.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <keel/app.hpp>

namespace korva::shell {

// What a command answers: a JSON value, or an error text.
using CommandResult = base::Result<keel::Json, std::string>;

template <class T>
using Decoded = base::Result<T, std::string>;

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

// Reads one call's arguments in their decoding order and keeps the first decoding error: once a
// read has failed, the later ones do not look at the arguments and give empty values, so a
// command answers the error of its first failing argument and its body never runs. Borrows
// command and args for its lifetime; one thread.
class ArgReader {
public:
    ArgReader(std::string_view command, const keel::Args& args) noexcept : command_(command), args_(args) {}

    std::string_view text(std::string_view key);  // a view into args
    std::optional<std::string> optional_text(std::string_view key);
    std::optional<std::uint64_t> optional_u64(std::string_view key);
    std::optional<double> optional_f64(std::string_view key);
    float rate(std::string_view key);

    bool failed() const noexcept { return error_.has_value(); }
    // The first decoding error; only after failed().
    std::string take_error() { return std::move(*error_); }

private:
    template <class T>
    T keep(Decoded<T> decoded);

    std::string_view command_;
    const keel::Args& args_;
    std::optional<std::string> error_;
};

}  // namespace korva::shell
