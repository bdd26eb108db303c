// The parts of the weburl API that the test-data format cannot express: null versus empty
// components, host kinds, origin tuples, error codes, and robustness on arbitrary bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "korva/build_settings.hpp"
#include "weburl/url.hpp"

namespace {

using weburl::HostKind;
using weburl::ParseErrorCode;

// Parses fixed and random addresses with weburl::parse and checks what the resulting Url, or the
// error in its place, reports. The tests go from single components through origins and error codes
// to copies, random bytes and very long input. A result is asserted to hold a value before its
// components are read wherever failure is plausible, and error codes are read only after failure
// is asserted. No state is shared between tests.
TEST(WeburlBuildSettings, PanelAddressParsesOnThePanelHost) {
    auto u = weburl::parse(korva::settings::kPanelUrl);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->hostname(), korva::settings::kPanelHost);
    // The panel address and the API origin are separate settings, but they must change together:
    // scheme, host and port have to agree.
    EXPECT_EQ(u->origin(), korva::settings::kApiOrigin);
    // Equality with the serialised form means the setting itself must be written normalised, for
    // example with a lower-case host and a slash after a bare host.
    EXPECT_EQ(u->href(), korva::settings::kPanelUrl);
}

TEST(WeburlComponents, QueryAndFragmentDistinguishNullFromEmpty) {
    struct Case {
        const char* input;
        std::optional<std::string_view> query, fragment;
    } cases[] = {
        {"https://h/p", std::nullopt, std::nullopt}, {"https://h/p?", "", std::nullopt},
        {"https://h/p#", std::nullopt, ""},          {"https://h/p?#", "", ""},
        {"https://h/p?a=1#x", "a=1", "x"},
    };
    for (const auto& c : cases) {
        auto u = weburl::parse(c.input);
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->query(), c.query) << c.input;
        EXPECT_EQ(u->fragment(), c.fragment) << c.input;
        // The URL API getters fold both into "".
        if (!c.query || c.query->empty()) {
            EXPECT_EQ(u->search(), "") << c.input;
        }
        if (!c.fragment || c.fragment->empty()) {
            EXPECT_EQ(u->hash(), "") << c.input;
        }
    }
}

TEST(WeburlComponents, HostKindsAndPaths) {
    struct Case {
        const char* input;
        HostKind kind;
        bool opaque_path;
        bool special;
    } cases[] = {
        {"https://app.example/", HostKind::Domain, false, true},
        {"http://0x7f.1/", HostKind::Ipv4, false, true},
        {"http://[::1]/", HostKind::Ipv6, false, true},
        {"file:///etc", HostKind::Empty, false, true},
        {"file://localhost/etc", HostKind::Empty, false, true},
        {"sc://h%41/", HostKind::Opaque, false, false},
        {"sc:///x", HostKind::Empty, false, false},
        {"sc:/x", HostKind::None, false, false},
        {"mailto:a@b", HostKind::None, true, false},
    };
    for (const auto& c : cases) {
        auto u = weburl::parse(c.input);
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->host_kind(), c.kind) << c.input;
        // An empty host still counts as a host; only None means there is none.
        EXPECT_EQ(u->has_host(), c.kind != HostKind::None) << c.input;
        EXPECT_EQ(u->has_opaque_path(), c.opaque_path) << c.input;
        EXPECT_EQ(u->is_special(), c.special) << c.input;
    }
}

TEST(WeburlComponents, PortNumberOnlyWhenNotDefault) {
    EXPECT_EQ(weburl::parse("https://h:443/")->port_number(), std::nullopt);
    EXPECT_EQ(weburl::parse("https://h:8443/")->port_number(), 8443);
    // Port 0 is a real port, so a missing one has to be nullopt and not zero.
    EXPECT_EQ(weburl::parse("http://h:0/")->port_number(), 0);
    // sc has no default port, so 443 stays here although https drops it.
    EXPECT_EQ(weburl::parse("sc://h:443/")->port_number(), 443);
    EXPECT_EQ(weburl::parse("ftp://h:21/")->port_number(), std::nullopt);
    EXPECT_EQ(weburl::parse("https://h:65535/")->port_number(), 65535);
}

