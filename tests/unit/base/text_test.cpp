// The shared text rules: one UTF-8 decoder (one U+FFFD per broken sequence), White_Space
// trimming, ASCII lowering.
#include <gtest/gtest.h>

#include "base/text.hpp"

#include <string>

namespace {

std::u32string decode_all(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) out.push_back(base::decode_utf8(s, i));
    return out;
}

TEST(Utf8, DecodesAndReplacesEachMaximalSubpartOnce) {
    struct Case {
        std::string_view in;
        std::u32string out;
    };
    const Case cases[] = {
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
        {"\xEF\xBF\xBD", U"\uFFFD"},  // a real U+FFFD is valid
        {"\xFF", U"\uFFFD"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong lead: each byte alone
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xE2\x82x", U"\uFFFDx"},                          // cut three-byte sequence: one U+FFFD
        {"\xF0\x9F\x98", U"\uFFFD"},                        // cut at the end
        {"\xC3", U"\uFFFD"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_all(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityAgreesWithTheDecoder) {
    EXPECT_TRUE(base::is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"));
    EXPECT_TRUE(base::is_valid_utf8(""));
    for (const char* bad :
         {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "ok\xE2\x82"}) {
        EXPECT_FALSE(base::is_valid_utf8(bad)) << bad;
    }
}

TEST(Utf8, AppendsTheShortestForm) {
    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) base::append_utf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    EXPECT_EQ(decode_all(out), U"a\u00E9\u20AC\U0001F600\U0010FFFF");
}

TEST(UnicodeWhiteSpace, TrimsTheWhiteSpacePropertyOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {" \t\r\n\v\fx \t", "x"},
        {"\xC2\x85x\xC2\xA0", "x"},          // U+0085, U+00A0
        {"\xE1\x9A\x80x\xE2\x80\xAF", "x"},  // U+1680, U+202F
        {"\xE3\x80\x80x\xE2\x80\x8A", "x"},  // U+3000, U+200A
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
        {"\xFF \xFF", "\xFF \xFF"},          // ill-formed bytes stay
        {"x\x80\x85", "x\x80\x85"},          // a stray continuation is not U+0085
        {"\xC2", "\xC2"},
        {"  ", ""},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(Ascii, LowersOnlyAsciiLetters) {
    EXPECT_EQ(base::ascii_lower("AbZ-09\xC3\x89"), "abz-09\xC3\x89");
    EXPECT_EQ(base::ascii_lower('@'), '@');
    EXPECT_EQ(base::ascii_lower('['), '[');
    EXPECT_TRUE(base::is_ascii_hex('f') && base::is_ascii_hex('F') && !base::is_ascii_hex('g'));
}

}  // namespace
