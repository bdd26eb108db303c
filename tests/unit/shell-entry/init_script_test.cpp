// The literals in front of the bridge script, and the composed main-window script.
#include "korva/build_settings.hpp"
#include "commands/init_script.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(JsStringLiteral, EscapesWhatAScriptCannotHoldAsIs) {
    struct Case {
        std::string text;
        std::string literal;
    } cases[] = {
        {"", R"("")"},
        {"https://app.example/app/tile-toggle?standalone=1&sv=1.0.0.2",
         R"("https://app.example/app/tile-toggle?standalone=1&sv=1.0.0.2")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"a\0b"s, R"("a\0b")"},
        {"\0"s, R"("\0")"},
        {"\0"
         "1"s,
         R"("\u{0}1")"},  // "\01" would be an octal escape
        {"\x01\x08\x0c\x1f\x7f", R"("\u{1}\u{8}\u{c}\u{1f}\u{7f}")"},
        {"\u0085\u00a0\u2028\u2029", R"("\u{85}\u{a0}\u{2028}\u{2029}")"},
        {"\u00ad\u200b\u200e\ufeff", R"("\u{ad}\u{200b}\u{200e}\u{feff}")"},
        {"\ue000\U0010ffff", R"("\u{e000}\u{10ffff}")"},
        {"'`</script>${x}", R"("'`</script>${x}")"},
        {"a b", R"("a b")"},
        {"\u062a\u0627\u06af\u0644\u0650 \u06a9\u0627\u0634\u06cc",
         "\"\u062a\u0627\u06af\u0644\u0650 \u06a9\u0627\u0634\u06cc\""},
        {"\U0001F600", "\"\U0001F600\""},
        {"x\xffy", R"("x\u{fffd}y")"},                      // not UTF-8
        {"\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korva::shell::js_string_literal(c.text), c.literal);
    }
}

TEST(MainWindowScript, PutsBothGlobalsBeforeTheWholeBridge) {
    const std::string script = korva::shell::main_window_init_script("https://h.example/a\"b", "fa");
    const std::string head = "window.__KV_PANEL_URL=\"https://h.example/a\\\"b\";\nwindow.__KV_BOOT_LANG=\"fa\";\n";
    ASSERT_GE(script.size(), head.size());
    EXPECT_EQ(script.substr(0, head.size()), head);
    EXPECT_EQ(script.substr(head.size()), korva::shell::bridge_script());

    const std::string empty_lang = korva::shell::main_window_init_script("x", "");
    EXPECT_TRUE(empty_lang.starts_with("window.__KV_PANEL_URL=\"x\";\nwindow.__KV_BOOT_LANG=\"\";\n"));
}

TEST(BridgeScript, CarriesTheMakersDomainOfTheBuild) {
    const std::string bridge(korva::shell::bridge_script());
    EXPECT_EQ(bridge.find("__KORVA_MAKER_DOMAIN__"), std::string::npos);
    const std::string domain =
        "var MAKER_DOMAIN = " + korva::shell::js_string_literal(korva::settings::kMakerDomain) + ";";
    EXPECT_NE(bridge.find(domain), std::string::npos);
    // Installed as one unit: the same text on every call.
    EXPECT_EQ(korva::shell::bridge_script().data(), korva::shell::bridge_script().data());
}

}  // namespace