TEST(WeburlComponents, CredentialsAreSeparateFromHost) {
    auto u = weburl::parse("https://a%40b:c:d@host.example:8443/");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->has_credentials());
    EXPECT_EQ(u->username(), "a%40b");
    // The first colon ends the user name; the second belongs to the password and is encoded as
    // %3A. The %40 already in the user name is neither decoded nor encoded again.
    EXPECT_EQ(u->password(), "c%3Ad");
    EXPECT_EQ(u->host(), "host.example:8443");
    EXPECT_FALSE(weburl::parse("https://host.example/")->has_credentials());
}

TEST(WeburlOrigin, TuplesCompareByValueOpaqueNever) {
    // The Url is a temporary that is gone after this statement, so the tuple must not depend on it
    // for its strings.
    auto a = weburl::parse("https://App.Example:443/x")->origin_tuple();
    auto b = weburl::parse("https://app.example/y?z")->origin_tuple();
    auto other_port = weburl::parse("https://app.example:8443/")->origin_tuple();
    auto other_scheme = weburl::parse("http://app.example/")->origin_tuple();
    EXPECT_FALSE(a.opaque);
    EXPECT_EQ(a.scheme, "https");
    EXPECT_EQ(a.host, "app.example");
    EXPECT_EQ(a.port, std::nullopt);
    EXPECT_TRUE(a.same_origin(b));
    EXPECT_FALSE(a.same_origin(other_port));
    EXPECT_FALSE(a.same_origin(other_scheme));
    EXPECT_EQ(other_port.serialize(), "https://app.example:8443");

    auto data = weburl::parse("data:,x")->origin_tuple();
    EXPECT_TRUE(data.opaque);
    EXPECT_EQ(data.serialize(), "null");
    // An opaque origin does not match even itself, so same_origin is not reflexive.
    EXPECT_FALSE(data.same_origin(data));
    EXPECT_EQ(weburl::parse("file:///x")->origin(), "null");
    // A blob address takes its origin from the address inside it, but an inner ftp address gives
    // an opaque one.
    EXPECT_EQ(weburl::parse("blob:https://app.example:8443/id")->origin(), "https://app.example:8443");
    EXPECT_EQ(weburl::parse("blob:ftp://app.example/id")->origin(), "null");
}

