// Page calls through keel's IPC with the generated context: which windows and origins get through,
// and what the identity queries answer.
#include "context/build_generated_context.hpp"
#include "keel_fixture.hpp"
#include "korva/build_settings.hpp"

#include <gtest/gtest.h>

namespace {

using keel::Json;
using namespace keel::testing;
namespace settings = korva::settings;

// Stands in for the shell's dispatcher: answers the names it knows, like the real one it does
// not take the wemi_ names.
bool handle(keel::Invocation& inv) {
    // This test must come before the resolve, which would answer any name. Giving false leaves the
    // command unanswered, and the page then sees "not found" instead of a reply.
    if (inv.command.starts_with("wemi_")) return false;
    inv.reply.resolve(Json{{"handled", inv.command}});
    return true;
}

class ContextApp : public ::testing::Test {
protected:
    // Each test starts its own application. A failed ASSERT here keeps the test body from running
    // with a null app.
    void SetUp() override {
        auto ctx = korva::context::build_generated_context(korva::context::embedded_assets());
        ASSERT_TRUE(ctx) << ctx.error();
        auto a = TestApp::start({.context = std::move(*ctx), .handler = handle, .setup = {}});
        ASSERT_TRUE(a) << a.error();
        app = std::move(*a);
    }
    // Dumping the name as JSON makes it a quoted script literal, so names with a colon or a bar
    // pass unchanged. A rejected call comes back as the unexpected text that refused() is compared
    // with.
    std::expected<Json, std::string> call(keel::Window& w, const std::string& cmd) {
        return app->eval_json(w, "return await window.__KEEL__.core.invoke(" + Json(cmd).dump() + ", {});");
    }
    static std::expected<Json, std::string> refused(const std::string& key) {
        return std::unexpected("Command " + key + " not allowed by ACL");
    }
    static std::expected<Json, std::string> handled(const std::string& key) { return Json{{"handled", key}}; }
    std::unique_ptr<TestApp> app;
};

// The expected values show who answered: handle would echo the name, so "1.0.0" for
// plugin:app|version cannot have come from it.
TEST_F(ContextApp, MainOnThePanelPage) {
    auto w = app->open_html("main", html_page("<p>panel</p>"), std::string(settings::kPanelUrl));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(call(*w, "korva_window_ctl"), handled("korva_window_ctl"));
    EXPECT_EQ(call(*w, "tts_available"), handled("tts_available"));
    EXPECT_EQ(call(*w, "plugin:app|version"), Json("1.0.0"));
    EXPECT_EQ(call(*w, "plugin:app|name"), Json("Korva-tile-toggle"));
    EXPECT_EQ(call(*w, "plugin:app|keel_version"), Json(std::string(keel::kKeelVersion)));
    // "Not found" differs from "not allowed by ACL": the call passed the access check, but handle
    // did not take it.
    EXPECT_EQ(call(*w, "wemi_devtools"), std::unexpected(std::string("Command wemi_devtools not found")));
    // None of these names starts with wemi_, so handle would have answered any that reached it;
    // the refusal shows they were stopped earlier.
    for (const char* key :
         {"plugin:window|set_size", "plugin:window|close", "plugin:webview|create_webview_window", "korva_tile_toggle"})
        EXPECT_EQ(call(*w, key), refused(key)) << key;
}

TEST_F(ContextApp, WindowsAndOriginsOutsideTheTableAreRefused) {
    struct Case {
        std::string label;
        std::string url;
        bool admitted;
    };
    const std::string domain(settings::kMakerDomain);
    // Label and origin both count. On the same panel address korva-battle-1 is admitted and
    // korva-game is not. For main, a subdomain of the maker's domain passes while the bare domain
    // fails, and the panel host fails over plain http or on port 8443.
    const Case cases[] = {
        {"korva-game", std::string(settings::kPanelUrl), false},
        {"korva-battle-1", std::string(settings::kPanelUrl), true},
        {"private-x", "https://" + std::string(settings::kSiblingHost) + "/p", true},
        {"main", "https://deep.er." + domain + "/", true},
        {"main", "https://" + domain + "/", false},
        {"main", "http://" + std::string(settings::kPanelHost) + "/", false},
        {"main", "https://" + std::string(settings::kPanelHost) + ":8443/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + " " + c.url);
        auto w = app->open_html(c.label, html_page("<p>page</p>"), c.url);
        ASSERT_TRUE(w) << w.error();
        // One command is answered by handle and the other is not, so the decision is checked for
        // both kinds.
        for (const char* key : {"korva_app_ready", "plugin:app|version"}) {
            auto r = call(*w, key);
            if (c.admitted) {
                // The streamed text is evaluated only when the expectation fails, so error() is
                // not read from a result that holds a value.
                EXPECT_TRUE(r.has_value()) << key << ": " << r.error();
            } else {
                EXPECT_EQ(r, refused(key)) << key;
            }
        }
        // Four cases reuse the label "main", so the old window must be gone before the next opens.
        // Closing is not enough; the loop is pumped until the lookup finds nothing.
        EXPECT_TRUE(w->close());
        ASSERT_TRUE(app->pump_until([&] { return !app->app().get_window(c.label); }));
    }
}

TEST_F(ContextApp, ThePlaceholderPageIsLocal) {
    keel::WindowOptions options;
    options.label = "main";
    options.url = keel::WebviewUrl::app("index.html");
    options.focused = false;  // the display's focus belongs to the tests that hold it
    auto w = app->open(std::move(options));
    ASSERT_TRUE(w) << w.error();
    // The last element is false when the page's address is not an http or https one. The call
    // below then shows that main may use commands from such a page too.
    EXPECT_EQ(app->eval_json(*w,
                             "return [document.doctype.name, document.body.textContent.trim(), "
                             "document.scripts.length, location.href.startsWith('http')];"),
              Json::parse(R"(["html", "", 0, false])"));
    EXPECT_EQ(call(*w, "korva_app_ready"), handled("korva_app_ready"));
}

}  // namespace
