// Windows, initialisation scripts, events and threads of keel against real WebKit.
#include "keel_fixture.hpp"

#include "base/glib_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <future>
#include <thread>

#ifndef KEEL_EXIT_PROBE
#error "KEEL_EXIT_PROBE must name the probe program"
#endif

namespace {

using keel::Json;
using namespace keel::testing;
using namespace std::chrono_literals;

// A new fixture object, with its own TestApp, is built for each test, so windows, labels and
// managed state start out empty. ManagedStateKeepsTheFirstValue relies on this when it expects no
// int to be stored yet.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        keel::Context c = test_context({"echo"});
        // Sixteen pixels of four bytes each need 4 * 4 * 4 = 64 bytes. The width of 4 is what
        // WindowsWithoutIconGetTheDefaultIcon later looks for.
        c.default_window_icon = keel::Icon{std::vector<std::uint8_t>(4 * 4 * 4, 200), 4, 4};
        auto a = TestApp::start({.context = std::move(c),
                                 .handler =
                                     [](keel::Invocation& inv) {
                                         // False tells the caller that the command was not taken.
                                         // The echo branch dereferences the JSON arguments, so it
                                         // must be called with JSON and not with raw bytes.
                                         if (inv.command != "echo") return false;
                                         inv.reply.resolve(*inv.args.json());
                                         return true;
                                     },
                                 .setup = {}});
        // A fatal failure in SetUp makes gtest skip the test body, so the bodies may use app
        // without checking it.
        ASSERT_TRUE(a) << a.error();
        app = std::move(*a);
    }
    // Runs f on a worker thread while this (main) thread keeps the loop going.
    template <class F>
    auto on_worker(F f) {
        // The future is polled with a zero timeout between turns of the loop. Calling get()
        // straight away would block the main thread, and a window operation that needs that thread
        // would then wait for it in vain.
        auto fut = std::async(std::launch::async, std::move(f));
        EXPECT_TRUE(app->pump_until([&] { return fut.wait_for(0s) == std::future_status::ready; }, 40s));
        return fut.get();
    }
    std::unique_ptr<TestApp> app;
};

TEST_F(Windows, InitialisationScriptsRunInTheTopFrameBeforePageScripts) {
    // The counter tells one run from several, and !! turns an unset __pageRan into false. The
    // script only records what it finds; the checks are made later from the test.
    const std::string init = R"(
        window.__initRuns = (window.__initRuns || 0) + 1;
        window.__initSawPage = !!window.__pageRan;
        window.__initSawKeel = typeof window.__KEEL__;)";
    // The promise keeps the child's message, so the test can ask for it after it has arrived. The
    // child reports the type of its own __initRuns, which is "undefined" if the script did not run
    // in the frame.
    const std::string page = R"(
        window.__pageRan = true;
        window.__pageSawInit = window.__initRuns;
        window.__child = new Promise(r => addEventListener('message', e => r(e.data)));)";
    const std::string child = "<script>parent.postMessage(typeof window.__initRuns, '*')</script>";
    auto w =
        app->open_html("main", html_page("<iframe srcdoc=\"" + child + "\"></iframe>", page), panel_page("/i"), {init});
    ASSERT_TRUE(w) << w.error();
    // Read in order: the script ran once, the page script had not run before it, window.__KEEL__
    // was already an object, and the page script then saw the count of 1.
    EXPECT_EQ(app->eval_json(
                  *w, "return [window.__initRuns, window.__initSawPage, window.__initSawKeel, window.__pageSawInit];"),
              Json::parse(R"([1,false,"object",1])"));
    EXPECT_EQ(app->eval_json(*w, "return await window.__child;"), Json("undefined"));
}

