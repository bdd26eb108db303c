// Title and boot-language rules. GLib gives us Unicode lower-casing.
#include "main/locale.hpp"

#include <glib.h>

#include <base/glib_ptr.hpp>

#include <array>
#include <cstdlib>

namespace korva::shell {

namespace {

constexpr std::array<std::string_view, 5> kPersianCodes = {"fa", "fas", "per", "pes", "prs"};

// The value of name when it is set and valid UTF-8; anything else counts as absent.
std::optional<std::string> utf8_env(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string_view before_any_of(std::string_view text, std::string_view stops) {
    return text.substr(0, text.find_first_of(stops));
}

// The first of LC_ALL, LC_MESSAGES, LANG whose trimmed value is not empty, trimmed.
std::optional<std::string> current_locale(const EnvLookup& env) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = utf8_env(env, name)) {
            std::string_view trimmed = trim_unicode_white_space(*value);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

bool locale_is_persian(std::string_view value) {
    if (!is_valid_utf8(value)) return false;
    std::string_view trimmed = trim_unicode_white_space(value);
    if (trimmed.empty()) return false;
    std::string code(before_any_of(trimmed, "-.@_"));
    for (char& ch : code) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (std::string_view persian : kPersianCodes) {
        if (code == persian) return true;
    }
    return false;
}

std::string window_title_for_locale(const EnvLookup& env) {
    auto locale = current_locale(env);
    if (!locale || *locale == "C" || *locale == "POSIX" || locale->starts_with("C.")) {
        return std::string(kEnglishTitle);
    }
    // LANGUAGE is a preference list ("fa:en"); its first non-empty item decides.
    std::string language = *locale;
    if (auto list = utf8_env(env, "LANGUAGE")) {
        std::string_view rest = trim_unicode_white_space(*list);
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view item = trim_unicode_white_space(rest.substr(0, colon));
            if (!item.empty()) {
                language = std::string(item);
                break;
            }
            if (colon == std::string_view::npos) break;
            rest = rest.substr(colon + 1);
        }
    }
    return std::string(locale_is_persian(language) ? kPersianTitle : kEnglishTitle);
}

std::string window_title_for_locale() { return window_title_for_locale(process_env); }

std::string boot_language(const EnvLookup& env) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = utf8_env(env, name);
        if (!value) continue;
        std::string_view head = before_any_of(*value, "_.-@");
        if (head.empty()) continue;
        base::GCharPtr lowered(g_utf8_strdown(head.data(), static_cast<gssize>(head.size())));
        std::string language = lowered ? lowered.get() : "";
        if (language.size() == 2) return language;
    }
    return {};
}

std::string boot_language() { return boot_language(process_env); }

}  // namespace korva::shell