TEST(WeburlErrors, FailuresCarryTheirReason) {
    struct Case {
        const char* input;
        ParseErrorCode code;
    } cases[] = {
        {"tile-toggle", ParseErrorCode::MissingSchemeNonRelativeUrl},
        {"https://", ParseErrorCode::HostMissing},
        {"https://u@/", ParseErrorCode::HostMissing},
        {"https://h:65536/", ParseErrorCode::PortOutOfRange},
        {"https://h:8x/", ParseErrorCode::PortInvalid},
        {"https://a b/", ParseErrorCode::DomainInvalidCodePoint},
        {"sc://a b/", ParseErrorCode::HostInvalidCodePoint},
        {"https://1.2.3.4.5/", ParseErrorCode::Ipv4TooManyParts},
        {"https://1.2.3.09/", ParseErrorCode::Ipv4NonNumericPart},
        {"https://256.1.1.1/", ParseErrorCode::Ipv4OutOfRangePart},
        {"https://[::1/", ParseErrorCode::Ipv6Unclosed},
        {"https://[1::2::3]/", ParseErrorCode::Ipv6MultipleCompression},
        {"https://[1:2]/", ParseErrorCode::Ipv6TooFewPieces},
        {"https://\xE2\x80\x8D.example/", ParseErrorCode::DomainToAscii},
    };
    for (const auto& c : cases) {
        auto u = weburl::parse(c.input);
        // The message is built only when the assertion fails, which is just when u has an href to
        // show.
        ASSERT_FALSE(u) << c.input << " parsed as " << u->href();
        EXPECT_EQ(u.error().code, c.code) << c.input;
        EXPECT_FALSE(u.error().text().empty());
    }
    // The text base is parsed too, and its failure is reported as InvalidBase rather than as a
    // problem with "x".
    auto r = weburl::parse("x", std::string_view("not a base"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ParseErrorCode::InvalidBase);
    EXPECT_FALSE(weburl::can_parse("--verbose"));
    auto h = weburl::parse("https://h/");
    EXPECT_TRUE(weburl::can_parse("x", &*h));
}

TEST(WeburlDomainToAscii, MapsAndRejects) {
    EXPECT_EQ(weburl::domain_to_ascii("App.Example"), "app.example");
    // The literal is split because c is a hex digit and would otherwise be read as part of the
    // \xBC escape.
    EXPECT_EQ(weburl::domain_to_ascii("b\xC3\xBC"
                                      "cher.example"),
              "xn--bcher-kva.example");
    EXPECT_EQ(weburl::domain_to_ascii("xn--a"), "xn--a");  // ASCII is only lower-cased
    EXPECT_FALSE(weburl::domain_to_ascii("a%b"));
    EXPECT_FALSE(weburl::domain_to_ascii(""));
    // The explicit length of 5 carries the NUL into the call; without it the view would end after
    // "a".
    EXPECT_FALSE(weburl::domain_to_ascii(std::string_view("a\0b\xC3\xBC", 5)));
}

TEST(WeburlValue, CopiesAreIndependentAndCompareByHref) {
    auto a = weburl::parse("https://h/p?q#f");
    ASSERT_TRUE(a);
    weburl::Url b = *a;
    // Replacing a after the copy shows whether b still relies on anything a held.
    a = weburl::parse("https://other/");
    EXPECT_EQ(b.href(), "https://h/p?q#f");
    EXPECT_EQ(b.hostname(), "h");
    EXPECT_EQ(b.pathname(), "/p");
    // Upper case and the default port vanish in parsing, so both sides have the same href.
    EXPECT_EQ(b, *weburl::parse("HTTPS://H:443/p?q#f"));
    EXPECT_NE(b, *a);
}

// Arbitrary bytes must never crash or loop, and every result must be a fixed point:
// parsing its href gives the same href and the same components.
TEST(WeburlRobustness, RandomInputsParseToFixedPoints) {
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(1234);
    // Bytes are drawn one at a time, so the multi-byte characters often arrive cut up as malformed
    // UTF-8.
    const std::string alphabet = "ab:/\\?#@[].%2e0x1fF9 \t\x01\xC3\xA9\xE2\x80\x8D\xFF|^<>'\"-";
    const char* prefixes[] = {"", "https://", "http://", "file:", "file://", "sc:", "sc://", "a:/"};
    auto base = weburl::parse("https://user:pw@h.example:8443/a/b/c?q#f");
    ASSERT_TRUE(base);
    for (int i = 0; i < 20000; ++i) {
        std::string s = prefixes[rng() % std::size(prefixes)];
        int len = static_cast<int>(rng() % 24);
        for (int k = 0; k < len; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
        // Each string is tried without a base and with one, since relative input can succeed only
        // with the base.
        const weburl::Url* bases[] = {nullptr, &*base};
        for (const weburl::Url* b : bases) {
            auto u = weburl::parse(s, b);
            // Failing to parse is a fair outcome here; only accepted input has to be a fixed
            // point.
            if (!u) continue;
            // No base is passed, because an href must stand on its own.
            auto again = weburl::parse(u->href());
            ASSERT_TRUE(again) << "input " << s << " href " << u->href();
            EXPECT_EQ(again->href(), u->href()) << "input " << s;
            EXPECT_EQ(again->host(), u->host()) << "input " << s;
            EXPECT_EQ(again->pathname(), u->pathname()) << "input " << s;
            EXPECT_EQ(again->search(), u->search()) << "input " << s;
            EXPECT_EQ(again->hash(), u->hash()) << "input " << s;
            EXPECT_EQ(again->origin(), u->origin()) << "input " << s;
        }
    }
}

TEST(WeburlRobustness, LongInputsStayLinear) {
    std::string path(200000, 'a');
    // A slash at every third byte gives tens of thousands of short segments instead of one long
    // one.
    for (std::size_t i = 0; i < path.size(); i += 3) path[i] = '/';
    auto u = weburl::parse("https://h/" + path + "?" + std::string(100000, ' ') + "x");
    ASSERT_TRUE(u);
    // Each space becomes the three bytes %20, so the size is 1 for the question mark, 300000 for
    // the spaces and 1 for the x.
    EXPECT_EQ(u->search().size(), 1 + 3 * 100000u + 1);
    std::string dots;
    for (int i = 0; i < 50000; ++i) dots += "../";
    // The base path /a/b loses b, the first ../ removes a, and the rest have nothing left to
    // remove and stay at the root.
    EXPECT_EQ(weburl::parse(dots + "x", std::string_view("https://h/a/b"))->href(), "https://h/x");
}

}  // namespace
