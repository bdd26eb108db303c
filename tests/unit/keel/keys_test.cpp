// The invoke key: Z85 of 16 random bytes, compared in constant time.
#include "internal.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

// Checks the text encoding of invoke keys against a known example, the shape and freshness of
// generated keys, and the comparison used on them.
TEST(InvokeKey, Z85OfTheStandardsExample) {
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(keel::detail::z85_encode(hello, sizeof hello), "HelloWorld");
}

TEST(InvokeKey, FreshTwentyCharacterKeys) {
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string k = keel::detail::make_invoke_key();
        // Z85 turns 4 bytes into 5 characters, so 16 bytes give 4 * 5 = 20.
        ASSERT_EQ(k.size(), 20u);
        EXPECT_EQ(k.find_first_not_of(alphabet), std::string::npos) << k;
        seen.insert(k);
    }
    // The set drops duplicates, so a size of 100 means that no key came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(InvokeKey, ConstantTimeCompare) {
    EXPECT_TRUE(keel::detail::constant_time_equal("abcdefghij0123456789", "abcdefghij0123456789"));
    // The unequal pairs differ at the last character, at the first, or in length.
    EXPECT_FALSE(keel::detail::constant_time_equal("abcdefghij0123456789", "abcdefghij012345678X"));
    EXPECT_FALSE(keel::detail::constant_time_equal("Xbcdefghij0123456789", "abcdefghij0123456789"));
    EXPECT_FALSE(keel::detail::constant_time_equal("abc", "abcd"));
    EXPECT_FALSE(keel::detail::constant_time_equal("", "a"));
}

}  // namespace