TEST_F(Windows, ATakenLabelFailsTheBuildUntilItsWindowIsGone) {
    auto first = app->open_html("main", html_page("one"), panel_page("/1"));
    ASSERT_TRUE(first) << first.error();
    auto second = app->app().window_builder("main", keel::WebviewUrl::from_html("two", panel_page("/2"))).build();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a window with the label main already exists");
    EXPECT_FALSE(app->app().window_builder("", keel::WebviewUrl::app("index.html")).build());
    EXPECT_FALSE(app->app().window_builder("x", keel::WebviewUrl::external("not a url")).build());
    ASSERT_TRUE(first->close());
    // Closing takes effect while the loop runs, so the label is free only after pumping. The old
    // handle stays usable and answers with an error, and the same label can then be built again.
    ASSERT_TRUE(app->pump_until([&] { return !app->app().get_window("main"); }));
    EXPECT_EQ(first->show(), std::unexpected(std::string("window main is closed")));
    EXPECT_TRUE(app->open_html("main", html_page("three"), panel_page("/3")));
}

TEST_F(Windows, EventsReachEveryListenerInOrderAndStopAfterUnlisten) {
    // listen gives a promise of the function that ends the listening. That function is kept on the
    // window and true is returned in its place, because a function cannot travel back to the test
    // as JSON.
    const std::string page = R"(
        window.__seen = [];
        window.__ready = window.__KEEL__.event.listen('tick', e => window.__seen.push(e.payload))
            .then(un => { window.__unlisten = un; return true; });)";
    auto a = app->open_html("main", html_page("a", page), panel_page("/a"));
    auto b = app->open_html("private-b", html_page("b", page), panel_page("/b"));
    ASSERT_TRUE(a && b);
    // Both registrations must be complete before the first emit, or an early event could pass
    // before the page listens.
    ASSERT_EQ(app->eval_json(*a, "return await window.__ready;"), Json(true));
    ASSERT_EQ(app->eval_json(*b, "return await window.__ready;"), Json(true));
    auto seen = [&](keel::Window& w) { return app->eval_json(w, "return window.__seen;"); };
    // Running out of time is not reported here: the list comparison after the call fails instead.
    // Stopping at n or more lets surplus events show up in that comparison too.
    auto settle = [&](keel::Window& w, std::size_t n) {
        app->pump_until(
            [&] {
                auto s = seen(w);
                return s && s->size() >= n;
            },
            10s);
    };
    ASSERT_TRUE(app->app().emit("tick", 1));
    ASSERT_TRUE(app->app().emit("tick", Json{{"n", 2}}));
    settle(*a, 2);
    settle(*b, 2);
    EXPECT_EQ(seen(*a), Json::parse(R"([1,{"n":2}])"));
    EXPECT_EQ(seen(*b), Json::parse(R"([1,{"n":2}])"));

    ASSERT_EQ(app->eval_json(*a, "await window.__unlisten(); return true;"), Json(true));
    ASSERT_TRUE(app->app().emit("tick", 3));
    // Sending to a window without a listener still succeeds. The 4 must appear in neither list,
    // which also shows that emit_to does not reach the other window.
    ASSERT_TRUE(app->app().emit_to("main", "tick", 4));  // main no longer listens
    // From a page: reaches the other window's listener.
    ASSERT_EQ(app->eval_json(*a, "await window.__KEEL__.event.emit('tick', 5); return true;"), Json(true));
    settle(*b, 4);
    // settle returns as soon as b holds its four entries 1, {"n":2}, 3 and 5. The extra time lets
    // a stray event arrive and spoil the exact comparisons below.
    app->pump_for(200ms);
    EXPECT_EQ(seen(*a), Json::parse(R"([1,{"n":2}])"));
    EXPECT_EQ(seen(*b), Json::parse(R"([1,{"n":2},3,5])"));

    // Emitting from a worker thread keeps the order of the calls.
    on_worker([&] {
        for (int i = 10; i < 20; ++i) EXPECT_TRUE(app->app().emit("tick", i));
        return 0;
    });
    settle(*b, 14);
    auto all = seen(*b);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 14u);
    // Four entries were there before, so the worker's ten values sit at indexes 4 to 13 and must
    // read 10 to 19.
    for (int i = 0; i < 10; ++i) EXPECT_EQ((*all)[4 + i], Json(10 + i));

    // A serialised payload keeps its member order.
    ASSERT_TRUE(app->app().emit_serialized("tick", R"({"received":4096,"total":16384,"percent":25})"));
    settle(*b, 15);
    // Index 14 is the fifteenth event. Object.keys follows insertion order, so a payload rebuilt
    // with sorted keys would give percent,received,total here.
    EXPECT_EQ(app->eval_json(*b, "return Object.keys(window.__seen[14]).join(',');"), Json("received,total,percent"));
    EXPECT_EQ(app->app().emit_serialized("tick", "{not json"),
              std::unexpected(std::string("event payload is not JSON")));

    EXPECT_FALSE(app->app().emit("bad name", 1));
    EXPECT_FALSE(app->app().emit("", 1));
    EXPECT_EQ(app->app().emit_to("nobody", "tick", 1), std::unexpected(std::string("no window labelled nobody")));
}

