// The scope guard of the injected script in a real web view: the target rule, the bounce
// counter in session storage (with a clock the test sets through the page address), and the
// address counter when session storage fails. Navigations the guard starts are recorded and
// stopped, so the pages need no network.
#include "bridge_fixture.hpp"

namespace {

using namespace shell_entry_test;
using keel::Json;

// Date.now() reads "now=<ms>" from the page address's query when it is there: the bounce window
// is then in the test's hands. Runs before the shell's script.
const std::string kTestClock = R"(
  Date.now = (function (real) {
    return function () { var m = /[?&]now=(\d+)/.exec(location.search); return m ? Number(m[1]) : real(); };
  })(Date.now);)";
const std::string kStorageThrows = R"(
  Storage.prototype.getItem = function () { throw new Error('storage off'); };
  Storage.prototype.setItem = function () { throw new Error('storage off'); };)";
const std::string kStorageHoldsGarbage = "sessionStorage.setItem('korva.scope.bounce', '{not json');";

using ScopeGuardTest = BridgeFixture;

TEST_F(ScopeGuardTest, TargetRuleSendsLauncherArrivalsBackToThePanel) {
    keel::Window& w = open();
    const std::string P = kOrigin;
    const std::string S = kPanel;
    struct Case {
        std::string start, current, referrer, target;
    } cases[] = {
        {S, P + "/", "", S},
        {S, P, "", S},
        {S, P + "/index.html", "", S},
        {S, P + "/index.htm", "", S},
        {S, P + "/home", "", S},
        {S, P + "/home/", "", ""},
        {S, P + "/INDEX.html", "", ""},
        {S, P + "/app/tile-toggle", "", ""},
        {S, P + "/app/tile-toggle/settings", "", ""},
        {S, P + "/app/tile-toggle-x", "", ""},
        {S, P + "/?auth=1&next=/x", "", ""},
        {S, P + "/?signin", "", ""},
        {S, P + "/?ticket=", "", ""},
        {S, P + "/?korva_sso=1", "", ""},
        {S, P + "/?x=1", "", S},
        {S, "https://elsewhere.example/", "", ""},
        {S, "http://" + kHost + "/", "", ""},
        {S, P + ":8443/", "", ""},
        {S, P + "/app/other", P + "/", S},
        {S, P + "/app/other", P + "/home", S},
        {S, P + "/app/other", P + "/app/tile-toggle", ""},
        {S, P + "/app/other", "https://elsewhere.example/", ""},
        {S, P + "/app/other", "not a url", ""},
        {S, P + "/app/other?share=1", P + "/", ""},
        {P + "/settings", P + "/", "", ""},
        {P + "/app/", P + "/", "", ""},
        {P + "/app/browser", P + "/", "", ""},
        {P + "/app/browser/x", P + "/", "", ""},
        {"not a url", P + "/", "", ""},
        {S, "not a url", "", ""},
        {"HTTPS://" + kHost + "/app/tile-toggle", P + "/", "", P + "/app/tile-toggle"},  // normalised
        {"about:blank", "about:blank", "", ""},
    };
    Json table = Json::array();
    for (const auto& c : cases) table.push_back({c.start, c.current, c.referrer});
    auto got = js(w, "return " + table.dump() + ".map(c => window.__kvScopeTarget(c[0], c[1], c[2]));");
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ((*got)[i], cases[i].target)
            << cases[i].start << " | " << cases[i].current << " | " << cases[i].referrer;
    }
}

TEST_F(ScopeGuardTest, ThreeBouncesPerFifteenSecondsFromTheLatestBounce) {
    keel::Window& w = open({kTestClock});
    ViewWatch watch(*app_, w);
    auto arrive = [&](int now) { ASSERT_TRUE(watch.load_html(kPage, kOrigin + "/?now=" + std::to_string(now))); };
    auto record = [&] {
        return js(w, "return JSON.parse(sessionStorage.getItem('korva.scope.bounce'));").value_or(nullptr);
    };

    for (int i = 1; i <= 3; ++i) {
        arrive(1000 * i);
        ASSERT_TRUE(watch.wait_for_stopped(i)) << "arrival " << i;
        EXPECT_EQ(watch.stopped().back(), kPanel);
        EXPECT_EQ(record(), (Json{{"n", i}, {"t", 1000 * i}}));
    }
    EXPECT_EQ(js(w, "return sessionStorage.getItem('korva.scope.bounce');").value_or(""), R"({"n":3,"t":3000})");

    // The fourth arrival stays, and so does one just inside the window of the third bounce.
    for (int now : {4000, 17999}) {
        arrive(now);
        settle();
        EXPECT_EQ(watch.stopped().size(), 3u) << now;
        EXPECT_EQ(record(), (Json{{"n", 3}, {"t", 3000}}));
    }
    // 15000 ms after the latest bounce the count starts anew.
    arrive(18000);
    ASSERT_TRUE(watch.wait_for_stopped(4));
    EXPECT_EQ(record(), (Json{{"n", 1}, {"t", 18000}}));

    // A stored time in the future counts as recent.
    ASSERT_TRUE(js(w, "sessionStorage.setItem('korva.scope.bounce', JSON.stringify({n: 3, t: 99999999})); return 1;"));
    arrive(19000);
    settle();
    EXPECT_EQ(watch.stopped().size(), 4u);
}

