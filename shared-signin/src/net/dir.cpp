#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korva/signin/lock.hpp"
#include "base/text.hpp"

namespace korva::signin {

namespace {
constexpr std::string_view kDirPrefix = "korva-signin-";
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Raw bytes of a variable that is set and not empty.
const char* nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}
}  // namespace

std::filesystem::path signin_dir() {
    if (const char* over = nonempty_env("KORVA_SIGNIN_DIR")) return std::filesystem::path(over);

    std::filesystem::path base;
    if (const char* run = nonempty_env("XDG_RUNTIME_DIR")) {
        base = run;
    } else if (const char* tmp = nonempty_env("TMPDIR")) {
        base = tmp;
    } else {
        base = "/tmp";
    }

    std::string_view home;
    if (const char* h = std::getenv("HOME"); h && base::is_valid_utf8(h)) home = h;
    std::uint64_t hash = kFnvOffset;
    for (const char c : home) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;  // unsigned: wraps modulo 2^64
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash & 0xffffffffu));
    return base / (std::string(kDirPrefix) + hex);
}

}  // namespace korva::signin
