// What keel trusts of a page, tried by hostile and unlucky pages: events reach only the document
// that listened, frames keep their IPC for as long as their document lives, both channels read a
// call alike, a dead content process is recovered, and a remote page cannot become a local one.
#include "keel_fixture.hpp"

#include "korva/build_settings.hpp"

#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

namespace {

using keel::Json;
using namespace keel::testing;

bool handle(keel::Invocation& inv) {
    if (inv.command == "echo") {
        inv.reply.resolve(*inv.args.json());
        return true;
    }
    if (inv.command == "where") {
        inv.reply.resolve(Json{{"origin", inv.origin}, {"top", inv.top_frame}});
        return true;
    }
    return false;
}

class Trust : public ::testing::Test {
protected:
    void SetUp() override {
        auto a = TestApp::start({.context = test_context({"echo", "where"}), .handler = handle, .setup = {}});
        ASSERT_TRUE(a) << a.error();
        app = std::move(*a);
    }
    std::unique_ptr<TestApp> app;
};

// A same-origin frame the page adds, whose script runs `script` once loaded.
std::string add_frame(std::string_view script) {
    return "await new Promise(r => { const f = document.createElement('iframe');"
           " f.srcdoc = '<script>' + " +
           Json(std::string(script)).dump() +
           " + '<\\/script>';"
           " f.onload = r; document.body.appendChild(f); });";
}

// Waits in the page until cond() holds (or about 3 s passed), then a little longer so that a
// delivery too many would show, and gives value().
std::string settle(std::string_view cond, std::string_view value) {
    return "for (let i = 0; i < 300 && !(" + std::string(cond) +
           "); i++) await new Promise(r => setTimeout(r, 10));"
           " await new Promise(r => setTimeout(r, 250)); return " +
           std::string(value) + ";";
}

TEST_F(Trust, EachListeningDocumentGetsEachEventOnce) {
    auto w = app->open_html("main", html_page("<p>top</p>"), panel_page("/events"));
    ASSERT_TRUE(w) << w.error();
    // Top frame and frame both listen; each gets handler id 1 from its own page script.
    ASSERT_EQ(
        app->eval_json(*w,
                       "window.__n = 0;"
                       "await window.__KEEL__.event.listen('ping', e => { window.__n++; window.__p = e.payload; });" +
                           add_frame("window.__n = 0; window.__KEEL__.event.listen('ping', () => { window.__n++; })"
                                     ".then(u => { window.__un = u; });") +
                           settle("frames[0].__un", "1")),
        Json(1));
    ASSERT_TRUE(app->app().emit("ping", Json{{"k", 1}}));
    EXPECT_EQ(
        app->eval_json(*w, settle("window.__n >= 1 && frames[0].__n >= 1", "[window.__n, frames[0].__n, window.__p]")),
        Json::parse(R"([1, 1, {"k": 1}])"));

    // The frame's unlisten removes its own listener only.
    ASSERT_TRUE(app->eval_json(*w, "await frames[0].__un(); return 1;"));
    ASSERT_TRUE(app->app().emit("ping", Json(2)));
    EXPECT_EQ(app->eval_json(*w, settle("window.__n >= 2", "[window.__n, frames[0].__n]")), Json::parse("[2, 1]"));

    // document.open() keeps the document (and erases its DOM listeners): events still arrive.
    ASSERT_TRUE(app->eval_json(*w, "document.open(); document.write('<p>rewritten</p>'); document.close(); return 1;"));
    ASSERT_TRUE(app->app().emit("ping", Json(3)));
    EXPECT_EQ(app->eval_json(*w, settle("window.__n >= 3", "[window.__n, window.__p, document.body.textContent]")),
              Json::parse(R"([3, 3, "rewritten"])"));
}

TEST_F(Trust, EventsNeverReachTheNextDocumentOfTheFrame) {
    // The next page is of the same site but refused (another port): each of its listens is
    // refused, and whatever it catches meanwhile is counted. The panel listens as often, so that
    // every handler number the foreign page holds is also one of the panel's.
    const std::string foreign_url = "https://" + std::string(korva::settings::kPanelHost) + ":8443/page";
    const std::string foreign = html_page("<p>foreign</p>", R"(
        window.__got = 0;
        const all = [];
        for (let i = 0; i < 40; i++) all.push(window.__KEEL__.event.listen('tick', () => { window.__got++; }).then(() => 'admitted', String));
        window.__refused = Promise.all(all).then(r => r.every(x => x === r[0]) ? r[0] : 'mixed');)");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto w = app->open_html("main", html_page("<p>panel</p>"), panel_page("/events"));
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(app->eval_json(*w,
                                   "window.__n = 0; for (let i = 0; i < 40; i++)"
                                   " await window.__KEEL__.event.listen('tick', () => { window.__n++; }); return 1;"));
        ASSERT_TRUE(w->with_webview(
            [&](WebKitWebView* view) { webkit_web_view_load_html(view, foreign.c_str(), foreign_url.c_str()); }));
        // Events keep coming from another thread while the frame changes document, and after.
        std::atomic<bool> stop{false};
        std::thread emitter([&, a = app->app()] {
            while (!stop.load()) {
                (void)a.emit("tick", Json{{"payload", std::string(200, 'p')}});
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        bool loaded = false;
        for (int i = 0; i < 3000 && !loaded; ++i) {
            app->pump_for(std::chrono::milliseconds(1));
            loaded = w->url() == foreign_url &&
                     app->eval_json(*w, "return location.port;", std::chrono::milliseconds(500)) == Json("8443");
        }
        app->pump_for(std::chrono::milliseconds(300));
        stop.store(true);
        emitter.join();
        ASSERT_TRUE(loaded);
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(app->app().emit("tick", Json(i)));
        EXPECT_EQ(app->eval_json(*w, settle("false", "[window.__got, await window.__refused]")),
                  Json::parse(R"([0, "Command plugin:event|listen not allowed by ACL"])"));
        ASSERT_TRUE(w->close());
        app->pump_until([&] { return !w->is_alive(); });
    }
}

TEST_F(Trust, FrameKeepsItsIpcAfterThePageMadeThousandsOfFrames) {
    auto w = app->open_html("main", html_page("<p>top</p>"), panel_page("/frames"));
    ASSERT_TRUE(w) << w.error();
    ASSERT_EQ(app->eval_json(*w, add_frame("window.call = a => window.__KEEL__.core.invoke('echo', a);") + "return 1;"),
              Json(1));
    // 1,100 further frames, 100 at a time, each gone again before the next batch.
    auto made = app->eval_json(*w, R"(
        let made = 0;
        for (let b = 0; b < 11; b++) {
            const batch = [];
            for (let i = 0; i < 100; i++) {
                const f = document.createElement('iframe');
                f.srcdoc = '<p>x</p>';
                batch.push(new Promise(r => { f.onload = r; }));
                document.body.appendChild(f);
                made++;
            }
            await Promise.all(batch);
            document.querySelectorAll('iframe:not(:first-of-type)').forEach(f => f.remove());
        }
        return made;)",
                               std::chrono::seconds(90));
    ASSERT_EQ(made, Json(1100));
    EXPECT_EQ(app->eval_json(*w, "return await frames[0].call({ kept: true });"), Json({{"kept", true}}));
    EXPECT_EQ(app->eval_json(*w, "return await window.__KEEL__.core.invoke('echo', { top: 1 });"), Json({{"top", 1}}));
}

TEST_F(Trust, CallsSayWhichDocumentMadeThemOnBothChannels) {
    auto w = app->open_html("main", html_page("<p>top</p>"), panel_page("/who"));
    ASSERT_TRUE(w) << w.error();
    const std::string long_arg = "{ pad: 'x'.repeat(40000) }";
    const Json top = Json({{"origin", panel_origin()}, {"top", true}});
    const Json frame = Json({{"origin", panel_origin()}, {"top", false}});
    EXPECT_EQ(app->eval_json(*w, "return await window.__KEEL__.core.invoke('where', {});"), top);
    EXPECT_EQ(app->eval_json(*w, "return await window.__KEEL__.core.invoke('where', " + long_arg + ");"), top);
    ASSERT_TRUE(
        app->eval_json(*w, add_frame("window.call = a => window.__KEEL__.core.invoke('where', a);") + "return 1;"));
    EXPECT_EQ(app->eval_json(*w, "return await frames[0].call({});"), frame);
    EXPECT_EQ(app->eval_json(*w, "return await frames[0].call(" + long_arg + ");"), frame);
    EXPECT_EQ(app->eval_json(*w, "return await frames[0].call(new Uint8Array(8));"), frame);
}

TEST_F(Trust, BodyIsReadUpToItsLimitAndNoFurther) {
    auto w = app->open_html("main", html_page("<p>top</p>"), panel_page("/big"));
    ASSERT_TRUE(w) << w.error();
    // At the limit a body is read whole (the handler sees it); one byte more is refused.
    EXPECT_EQ(
        app->eval_json(*w, "return (await window.__KEEL__.core.invoke('where', new Uint8Array(256 * 1048576))).top;",
                       std::chrono::seconds(60)),
        Json(true));
    EXPECT_EQ(
        app->eval_json(*w, "return await window.__KEEL__.core.invoke('where', new Uint8Array(256 * 1048576 + 1));",
                       std::chrono::seconds(60)),
        std::unexpected(std::string("IPC request body too large")));
}

TEST_F(Trust, LoneSurrogatesReadAsReplacementCharactersOnBothChannels) {
    auto w = app->open_html("main", html_page("<p>top</p>"), panel_page("/text"));
    ASSERT_TRUE(w) << w.error();
    // Short calls travel as messages, long ones (> 1,024 units) beside the JSON text.
    auto r = app->eval_json(*w, R"(
        const echo = a => window.__KEEL__.core.invoke('echo', a);
        const long = 'x'.repeat(2000);
        const viaShort = async s => (await echo({ s })).s;
        const viaLong = async s => { const v = (await echo({ s: s + long })).s; return v.endsWith(long) ? v.slice(0, -2000) : 'cut'; };
        const out = [];
        for (const s of ['a\ud800b', '\udc00', 'z\ud83d', '\ud83d\ude00', '\\ud800', '\ud800\ud800\ude00'])
            out.push(await viaShort(s).catch(String), await viaLong(s).catch(String));
        out.push(await echo({ ['k\udbff']: 1 }).then(v => Object.keys(v)[0], String));
        return out;)");
    EXPECT_EQ(r, Json::parse(R"([
        "a\ufffdb", "a\ufffdb", "\ufffd", "\ufffd", "z\ufffd", "z\ufffd", "\ud83d\ude00", "\ud83d\ude00",
        "\\ud800", "\\ud800", "\ufffd\ud800\ude00", "\ufffd\ud800\ude00", "k\ufffd"])"));
}

TEST_F(Trust, WindowSurvivesItsContentProcessAFewTimes) {
    keel::WindowOptions o;
    o.label = "main";
    o.url = keel::WebviewUrl::from_html(html_page("<p>first</p>"), panel_page("/first"));
    o.recovery_url = keel::WebviewUrl::from_html(html_page("<p>start</p>"), panel_page("/start"));
    o.inner_size = {640, 480};
    o.focused = false;
    auto w = app->open(o);
    ASSERT_TRUE(w) << w.error();
    auto end_process = [&] {
        return w->with_webview([](WebKitWebView* view) { webkit_web_view_terminate_web_process(view); });
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(end_process());
        ASSERT_TRUE(app->wait_next_load(*w)) << "the window was not reloaded";
        EXPECT_EQ(w->url(), panel_page("/start"));
        EXPECT_EQ(app->eval_json(
                      *w, "return [document.body.textContent, await window.__KEEL__.core.invoke('echo', { i: 1 })];"),
                  Json::parse(R"(["start", {"i": 1}])"));
    }
    // A fourth end within the minute: the window stays on an error page that is admitted nowhere.
    ASSERT_TRUE(end_process());
    ASSERT_TRUE(app->wait_next_load(*w));
    EXPECT_EQ(w->url(), "about:blank");
    EXPECT_EQ(app->eval_json(*w, "return await window.__KEEL__.core.invoke('echo', {});"),
              std::unexpected(std::string("Command echo not allowed by ACL")));
}

TEST_F(Trust, WindowWithoutRecoveryAddressReloadsItsFirstAddress) {
    auto w = app->open_html("main", html_page("<p>same</p>"), panel_page("/same"));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(app->eval_json(*w, "history.pushState(null, '', '/same/moved'); return 1;"));
    ASSERT_TRUE(w->with_webview([](WebKitWebView* view) { webkit_web_view_terminate_web_process(view); }));
    ASSERT_TRUE(app->wait_next_load(*w)) << "the window was not reloaded";
    EXPECT_EQ(app->eval_json(*w, "return await window.__KEEL__.core.invoke('where', {});"),
              Json({{"origin", panel_origin()}, {"top", true}}));
}

TEST_F(Trust, RemotePageCannotNavigateToTheLocalPages) {
    auto w = app->open_html("main", html_page("<p>remote</p>"), panel_page("/remote"));
    ASSERT_TRUE(w) << w.error();
    for (const char* how : {"location.href = 'keel://localhost/index.html';", "location.assign('keel://localhost/');",
                            "window.open('keel://localhost/index.html', '_self');"}) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(app->eval_json(*w, std::string(how) + " return 1;"));
        app->pump_for(std::chrono::milliseconds(800));
        EXPECT_EQ(w->url(), panel_page("/remote"));
        EXPECT_EQ(app->eval_json(*w, "return [location.href, document.body.textContent];"),
                  Json::array({panel_page("/remote"), "remote"}));
    }
    // The application's own local page still opens its local pages.
    keel::WindowOptions o;
    o.label = "private-local";
    o.url = keel::WebviewUrl::app("index.html");
    o.focused = false;
    auto local = app->open(o);
    ASSERT_TRUE(local) << local.error();
    ASSERT_TRUE(app->eval_json(*local, "location.href = 'keel://localhost/index.html?again'; return 1;"));
    ASSERT_TRUE(app->wait_next_load(*local));
    EXPECT_EQ(local->url(), "keel://localhost/index.html?again");
    EXPECT_EQ(app->eval_json(*local, "return await window.__KEEL__.core.invoke('where', {});"),
              Json({{"origin", "keel://localhost"}, {"top", true}}));
}

TEST_F(Trust, AddressErrorsNameThePartNotTheAddress) {
    // An address may carry a ticket: what failed is named, the address is not repeated.
    const std::string bad = "https://" + std::string(korva::settings::kPanelHost) + ":99999/?ticket=t-secret";
    auto built = app->app().window_builder("main", keel::WebviewUrl::external(bad)).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "invalid URL: port out of range");
    auto w = app->open_html("main", html_page("<p>x</p>"), panel_page("/nav"));
    ASSERT_TRUE(w) << w.error();
    auto moved = w->navigate(bad);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().find("t-secret"), std::string::npos) << moved.error();
}

}  // namespace
