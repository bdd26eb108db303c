// Unicode white space (the White_Space property), as the sign-in texts are trimmed.
// Pure functions; any thread. Works on UTF-8 bytes; an ill-formed sequence is never white space,
// so trimming stops at it and keeps it.
#pragma once

#include <string_view>

namespace korva::signin {

// True for the 25 code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// The part of `text` without Unicode white space at either end (a view into `text`).
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace korva::signin