TEST_F(Windows, OperationsFromAWorkerThreadWorkAndFailCleanlyOnceClosed) {
    auto w = app->open_html("main", html_page("w"), panel_page("/w"));
    ASSERT_TRUE(w) << w.error();
    std::thread::id main_id = std::this_thread::get_id();
    // Failures are gathered as text and returned, because gtest's ASSERT macros need a function
    // that returns void. Comparing with an empty list then shows all of them at once.
    auto results = on_worker([&] {
        std::vector<std::string> errors;
        auto note = [&](const keel::Status& s, const char* what) {
            if (!s) errors.push_back(std::string(what) + ": " + s.error());
        };
        note(w->set_size({500, 400}), "set_size");
        note(w->set_decorations(false), "decorations off");
        note(w->center(), "center");
        note(w->show(), "show");
        note(w->focus(), "focus");
        note(w->set_title("worker title"), "title");
        std::thread::id ran_on;
        // ran_on is read as soon as the call returns, so with_webview has to wait for its
        // callback. If it did not, the default thread id would differ from main_id and be
        // reported.
        note(w->with_webview([&](WebKitWebView*) { ran_on = std::this_thread::get_id(); }), "with_webview");
        if (ran_on != main_id) errors.push_back("with_webview ran off the main thread");
        auto url = w->url();
        if (!url || *url != panel_page("/w")) errors.push_back("url: " + (url ? *url : url.error()));
        auto dec = w->is_decorated();
        if (!dec || *dec) errors.push_back("still decorated");
        note(w->maximize(), "maximize");
        return errors;
    });
    EXPECT_EQ(results, std::vector<std::string>{});
    EXPECT_EQ(w->title(), std::string("worker title"));
    // Success of maximize only means that the request was taken; the state follows later. An error
    // counts as "not yet": value_or(false) here, and value_or(true) under the negation when
    // waiting for the state to end.
    EXPECT_TRUE(app->pump_until([&] { return w->is_maximized().value_or(false); }, 10s));
    EXPECT_TRUE(on_worker([&] { return w->unmaximize(); }));
    EXPECT_TRUE(app->pump_until([&] { return !w->is_maximized().value_or(true); }, 10s));
    EXPECT_TRUE(on_worker([&] { return w->set_fullscreen(true); }));
    EXPECT_TRUE(app->pump_until([&] { return w->is_fullscreen().value_or(false); }, 10s));
    EXPECT_TRUE(on_worker([&] { return w->set_fullscreen(false); }));
    EXPECT_TRUE(app->pump_until([&] { return !w->is_fullscreen().value_or(true); }, 10s));

    // Navigate and clear from a worker: the page goes to the embedded asset.
    EXPECT_TRUE(on_worker([&] { return w->clear_all_browsing_data(); }));
    EXPECT_TRUE(on_worker([&] { return w->navigate("keel://localhost/index.html"); }));
    EXPECT_TRUE(app->wait_next_load(*w));
    EXPECT_EQ(w->url(), std::string("keel://localhost/index.html"));
    EXPECT_FALSE(on_worker([&] { return w->navigate("no url"); }));

    // Closed: every operation answers an error at once, from any thread.
    std::vector<keel::WindowEventKind> events;
    // The listener goes in before the close, so it sees the whole sequence. Pumping until the
    // window is dead comes before the list is read, and the exact comparison also rules out
    // repeated events.
    ASSERT_TRUE(w->on_window_event([&](const keel::WindowEvent& e) { events.push_back(e.kind); }));
    ASSERT_TRUE(on_worker([&] { return w->close(); }));
    ASSERT_TRUE(app->pump_until([&] { return !w->is_alive(); }));
    EXPECT_EQ(events, (std::vector{keel::WindowEventKind::CloseRequested, keel::WindowEventKind::Destroyed}));
    auto after = on_worker([&] {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> out{w->show().error(), w->url().error(), w->clear_all_browsing_data().error()};
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        return out;
    });
    EXPECT_EQ(after, std::vector<std::string>(3, "window main is closed"));
}

