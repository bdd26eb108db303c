// Which first argument becomes the start address, which flags select the command-line mode,
// which address the main window opens, and which host the permission policy admits.
#include "korva/build_settings.hpp"
#include "main/entry.hpp"
#include "main/permission.hpp"
#include "main/setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korva::shell::SigninMode;
namespace settings = korva::settings;

const std::string kPanel(settings::kPanelUrl);
const std::string kHost(settings::kPanelHost);

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

TEST(StartAddress, AcceptsOnlyHttpsOnThePanelHostAndKeepsTheTextVerbatim) {
    const std::string other_url = "https://" + kHost + ":8443/other/path?x=1&y#frag";
    const std::string capitals = "HTTPS://" + upper(kHost) + "/App/Tile-Toggle";
    const std::string with_user = "https://user:secret@" + kHost + "/app/tile-toggle";
    const std::string with_blanks = "  https://" + kHost + "/app/tile-toggle";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"no arguments at all", {}, kPanel},
        {"only the program", {"prog"}, kPanel},
        {"port, path, query and fragment", {"prog", other_url}, other_url},
        {"scheme and host in capitals, kept as written", {"prog", capitals}, capitals},
        {"user information is not examined", {"prog", with_user}, with_user},
        {"leading blanks the parser strips, kept as written", {"prog", with_blanks}, with_blanks},
        {"the built-in address itself", {"prog", kPanel}, kPanel},
        {"http is refused", {"prog", "http://" + kHost + "/app/tile-toggle"}, kPanel},
        {"another host", {"prog", "https://elsewhere.example/app/tile-toggle"}, kPanel},
        {"a host that merely ends with the panel host", {"prog", "https://evil" + kHost + "/"}, kPanel},
        {"a sub-domain of the panel host", {"prog", "https://www." + kHost + "/"}, kPanel},
        {"the panel host with a trailing dot", {"prog", "https://" + kHost + "./app/tile-toggle"}, kPanel},
        {"a word that is no URL", {"prog", "tile-toggle"}, kPanel},
        {"an option-looking word", {"prog", "--verbose"}, kPanel},
        {"a good address as argument 2 only", {"prog", "--verbose", "https://" + kHost + "/x"}, kPanel},
        {"an empty argument 1", {"prog", ""}, kPanel},
        {"bytes that are not UTF-8", {"prog", "https://" + kHost + "/\xff\xfe"}, kPanel},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korva::shell::choose_start_address(c.args), c.expected) << c.what;
    }
}

TEST(SigninFlags, MatchWholeArgumentsAnywhereAndTheStateQueryWins) {
    struct Case {
        std::vector<std::string> args;
        SigninMode expected;
    } cases[] = {
        {{"prog"}, SigninMode::None},
        {{"prog", "--korva-signin-state"}, SigninMode::StateQuery},
        {{"prog", "--korva-signout"}, SigninMode::SignOut},
        {{"prog", "--korva-signout", "--korva-signin-state"}, SigninMode::StateQuery},
        {{"prog", "--korva-signin-state", "--korva-signout"}, SigninMode::StateQuery},
        {{"--korva-signout"}, SigninMode::SignOut},  // argument 0 counts too
        {{"prog", "https://x.example/", "x", "--korva-signout"}, SigninMode::SignOut},
        {{"prog", "--korva-signout=now"}, SigninMode::None},
        {{"prog", "--KORVA-SIGNOUT"}, SigninMode::None},
        {{"prog", "--korva-signout "}, SigninMode::None},
        {{"prog", "--korva-signin"}, SigninMode::None},
        {{"prog", "-korva-signin-state"}, SigninMode::None},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        EXPECT_EQ(korva::shell::scan_signin_flags(c.args), c.expected) << joined;
    }
}

TEST(WindowAddress, HttpPrefixOpensExternallyAnythingElseThePlaceholder) {
    using Kind = keel::WebviewUrl::Kind;
    struct Case {
        std::string address;
        Kind kind;
        std::string url;
    } cases[] = {
        {kPanel, Kind::External, kPanel},
        {"http://" + kHost + ":8080/x", Kind::External, "http://" + kHost + ":8080/x"},
        {"https://" + upper(kHost) + "", Kind::External, "https://" + kHost + "/"},  // parsed form
        {"HTTPS://" + kHost + "/", Kind::App, "index.html"},
        {"  https://" + kHost + "/", Kind::App, "index.html"},
        {"", Kind::App, "index.html"},
        {"htt", Kind::App, "index.html"},
        {"tile-toggle", Kind::App, "index.html"},
    };
    for (const auto& c : cases) {
        auto url = korva::shell::window_address(c.address);
        ASSERT_TRUE(url.has_value()) << c.address;
        EXPECT_EQ(url->kind, c.kind) << c.address;
        EXPECT_EQ(url->url, c.url) << c.address;
    }
    // Only a text that starts like a web address yet does not parse has nowhere to go.
    auto bad = korva::shell::window_address("httpfoo");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid start address");
}

TEST(PermissionHost, IsTheParsedHostOfTheStartAddress) {
    EXPECT_EQ(korva::shell::start_address_host(kPanel), kHost);
    EXPECT_EQ(korva::shell::start_address_host("https://" + upper(kHost) + ":8443/x"), kHost);
    EXPECT_EQ(korva::shell::start_address_host("http://127.0.0.1:9/"), "127.0.0.1");
    EXPECT_EQ(korva::shell::start_address_host("tile-toggle"), std::nullopt);
    EXPECT_EQ(korva::shell::start_address_host("mailto:someone"), std::nullopt);
}

TEST(PermissionHost, OnlyTheSameHostByteForByteIsAdmitted) {
    const std::optional<std::string> captured = kHost;
    struct Case {
        const char* uri;
        bool admitted;
    } cases[] = {
        {kPanel.c_str(), true},
        {nullptr, false},
        {"about:blank", false},
        {"data:text/html,hi", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korva::shell::uri_has_host(c.uri, captured), c.admitted) << (c.uri ? c.uri : "(none)");
    }
    const std::string same_host_other_port_scheme = "http://" + kHost + ":8080/elsewhere";
    const std::string trailing_dot = "https://" + kHost + "./app/tile-toggle";
    const std::string sub_domain = "https://www." + kHost + "/";
    const std::string ip_form = "https://127.0.0.1/";
    EXPECT_TRUE(korva::shell::uri_has_host(same_host_other_port_scheme.c_str(), captured));
    EXPECT_FALSE(korva::shell::uri_has_host(trailing_dot.c_str(), captured));
    EXPECT_FALSE(korva::shell::uri_has_host(sub_domain.c_str(), captured));
    EXPECT_FALSE(korva::shell::uri_has_host(ip_form.c_str(), captured));
    EXPECT_FALSE(korva::shell::uri_has_host(kPanel.c_str(), std::nullopt));
}

}  // namespace
