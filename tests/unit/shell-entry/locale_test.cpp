// The window title and the boot language, from the locale variables.
#include "main/locale.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using korva::shell::kEnglishTitle;
using korva::shell::kPersianTitle;
using Env = std::map<std::string, std::string>;

korva::shell::EnvLookup lookup(const Env& env) {
    return [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

std::string describe(const Env& env) {
    std::string s;
    for (const auto& [k, v] : env) s += k + "=[" + v + "] ";
    return s;
}

TEST(WindowTitle, FollowsTheLocaleAndTheLanguageList) {
    struct Case {
        Env env;
        std::string_view title;
    } cases[] = {
        {{}, kEnglishTitle},
        {{{"LANG", "fa_IR.UTF-8"}}, kPersianTitle},
        {{{"LANG", "FA"}}, kPersianTitle},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":fa:en"}}, kPersianTitle},
        {{{"LANG", "fa_IR"}, {"LANGUAGE", "en"}}, kEnglishTitle},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fa"}}, kEnglishTitle},
        {{{"LANG", "POSIX"}, {"LANGUAGE", "fa"}}, kEnglishTitle},
        {{{"LANG", "C"}, {"LANGUAGE", "fa"}}, kEnglishTitle},
        {{{"LC_ALL", "   "}, {"LC_MESSAGES", "pes"}}, kPersianTitle},
        {{{"LC_ALL", "C"}, {"LANG", "fa_IR.UTF-8"}}, kEnglishTitle},
        {{{"LC_ALL", "c"}}, kEnglishTitle},                      // not the "C" rule, not Persian
        {{{"LC_ALL", "c"}, {"LANGUAGE", "fa"}}, kPersianTitle},  // so LANGUAGE decides
        {{{"LANGUAGE", "fa"}}, kEnglishTitle},                   // no locale at all
        {{{"LC_MESSAGES", "fa_IR"}, {"LANG", "en_US"}}, kPersianTitle},
        {{{"LANG", "en_US"}, {"LANGUAGE", "  :  : "}}, kEnglishTitle},  // blank items: the locale
        {{{"LANG", "fa_IR"}, {"LANGUAGE", " : "}}, kPersianTitle},
        {{{"LANG", "en"}, {"LANGUAGE", " prs-AF :en"}}, kPersianTitle},
        {{{"LANG", "\u00a0fa_IR\u3000"}}, kPersianTitle},  // Unicode blanks are trimmed
        {{{"LANG", "\xff\xfe"}}, kEnglishTitle},           // not UTF-8: absent
        {{{"LC_ALL", "\xff"}, {"LANG", "fa"}}, kPersianTitle},
        {{{"LANG", "fa"}, {"LANGUAGE", "\xff"}}, kPersianTitle},  // unreadable list: the locale
        {{{"LANG", "en"}, {"LANGUAGE", "fa\xff"}}, kEnglishTitle},
        {{{"LANG", "C.UTF-8"}}, kEnglishTitle},
        {{{"LANG", "C.utf8"}, {"LC_ALL", "fa"}}, kPersianTitle},  // LC_ALL comes first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korva::shell::window_title_for_locale(lookup(c.env)), c.title) << describe(c.env);
    }
}

TEST(PersianTest, KnowsTheFiveCodesBeforeAnySeparator) {
    struct Case {
        const char* value;
        bool persian;
    } cases[] = {
        {"fa", true},
        {"FA", true},
        {"Fas", true},
        {"per", true},
        {"pes_IR", true},
        {"prs-AF", true},
        {"fa@latin", true},
        {"fa.UTF-8", true},
        {" fa ", true},
        {"fa_", true},
        {"\u00a0fa\u2003", true},
        {"far", false},
        {"f", false},
        {"", false},
        {"  ", false},
        {"en", false},
        {"-fa", false},
        {"fa fa", false},
        {"\uff46\uff41", false},  // full-width letters are not folded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korva::shell::locale_is_persian(c.value), c.persian) << "[" << c.value << "]";
    }
}

TEST(BootLanguage, IsTheFirstTwoByteLanguageOfTheLocaleVariables) {
    struct Case {
        Env env;
        std::string language;
    } cases[] = {
        {{}, ""},
        {{{"LANG", "fa_IR.UTF-8"}}, "fa"},
        {{{"LANG", "EN"}}, "en"},
        {{{"LANG", "C"}}, ""},
        {{{"LANG", "POSIX"}}, ""},
        {{{"LANG", "C.UTF-8"}}, ""},
        {{{"LANG", "de@euro"}}, "de"},
        {{{"LANG", "pt-BR"}}, "pt"},
        {{{"LC_MESSAGES", "C"}, {"LANG", "fa_IR.UTF-8"}}, "fa"},
        {{{"LC_ALL", "fr_FR"}, {"LANG", "de"}}, "fr"},
        {{{"LANG", " en_US"}}, ""},                    // not trimmed: three bytes
        {{{"LC_ALL", "\xff"}, {"LANG", "de"}}, "de"},  // not UTF-8: skipped
        {{{"LANGUAGE", "fa"}}, ""},                    // LANGUAGE is not read
        {{{"LANG", "fas_IR"}}, ""},
        {{{"LANG", "\u03a9"}}, "\u03c9"},  // Unicode lower-casing, still two bytes
        {{{"LANG", "\u0130"}}, ""},        // lower-cases to three bytes
        {{{"LC_ALL", ""}, {"LANG", "es_ES"}}, "es"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korva::shell::boot_language(lookup(c.env)), c.language) << describe(c.env);
    }
}

TEST(Trim, RemovesOnlyUnicodeWhiteSpace) {
    EXPECT_EQ(korva::shell::trim_unicode_white_space("\t\n\v\f\r \u0085\u00a0x y\u2028\u3000"), "x y");
    EXPECT_EQ(korva::shell::trim_unicode_white_space("\u200bx\u200b"), "\u200bx\u200b");  // not White_Space
    EXPECT_EQ(korva::shell::trim_unicode_white_space("   "), "");
}

}  // namespace
