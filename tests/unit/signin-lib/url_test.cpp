// Percent-encoding, next path and hand-off address.
#include <gtest/gtest.h>

#include <string>

#include "korva/build_settings.hpp"
#include "korva/signin/url.hpp"

namespace ks = korva::signin;

namespace {

// Runs fixed tables of text through percent_encode and next_path and compares each result with the
// expected string. It then checks that handoff_url puts an origin, a fixed path and two encoded
// values together. The tests share only this pair type, so they can run in any order.
struct Case {
    std::string in;
    std::string out;
};

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    const Case cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"/app/x?y=1&z", "%2Fapp%2Fx%3Fy%3D1%26z"},
        {"%", "%25"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
        {"+#", "%2B%23"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::percent_encode(c.in), c.out) << c.in;
}

TEST(NextPath, ReducesAnyAddressToOneSameOriginPath) {
    const Case cases[] = {
        {"https://app.example/app/tile-toggle?standalone=1", "/app/tile-toggle?standalone=1"},
        {"https://app.example", "/"},
        {"https://app.example?x=1", "/?x=1"},
        {"https://app.example#top", "/#top"},
        {"/app", "/app"},
        {"app/x", "/x"},
        {"", "/"},
        {"   ", "/"},
        {"//evil.example/x", "/evil.example/x"},
        {"///a", "/a"},
        {"//", "/"},
        {" https://app.example/a ", "/a"},
        {"a://b://c/d", "/c/d"},
        {"https://app.example//evil.example/p", "/evil.example/p"},
        {"\xC2\xA0\xE3\x80\x80/p\xE2\x80\x83", "/p"},  // NBSP, ideographic space, em space
        {"https://h:8443/p#f?q", "/p#f?q"},
        {"x?a=/b", "/?a=/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(ks::next_path(c.in), c.out) << c.in;
}

TEST(HandoffUrl, JoinsOriginPathAndEncodedValues) {
    EXPECT_EQ(ks::handoff_url("t+1/2", "/a?b=c"),
              std::string(korva::settings::kApiOrigin) + "/api/sso/session?ticket=t%2B1%2F2&next=%2Fa%3Fb%3Dc");
    EXPECT_EQ(ks::handoff_url("https://127.0.0.1:9", "", "/"), "https://127.0.0.1:9/api/sso/session?ticket=&next=%2F");
}

}  // namespace
