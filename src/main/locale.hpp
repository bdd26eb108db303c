// Locale rules of the shell: the window title and the page's boot language.
//
// Every function reads the environment only through an EnvLookup, so the rules can be checked
// without touching the process environment; the overloads without one read the real
// environment. Safe on any thread as long as nobody changes the environment meanwhile (the
// entry changes it only before any thread exists).
#pragma once

#include <base/text.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korva::shell {

inline constexpr std::string_view kEnglishTitle = "Tile Toggle";
inline constexpr std::string_view kPersianTitle =
    "\u062a\u0627\u06af\u0644\u0650 \u06a9\u0627\u0634\u06cc";  // "تاگلِ کاشی"

// The raw value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// Reads the process environment.
std::optional<std::string> process_env(const char* name);

// True when value (a locale or a language code) names Persian: fa, fas, per, pes or prs before
// any "-", ".", "@" or "_", ASCII case-insensitive, blanks around ignored.
bool locale_is_persian(std::string_view value);

// "Tile Toggle", or the Persian title under a Persian locale (LC_ALL, LC_MESSAGES, LANG, then
// LANGUAGE as the language preference).
std::string window_title_for_locale();
std::string window_title_for_locale(const EnvLookup& env);

// The two-byte language of LC_ALL, LC_MESSAGES or LANG ("fa" of "fa_IR.UTF-8"), or empty.
std::string boot_language();
std::string boot_language(const EnvLookup& env);

// Text helpers the rules share (UTF-8 validity, trimming by the Unicode White_Space property).
using base::is_valid_utf8;
using base::trim_unicode_white_space;

}  // namespace korva::shell