TEST_F(ScopeGuardTest, LeavesKeepKeysOtherPathsAndOtherHostsAlone) {
    keel::Window& w = open({kTestClock});
    ViewWatch watch(*app_, w);
    for (const std::string& url :
         {kOrigin + "/?auth=1", kOrigin + "/?next=%2Fapp", kOrigin + "/app/tile-toggle/settings",
          kOrigin + "/app/other", kOrigin + "/home/", std::string("https://elsewhere.example/")}) {
        ASSERT_TRUE(watch.load_html(kPage, url)) << url;
    }
    settle();
    EXPECT_TRUE(watch.stopped().empty()) << watch.stopped().front();
}

TEST_F(ScopeGuardTest, NeverMovesAWindowWhoseStartIsNoPanel) {
    keel::Window& w = open({}, kOrigin + "/settings", kOrigin + "/settings");
    ViewWatch watch(*app_, w);
    ASSERT_TRUE(watch.load_html(kPage, kOrigin + "/"));
    settle();
    EXPECT_TRUE(watch.stopped().empty());
}

TEST_F(ScopeGuardTest, CountsInTheAddressWhenSessionStorageFails) {
    keel::Window& w = open({kStorageThrows});
    ViewWatch watch(*app_, w);
    ASSERT_TRUE(watch.load_html(kPage, kOrigin + "/"));
    ASSERT_TRUE(watch.wait_for_stopped(1));
    EXPECT_EQ(watch.stopped()[0], kPanel + "&kvb=1");
    ASSERT_TRUE(watch.load_html(kPage, kOrigin + "/?kvb=1"));
    ASSERT_TRUE(watch.wait_for_stopped(2));
    EXPECT_EQ(watch.stopped()[1], kPanel + "&kvb=2");
    for (const std::string& url :
         {kOrigin + "/?kvb=2", kOrigin + "/index.html?x=1&kvb=7", kOrigin + "/?kvb=99999999999"}) {
        ASSERT_TRUE(watch.load_html(kPage, url));
    }
    settle();
    EXPECT_EQ(watch.stopped().size(), 2u);

    // An earlier kvb of the target is replaced, not repeated.
    keel::Window& w2 = open({kStorageThrows}, kPanel + "&kvb=9");
    ViewWatch watch2(*app_, w2);
    ASSERT_TRUE(watch2.load_html(kPage, kOrigin + "/home"));
    ASSERT_TRUE(watch2.wait_for_stopped(1));
    EXPECT_EQ(watch2.stopped()[0], kPanel + "&kvb=1");

    // A stored counter that is not JSON takes the same road.
    keel::Window& w3 = open({kStorageHoldsGarbage});
    ViewWatch watch3(*app_, w3);
    ASSERT_TRUE(watch3.load_html(kPage, kOrigin + "/"));
    ASSERT_TRUE(watch3.wait_for_stopped(1));
    EXPECT_EQ(watch3.stopped()[0], kPanel + "&kvb=1");
}

TEST_F(ScopeGuardTest, RunsOnceWhenTheScriptRunsTwiceInOneDocument) {
    keel::Window& w = open({kTestClock}, kPanel, kPanel, 2);
    ViewWatch watch(*app_, w);
    ASSERT_TRUE(watch.load_html(kPage, kOrigin + "/?now=5000"));
    ASSERT_TRUE(watch.wait_for_stopped(1));
    settle();
    EXPECT_EQ(watch.stopped().size(), 1u);
    EXPECT_EQ(js(w, "return sessionStorage.getItem('korva.scope.bounce');").value_or(""), R"({"n":1,"t":5000})");
}

TEST_F(ScopeGuardTest, AFrameNeverNavigatesButHasTheTargetFunction) {
    keel::Window& w = open();
    ViewWatch watch(*app_, w);
    // The top frame arrives on the launcher page and is sent back (stopped here, so it stays).
    ASSERT_TRUE(watch.load_html(kPage, kOrigin + "/"));
    ASSERT_TRUE(watch.wait_for_stopped(1));
    // A frame written by the page takes the page's address (document.open), so it too sits on
    // the launcher page; the script running there must still leave it alone.
    const std::string script = korva::shell::main_window_init_script(kPanel, "en");
    auto made = js(w,
                   "const f = document.createElement('iframe');"
                   "document.documentElement.appendChild(f);"  // the stopped bounce ended the parse early
                   "const d = f.contentDocument; d.open();"
                   "d.write('<script>' + " +
                       Json(script).dump() +
                       " + '</scr' + 'ipt>'); d.close();"
                       "return f.contentWindow.location.href;");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, kOrigin + "/");
    settle();
    auto frame = js(w,
                    "const f = document.querySelector('iframe').contentWindow;"
                    "return [typeof f.__kvScopeTarget, f.__KV_SCOPE_GUARD__,"
                    " f.__kvScopeTarget(f.__KV_PANEL_URL, f.location.href, '')];");
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(*frame, Json::array({"function", true, kPanel}));
    EXPECT_EQ(watch.stopped(), std::vector<std::string>{kPanel});
}

}  // namespace