TEST_F(Windows, OperationsFailPromptlyOnceTheLoopHasEnded) {
    auto w = app->open_html("main", html_page("w"), panel_page("/w"));
    ASSERT_TRUE(w) << w.error();
    app->application().shutdown();
    auto t0 = std::chrono::steady_clock::now();
    // on_worker is not used because the loop it would pump has ended. The plain get() blocks the
    // main thread, so set_size must return without being served by it.
    auto r = std::async(std::launch::async, [&] { return w->set_size({300, 300}); }).get();
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(Windows, WindowsWithoutIconGetTheDefaultIcon) {
    auto w = app->open_html("main", html_page("i"), panel_page("/i"));
    ASSERT_TRUE(w) << w.error();
    int width = 0;
    ASSERT_TRUE(w->with_webview([&](WebKitWebView* view) {
        // The icon belongs to the top-level GTK window, not to the web view, hence the climb to
        // it. A missing icon leaves width at 0 and fails the check.
        GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
        width = icon ? gdk_pixbuf_get_width(icon) : 0;
    }));
    EXPECT_EQ(width, 4);
}

TEST_F(Windows, ManagedStateKeepsTheFirstValue) {
    keel::App a = app->app();
    EXPECT_EQ(a.try_state<int>(), nullptr);
    // Values are kept by type: a second int is refused and the 1 stays, while a std::string finds
    // its own free place.
    EXPECT_TRUE(a.manage<int>(1));
    EXPECT_FALSE(a.manage<int>(2));
    EXPECT_EQ(a.state<int>(), 1);
    EXPECT_TRUE(a.manage<std::string>("s"));
    EXPECT_EQ(a.state<std::string>(), "s");
}

// status is the exit code, or -1 if the probe did not start or was ended by a signal. err holds
// its error output and is added to failure messages.
struct ProbeRun {
    int status;
    std::string err;
};

// Exit behaviour is tried in a separate program because it would otherwise end the test runner.
// The call blocks until the probe ends, drops its standard output and collects its error output.
// argv ends in a null pointer, as g_spawn_sync requires.
ProbeRun run_probe(const char* mode) {
    const char* argv[] = {KEEL_EXIT_PROBE, mode, nullptr};
    base::GCharPtr err;
    gint status = 0;
    const bool ok = g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                                 nullptr, nullptr, base::out(err), &status, nullptr);
    return ProbeRun{ok && WIFEXITED(status) ? WEXITSTATUS(status) : -1, err ? err.get() : ""};
}

TEST(Exit, FromAWorkerEndsTheProcessWithThatStatus) {
    ProbeRun r = run_probe("worker-exit-3");
    EXPECT_EQ(r.status, 3) << r.err;
}

TEST(Exit, AFailingSetupHookStopsTheProgram) {
    // The hook's own message, "no luck", must reach the error output behind the fixed prefix, with
    // status 1 as the sign of failure.
    ProbeRun r = run_probe("setup-fails");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to setup app: no luck"), std::string::npos) << r.err;
}

TEST(Exit, ClosingTheLastWindowEndsTheLoop) {
    ProbeRun r = run_probe("close-last-window");
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
