// What a page gets back from keel's message channel: every kind of JSON value exactly, errors
// as their text, large answers whole; and remembered access decisions that stay the table's.
#include "keel_fixture.hpp"

#include "korva/build_settings.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace {

using keel::Json;
using namespace keel::testing;

// The values the handler answers with, by index.
const std::vector<Json>& kinds() {
    static const std::vector<Json> v = {
        nullptr,
        true,
        false,
        0,
        -1,
        9007199254740991,
        -9007199254740991,
        1.5,
        -2.5e-300,
        1e300,
        "",
        "plain",
        "\x01tag-like start",  // the reply's own tags stand only before the whole answer
        "\x02",
        "quote \" backslash \\ controls \x01\n\t\x1f",
        "é \u2028 \u2029 😀 \uFFFF",
        Json::array(),
        Json::object(),
        Json::parse(R"([1, [2, {"a": [null, "b"]}], {}])"),
        Json::parse(R"({"é": {"😀": [true]}, "": 0})"),
    };
    return v;
}

bool handle(keel::Invocation& inv) {
    const Json* a = inv.args.json();
    if (inv.command == "give") {
        inv.reply.resolve(kinds().at((*a)["i"].get<std::size_t>()));
        return true;
    }
    if (inv.command == "refuse") {
        inv.reply.reject((*a)["text"].get<std::string>());
        return true;
    }
    if (inv.command == "large") {
        const auto n = (*a)["n"].get<std::size_t>();
        if ((*a)["kind"] == "string") {
            inv.reply.resolve("é" + std::string(n, 'x') + "😀");
        } else {
            Json list = Json::array();
            for (std::size_t i = 0; i < n; ++i) list.push_back(i);
            inv.reply.resolve(std::move(list));
        }
        return true;
    }
    if (inv.command == "bad_text") {
        inv.reply.resolve(
            std::string("a\xff"
                        "b"));  // not UTF-8: the answer stays well-formed
        return true;
    }
    if (inv.command == "only_main" || inv.command == "panel_only") {
        inv.reply.resolve(inv.command);
        return true;
    }
    return false;
}

keel::Context answer_context() {
    keel::Context c = test_context({"give", "refuse", "large", "bad_text"});
    // Admitted in window "main" only, from the local pages or the panel host.
    c.runtime_authority.allowed_commands["only_main"] = {
        local_entry({"main"}), remote_entry("https://" + std::string(korva::settings::kPanelHost), {"main"})};
    // Admitted from the panel host only, in any window.
    c.runtime_authority.allowed_commands["panel_only"] = {
        remote_entry("https://" + std::string(korva::settings::kPanelHost), {"*"})};
    return c;
}

class Answers : public ::testing::Test {
protected:
    void SetUp() override {
        auto a = TestApp::start({.context = answer_context(), .handler = handle, .setup = {}});
        ASSERT_TRUE(a) << a.error();
        app = std::move(*a);
    }
    // A page window; a window that fails to open fails the test (the exception says why).
    keel::Window open(const std::string& label, const std::string& url) {
        return app->open_html(label, html_page("<p>page</p>"), url).value();
    }
    std::expected<Json, std::string> call(keel::Window& w, const std::string& cmd, const Json& args = Json::object()) {
        return app->eval_json(
            w, "return await window.__KEEL__.core.invoke(" + Json(cmd).dump() + ", " + args.dump() + ");");
    }
    std::unique_ptr<TestApp> app;
};

TEST_F(Answers, EveryKindOfValueComesBackExactly) {
    auto w = open("main", panel_page("/app"));
    for (std::size_t i = 0; i < kinds().size(); ++i)
        EXPECT_EQ(call(w, "give", {{"i", i}}), kinds()[i]) << kinds()[i].dump();
    // Told apart in the page, not only after the trip back: a number stays a number, and so on.
    auto types = app->eval_json(w, R"(
        const give = i => window.__KEEL__.core.invoke('give', { i });
        return [typeof await give(0), typeof await give(1), typeof await give(3), typeof await give(11),
                Array.isArray(await give(16)), Object.getPrototypeOf(await give(17)) === Object.prototype,
                Object.is(await give(3), 0)];
    )");
    EXPECT_EQ(types, Json::parse(R"(["object", "boolean", "number", "string", true, true, true])"));
    EXPECT_EQ(call(w, "bad_text"), Json("a\uFFFDb"));
}

