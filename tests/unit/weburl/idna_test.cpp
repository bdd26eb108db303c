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
