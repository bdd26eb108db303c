// Domain to ASCII with the URL Standard's UTS #46 settings: hyphen places and lengths are not
// checked, symbols UTS #46 keeps are kept, current mappings apply, and in a bidi domain every
// label obeys the bidi rule.
#include <gtest/gtest.h>

#include <string>

#include "weburl/url.hpp"

namespace {

struct Case {
    std::string input;
    const char* output;  // nullptr: failure
};

void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = weburl::domain_to_ascii(c.input);
        if (c.output) {
            ASSERT_TRUE(r) << c.input << ": " << r.error().text();
            EXPECT_EQ(*r, c.output) << c.input;
            // And the same through the parser, as a host.
            auto u = weburl::parse("https://" + c.input + "/");
            ASSERT_TRUE(u) << c.input;
            EXPECT_EQ(u->hostname(), c.output) << c.input;
        } else {
            EXPECT_FALSE(r) << c.input << " gave " << *r;
            EXPECT_FALSE(weburl::parse("https://" + c.input + "/")) << c.input;
        }
    }
}

TEST(WeburlIdna, HyphensAnywhereInInternationalLabels) {
    expect_cases({
        {"ab--\u00fc", "xn--ab---3ra"},
        {"\u00fc--", "xn-----wka"},
        {"-\u00fc", "xn----eha"},
        {"-x.\u00fc", "-x.xn--tda"},
        {"\u064a\u064a--\u064a", "xn-----bwdac"},
        // The letters that move the hyphens must not hide a leading combining mark.
        {"\u0301ab--\u00fc", nullptr},
    });
}

TEST(WeburlIdna, LongLabelsAreNotRefused) {
    expect_cases({
        {std::string(40, 'x') + "\u00fc" + std::string(30, 'y'),
         "xn--xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy-yhh"},
        {std::string(30, 'A') + "\u2020" + std::string(30, 'b') + "\u00fc",
         "xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-3hg74350c"},
        // A long label is still validated: a joiner without context fails.
        {std::string(70, 'a') + "\u200d\u00fc", nullptr},
    });
}

TEST(WeburlIdna, SymbolsKeptByUts46AreKept) {
    expect_cases({
        {"\u2665.net", "xn--g6h.net"},
        {"\u2603", "xn--n3h"},
        // Letters and symbols side by side, in one label and across labels.
        {"\u16a0\u2665", "xn--3ve881f"},
        {"\u2665\u16a0\u2665.\u16a0", "xn--3ve781fba.xn--3ve"},
        // Still refused: disallowed code points, and a symbol ending a right-to-left label.
        {"\u2025x", nullptr},
        {"\ufffd.com", nullptr},
        {"\u064a\u2665", nullptr},
    });
}

TEST(WeburlIdna, CurrentMappings) {
    expect_cases({
        {"\u1e9e.com", "xn--zca.com"},
        {"\u04c0.com", "xn--s5a.com"},
        {"\u10a0.com", "xn--rkj.com"},
        {"\u2183.com", "xn--r5g.com"},
        {"look\u180eout.net", "lookout.net"},
        {"look\u206bout.net", "lookout.net"},
    });
}

TEST(WeburlIdna, BidiRuleCoversEveryLabelOfABidiDomain) {
    expect_cases({
        {"a1.\u064a", "a1.xn--mhb"},
        {"\u00fc.\u064a", "xn--tda.xn--mhb"},
        {"\u064a.", "xn--mhb."},
        {"1a.\u064a", nullptr},
        {"-x.\u064a", nullptr},
        {"\u064a.a_", nullptr},
        {"1\u00fc.\u064a", nullptr},
        {"-\u064a", nullptr},
    });
}

}  // namespace

namespace {

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Hostile sizes: a label of tens of thousands of distinct code points, and a long run of
// combining marks, both well past any DNS limit. They must come out right (and in time: the
// bench_url figure "long international host parse time" watches the speed).
TEST(WeburlIdna, HugeLabelsEncodeAndDecodeBackToThemselves) {
    std::u32string label;
    for (char32_t i = 0; i < 60000; ++i) label.push_back(i % 3 ? 0x4E00 + i % 20000 : 0x20000 + i % 40000);
    label += U"x9";
    auto encoded = weburl::domain_to_ascii(utf8(label));
    ASSERT_TRUE(encoded) << encoded.error().text();
    ASSERT_EQ(encoded->rfind("xn--", 0), 0u);
    // An international label beside it sends the A-label through decoding and validation.
    auto again = weburl::domain_to_ascii(*encoded + ".\u00fc");
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *encoded + ".xn--tda");
    // One code point changed changes the encoding.
    label[30000] = 0x4E01 + (label[30000] == 0x4E01);
    EXPECT_NE(*weburl::domain_to_ascii(utf8(label)), *encoded);
}

TEST(WeburlIdna, LongRunsOfMarksAreOrderedCanonically) {
    std::u32string interleaved = U"a", sorted = U"a";
    for (int i = 0; i < 50000; ++i) interleaved += i % 2 ? U"\u0301" : U"\u0323";
    sorted.append(25000, U'\u0323');
    sorted.append(25000, U'\u0301');
    auto a = weburl::domain_to_ascii(utf8(interleaved));
    auto b = weburl::domain_to_ascii(utf8(sorted));
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*a, *b);
}

}  // namespace