TEST_F(Answers, ErrorsComeBackAsTheirText) {
    auto w = open("main", panel_page("/app"));
    for (const std::string text : {"", "plain", "\x01looks like a value", "\x02", "quote \" é 😀 \n", "null", "[1]"})
        EXPECT_EQ(call(w, "refuse", {{"text", text}}), std::unexpected(text)) << text;
    EXPECT_EQ(call(w, "nothing_here"), std::unexpected(std::string("Command nothing_here not allowed by ACL")));
    // A name is judged whole, whatever it holds: a NUL and JSON in it make no other call.
    const std::string smuggled("give\0{\"i\":1}", 12);
    EXPECT_EQ(call(w, smuggled, {{"i", 2}}), std::unexpected("Command " + smuggled + " not allowed by ACL"));
    // A rejection is a string, as before: page code may compare it.
    auto kind = app->eval_json(w,
                               "try { await window.__KEEL__.core.invoke('refuse', { text: 'x' }); return 'resolved'; }"
                               " catch (e) { return typeof e + ':' + e; }");
    EXPECT_EQ(kind, Json("string:x"));
}

TEST_F(Answers, LargeAnswersArriveWhole) {
    auto w = open("main", panel_page("/app"));
    for (std::size_t mib : {1u, 8u}) {
        auto r = app->eval_json(w, "const v = await window.__KEEL__.core.invoke('large', { kind: 'string', n: " +
                                       std::to_string(mib << 20) +
                                       " }); return [v.length, v.slice(0, 2), v.slice(-3), /^éx+😀$/.test(v)];");
        EXPECT_EQ(r, Json::array({(mib << 20) + 3, "éx", "x😀", true})) << mib << " MiB";
    }
    auto list = app->eval_json(w,
                               "const v = await window.__KEEL__.core.invoke('large', { kind: 'list', n: 200000 });"
                               " return [v.length, v[0], v[199999], v.every((x, i) => x === i)];");
    EXPECT_EQ(list, Json::array({200000, 0, 199999, true}));
}

// The access decision is remembered per origin, window and command: a decision made for one of
// them never answers for another, in either order, and a flood of made-up names changes none.
TEST_F(Answers, RememberedAccessDecisionsStayTheTables) {
    const std::string sibling = "https://" + std::string(korva::settings::kSiblingHost) + "/app";
    const std::string refused = "Command only_main not allowed by ACL";
    auto other = open("private-1", panel_page("/app"));
    auto main = open("main", panel_page("/app"));
    auto side = open("korva-battle-1", sibling);
    EXPECT_EQ(call(other, "only_main"), std::unexpected(refused));
    EXPECT_EQ(call(main, "only_main"), Json("only_main"));
    EXPECT_EQ(call(other, "only_main"), std::unexpected(refused));
    EXPECT_EQ(call(main, "panel_only"), Json("panel_only"));
    EXPECT_EQ(call(side, "panel_only"), std::unexpected(std::string("Command panel_only not allowed by ACL")));
    EXPECT_EQ(call(other, "panel_only"), Json("panel_only"));
    // The same window on another origin, and back.
    const auto load = [&](keel::Window& w, const std::string& base) {
        const std::string page = html_page("<p>page</p>");
        (void)w.with_webview([&](WebKitWebView* view) { webkit_web_view_load_html(view, page.c_str(), base.c_str()); });
        return app->wait_next_load(w);
    };
    ASSERT_TRUE(load(main, sibling));
    EXPECT_EQ(call(main, "panel_only"), std::unexpected(std::string("Command panel_only not allowed by ACL")));
    EXPECT_EQ(call(main, "only_main"), std::unexpected(refused));
    ASSERT_TRUE(load(main, panel_page("/app")));
    EXPECT_EQ(call(main, "panel_only"), Json("panel_only"));

    auto flood = app->eval_json(main, R"(
        let refusedAll = true;
        for (let i = 0; i < 3000; i++)
            try { await window.__KEEL__.core.invoke('made_up_' + i, {}); refusedAll = false; } catch (e) {}
        return refusedAll;
    )");
    EXPECT_EQ(flood, Json(true));
    EXPECT_EQ(call(main, "only_main"), Json("only_main"));
    EXPECT_EQ(call(other, "only_main"), std::unexpected(refused));
}

}  // namespace
