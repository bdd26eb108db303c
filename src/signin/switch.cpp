// The on/off switch, the last seen sign-out stamp and the sign-in log line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <base/text.hpp>

#include "signin/shell_signin.hpp"

namespace korva::signin_shell {
namespace {
constexpr std::string_view kSwitchVariable = "KORVA_SHARED_SIGNIN";
constexpr std::string_view kLogPrefix = "[korva-signin] ";
}  // namespace

bool shared_signin_enabled() {
    const char* raw = std::getenv(kSwitchVariable.data());
    if (!raw) return true;
    const std::string_view value{raw};
    if (!base::is_valid_utf8(value)) return true;
    return base::trim_unicode_white_space(value) != "0";
}

std::atomic<std::int64_t>& last_seen_signed_out_at() {
    static std::atomic<std::int64_t> stamp{0};
    return stamp;
}

void signin_log(std::string_view text) {
    std::string line;
    line.reserve(kLogPrefix.size() + text.size() + 1);
    line.append(kLogPrefix).append(text).push_back('\n');
    // One call per line: stdio locks the stream, so lines of several threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace korva::signin_shell
