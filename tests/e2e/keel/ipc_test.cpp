// Page calls through keel's IPC from real pages: answers, errors, bytes, concurrency, refusals.
#include "keel_fixture.hpp"

#include "korva/build_settings.hpp"
#include "tls_web_trust.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace {

using keel::Json;
using namespace keel::testing;

std::atomic<int> g_calls{0};

// The test program's command handler.
bool handle(keel::Invocation& inv) {
    ++g_calls;
    const std::string& c = inv.command;
    if (c == "echo") {
        if (inv.args.is_bytes()) {
            const keel::Bytes& b = *inv.args.bytes();
            std::uint64_t sum = 0;
            for (auto x : b) sum += x;
            inv.reply.resolve(Json{{"bytes", b.size()}, {"sum", sum}});
        } else {
            inv.reply.resolve(*inv.args.json());
        }
        return true;
    }
    if (c == "size") {
        const Json* a = inv.args.json();
        inv.reply.resolve(a && a->contains("s") ? (*a)["s"].get<std::string>().size() : 0);
        return true;
    }
    if (c == "fail") {
        inv.reply.reject("fail: as asked");
        return true;
    }
    if (c == "later") {
        keel::spawn([inv = std::move(inv)]() mutable { inv.reply.resolve("later"); });
        return true;
    }
    if (c == "drop") return true;  // never answers
    if (c == "throw") throw std::runtime_error("boom");
    if (c == "origin") {
        inv.reply.resolve(Json{{"origin", inv.origin}, {"window", inv.window.label()}});
        return true;
    }
    return false;
}

std::vector<std::string> test_keys() { return {"echo", "size", "fail", "later", "drop", "throw", "origin", "nope"}; }

class Ipc : public ::testing::Test {
protected:
    void SetUp() override {
        auto a = TestApp::start({.context = test_context(test_keys()), .handler = handle, .setup = {}});
        ASSERT_TRUE(a) << a.error();
        app = std::move(*a);
    }
    keel::Window open(const std::string& label, const std::string& url) {
        auto w = app->open_html(label, html_page("<p>page</p>"), url);
        EXPECT_TRUE(w) << w.error();
        return w ? *w : keel::Window();
    }
    std::expected<Json, std::string> call(keel::Window& w, const std::string& cmd, const std::string& args_js = "{}") {
        return app->eval_json(w,
                              "return await window.__KEEL__.core.invoke(" + Json(cmd).dump() + ", " + args_js + ");");
    }
    std::unique_ptr<TestApp> app;
};

TEST_F(Ipc, AnswersValuesErrorsBytesAndUnknownNames) {
    auto w = open("main", panel_page("/app"));
    EXPECT_EQ(call(w, "echo", R"({"a":[1,"x",null],"b":{"c":true}})"),
              Json::parse(R"({"a":[1,"x",null],"b":{"c":true}})"));
    EXPECT_EQ(call(w, "echo", "\"text with \\u2028 and é\""), Json("text with \u2028 and é"));
    EXPECT_EQ(call(w, "fail"), std::unexpected(std::string("fail: as asked")));
    EXPECT_EQ(call(w, "echo", "new Uint8Array([1,2,3,250])"), Json::parse(R"({"bytes":4,"sum":256})"));
    EXPECT_EQ(call(w, "echo", "new Uint8Array([9,1,2,3]).subarray(1)"), Json::parse(R"({"bytes":3,"sum":6})"));
    EXPECT_EQ(call(w, "echo", "new ArrayBuffer(5)"), Json::parse(R"({"bytes":5,"sum":0})"));
    EXPECT_EQ(call(w, "later"), Json("later"));
    EXPECT_EQ(call(w, "nope"), std::unexpected(std::string("Command nope not found")));
    EXPECT_EQ(call(w, "drop"), std::unexpected(std::string("Command drop gave no answer")));
    EXPECT_EQ(call(w, "throw"), std::unexpected(std::string("Command throw failed: boom")));
    EXPECT_EQ(call(w, "origin"), Json({{"origin", panel_origin()}, {"window", "main"}}));
}

TEST_F(Ipc, ThousandCallsInFlightAreAllAnswered) {
    auto w = open("main", panel_page("/app"));
    auto r = app->eval_json(w, R"(
        const calls = [];
        for (let i = 0; i < 1000; i++) calls.push(window.__KEEL__.core.invoke(i % 2 ? 'echo' : 'later', { i }));
        const out = await Promise.all(calls);
        return out.every((v, i) => i % 2 ? v.i === i : v === 'later') ? out.length : 'mismatch';
    )");
    EXPECT_EQ(r, Json(1000));
}

TEST_F(Ipc, LargeArgumentsTravelWhole) {
    auto w = open("main", panel_page("/app"));
    for (int mib : {1, 8}) {
        auto r = app->eval_json(w, "return await window.__KEEL__.core.invoke('size', { s: 'x'.repeat(" +
                                       std::to_string(mib) + " * 1048576) });");
        EXPECT_EQ(r, Json(mib * 1048576)) << mib;
    }
    // Long strings travel beside the JSON text: multi-byte and astral characters, strings that
    // look like keel's own references, a large JSON text and a long top-level string.
    auto same = app->eval_json(w, R"(
        const many = {};
        for (let i = 0; i < 3000; i++) many['k' + String(i).padStart(4, '0')] = i;  // keys in sorted order, as echoed
        const cases = [
            { a: 'é'.repeat(5000), b: '😀'.repeat(3000), c: ['\u0000keel:0', '\u0000keel:9', 'short'], d: 'x'.repeat(20000) },
            { a: many, b: 'q'.repeat(70000), c: [{ s: 'ü😀'.repeat(800) }] },
            'z'.repeat(50000),
            ['\u0000keel:0', 'w'.repeat(2000), 'é'],
        ];
        const out = [];
        for (const c of cases) out.push(JSON.stringify(await window.__KEEL__.core.invoke('echo', c)) === JSON.stringify(c));
        return out;)");
    EXPECT_EQ(same, Json::parse("[true,true,true,true]"));
    auto r = app->eval_json(w,
                            "const b = new Uint8Array(3 * 1048576).fill(1);"
                            "return await window.__KEEL__.core.invoke('echo', b);");
    EXPECT_EQ(r, Json({{"bytes", 3 * 1048576}, {"sum", 3 * 1048576}}));
}

struct AccessCase {
    std::string label;
    std::string url;
    bool admitted;
};

TEST_F(Ipc, AccessByWindowLabelAndOrigin) {
    const std::string maker(korva::settings::kMakerDomain);
    const std::string panel(korva::settings::kPanelHost);
    const std::vector<AccessCase> cases = {
        {"korva-game", panel_page("/a"), false},
        {"Main", panel_page("/a"), false},
        {"korva-battle", panel_page("/a"), false},
        {"korva-battle-", panel_page("/a"), true},
        {"korva-battle-7x", panel_page("/a"), true},
        {"private-x", panel_page("/a"), true},
        {"private", panel_page("/a"), false},
        {"main", "http://" + panel + "/a", false},
        {"main", "https://" + panel + ":8443/a", false},
        {"main", "https://" + panel + ":443/a?q#f", true},
        {"main", "https://" + maker + "/a", false},
        {"main", "https://foreign.example/a", false},
        {"main", "https://" + panel + ".foreign.example/a", false},
        {"main", "https://" + std::string(korva::settings::kSiblingHost) + "/", true},
        {"main", "https://a.b." + maker + "/deep/path?x=1#y", true},
    };
    for (const AccessCase& c : cases) {
        auto w = app->open_html(c.label, html_page("<p>x</p>"), c.url);
        ASSERT_TRUE(w) << w.error();
        auto r = call(*w, "echo", "{\"ok\":1}");
        if (c.admitted)
            EXPECT_EQ(r, Json({{"ok", 1}})) << c.label << " " << c.url;
        else
            EXPECT_EQ(r, std::unexpected(std::string("Command echo not allowed by ACL"))) << c.label << " " << c.url;
        // A name that is no key is refused by the table before the handler sees it.
        EXPECT_EQ(call(*w, "unlisted"), std::unexpected(std::string("Command unlisted not allowed by ACL")));
        ASSERT_TRUE(w->close());
        app->pump_until([&] { return !w->is_alive(); });
    }
}

TEST_F(Ipc, LocalAssetPageIsAdmittedAsLocal) {
    keel::WindowOptions o;
    o.label = "main";
    o.url = keel::WebviewUrl::app("index.html");
    o.focused = false;  // the display's focus belongs to the tests that hold it
    auto w = app->open(o);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(call(*w, "origin"), Json({{"origin", "keel://localhost"}, {"window", "main"}}));
    EXPECT_EQ(app->eval_json(*w, "return document.body.textContent;"), Json("local"));
}

TEST_F(Ipc, FramesAreJudgedByTheirOwnOrigin) {
    const std::string frame_script = R"(
        window.__KEEL__.core.invoke('echo', { from: 'frame' }).then(
            v => parent.postMessage({ tag: 'frame', ok: v }, '*'),
            e => parent.postMessage({ tag: 'frame', err: String(e) }, '*'));)";
    korva::test::TlsTestServer server;
    korva::test::serve_html(server, "/frame", html_page("frame", frame_script));
    const std::string collector = R"(
        window.__got = [];
        addEventListener('message', e => { if (e.data && e.data.tag === 'frame') window.__got.push(e.data); });)";
    auto w = app->open_html("main", html_page("<p>top</p>", collector), panel_page("/top"));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(korva::test::trust_in(*w, server));
    const std::string wait_one = R"(
        for (let i = 0; i < 400 && window.__got.length === 0; i++) await new Promise(r => setTimeout(r, 25));
        return window.__got.shift() || 'no message';)";
    struct Frame {
        std::string name;
        std::string markup;
        Json expected;
    };
    const std::string srcdoc_script = "<script>" + frame_script + "</script>";
    const std::vector<Frame> frames = {
        {"cross-origin https", "<iframe src='" + server.origin() + "/frame'></iframe>",
         Json({{"tag", "frame"}, {"err", "Command echo not allowed by ACL"}})},
        {"sandboxed (opaque)", "<iframe sandbox='allow-scripts' srcdoc=\"" + srcdoc_script + "\"></iframe>",
         Json({{"tag", "frame"}, {"err", "Command echo not allowed by ACL"}})},
        {"data: (opaque)", "<iframe src=\"data:text/html,<script>" + frame_script + "</script>\"></iframe>",
         Json({{"tag", "frame"}, {"err", "Command echo not allowed by ACL"}})},
        {"same-origin srcdoc", "<iframe srcdoc=\"" + srcdoc_script + "\"></iframe>",
         Json({{"tag", "frame"}, {"ok", {{"from", "frame"}}}})},
    };
    for (const Frame& f : frames) {
        int before = g_calls.load();
        ASSERT_TRUE(
            app->eval_json(*w, "document.body.insertAdjacentHTML('beforeend', " + Json(f.markup).dump() + ");"));
        EXPECT_EQ(app->eval_json(*w, wait_one), f.expected) << f.name;
        EXPECT_EQ(g_calls.load() - before, f.expected.contains("ok") ? 1 : 0) << f.name;
    }
}

TEST_F(Ipc, ForgedMessagesAndRequestsNeverReachTheHandler) {
    auto w = open("main", panel_page("/app"));
    int before = g_calls.load();
    // What page code can post to the call handler itself, and what it cannot reach at all.
    auto r = app->eval_json(w, R"(
        const h = window.webkit.messageHandlers.keel;
        const out = { registrar: typeof window.webkit.messageHandlers.keelRegistrar };
        const tryPost = async (name, msg) => { try { out[name] = await h.postMessage(msg); } catch (e) { out[name] = 'error'; } };
        await tryPost('garbage', 42);
        await tryPost('short', 'x');
        await tryPost('nokey', '["echo",{}]');
        await tryPost('wrongkey', 'k'.repeat(20) + 't'.repeat(32) + '["echo",{}]');
        await tryPost('array', ['k'.repeat(20) + 't'.repeat(32) + '["echo",{}]', 7]);
        return out;
    )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json({{"registrar", "undefined"},
                        {"garbage", "1\"invalid IPC message\""},
                        {"short", "1\"IPC request refused: invalid invoke key\""},
                        {"nokey", "1\"IPC request refused: invalid invoke key\""},
                        {"wrongkey", "1\"IPC request refused: invalid invoke key\""},
                        {"array", "1\"invalid IPC message\""}}));
    // And what it can send to keel's scheme: refused before anything else is done.
    auto f = app->eval_json(w, R"(
        const url = 'keel-ipc://localhost/echo';
        const out = {};
        const tryFetch = async (name, init) => {
            try { const res = await fetch(url, init); out[name] = res.status + ':' + await res.text(); }
            catch (e) { out[name] = 'error'; }
        };
        const bin = 'application/octet-stream';
        await tryFetch('nokey', { method: 'POST', headers: { 'Content-Type': bin }, body: 'x' });
        await tryFetch('wrongkey', { method: 'POST', headers: { 'Content-Type': bin, 'X-Keel-Key': 'x'.repeat(20) }, body: 'x' });
        await tryFetch('nocors', { method: 'POST', mode: 'no-cors', body: 'x' });
        await tryFetch('get', {});
        await new Promise(res => { const i = new Image(); i.onload = i.onerror = res; i.src = url; });
        return out;
    )");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ((*f)["nokey"], Json("403:\"IPC request refused: invalid invoke key\""));
    EXPECT_EQ((*f)["wrongkey"], Json("403:\"IPC request refused: invalid invoke key\""));
    // Neither a request the page cannot read the answer of (no-cors) nor one without a POST
    // gives the page anything: the first answer is opaque, the second not readable at all.
    EXPECT_EQ((*f)["nocors"], Json("0:"));
    EXPECT_EQ((*f)["get"], Json("error"));
    EXPECT_EQ(g_calls.load(), before);
    // The key is not in any function text that page code can read.
    EXPECT_EQ(app->eval_json(w, R"(
        const texts = [window.__KEEL__.core.invoke, window.__KEEL__.event.listen, window.__KEEL__.event.emit].map(String);
        return texts.some(t => /'[0-9a-zA-Z.\-:+=^!\/*?&<>()\[\]{}@%$#]{20}'/.test(t));)"),
              Json(false));
}

TEST_F(Ipc, PageReplacingGlobalsDoesNotBreakOrRedirectCalls) {
    const std::string hostile = R"(
        window.fetch = () => Promise.reject('hijacked');
        JSON.stringify = () => '"hijacked"';
        JSON.parse = () => 'hijacked';
        EventTarget.prototype.dispatchEvent = function () { return true; };
        CustomEvent.prototype.constructor = null;
        Object.defineProperty(Object.prototype, 'detail', { get() { return 'hijacked'; }, configurable: true });
        try { window.__KEEL__ = { core: { invoke: () => 'replaced' } }; } catch (e) {})";
    auto w = app->open_html("main", html_page("<p>x</p>", hostile), panel_page("/h"));
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(app->eval_json(*w, "return await window.__KEEL__.core.invoke('origin', {});"),
              Json({{"origin", panel_origin()}, {"window", "main"}}));
    EXPECT_EQ(app->eval_json(*w, "return await window.__KEEL__.core.invoke('size', { s: 'y'.repeat(100000) });"),
              Json(100000));
}

// What a page can do with the object the script defines, and that only the script in the
// context's global scripts (with the page object on) gives pages the object.
TEST(GlobalPageScript, DefinesThePageObject) {
    const struct {
        const char* what;
        bool script_listed;
        bool page_object;
    } cases[] = {
        {"listed, page object on", true, true},
        {"not listed", false, true},
        {"listed, page object off", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        keel::Context context = test_context(test_keys());
        if (!c.script_listed) context.global_scripts = std::vector<std::string>{"window.__other = 1;"};
        context.config.with_global_page_object = c.page_object;
        auto a = TestApp::start({.context = std::move(context), .handler = handle, .setup = {}});
        ASSERT_TRUE(a) << a.error();
        auto w = (*a)->open_html("main", html_page("<p>page</p>"), panel_page("/object"));
        ASSERT_TRUE(w) << w.error();
        const bool defined = c.script_listed && c.page_object;
        EXPECT_EQ((*a)->eval_json(*w, "return typeof window.__KEEL__;"), Json(defined ? "object" : "undefined"));
        if (!defined) continue;

        EXPECT_EQ((*a)->eval_json(*w, "return await window.__KEEL__.core.invoke('echo', {a: [1, 'b']});"),
                  Json::parse(R"({"a": [1, "b"]})"));
        EXPECT_EQ((*a)->eval_json(*w, "return await window.__KEEL__.core.invoke('fail');"),
                  std::unexpected("fail: as asked"));
        // A listener gets what the page emits; after unlisten it gets nothing more.
        EXPECT_EQ((*a)->eval_json(*w, R"(
            const got = [];
            const off = await window.__KEEL__.event.listen('probe', (e) => got.push([e.event, e.payload]));
            await window.__KEEL__.event.emit('probe', {n: 1});
            for (let i = 0; i < 100 && got.length < 1; i++) await new Promise(r => setTimeout(r, 20));
            await off();
            await window.__KEEL__.event.emit('probe', {n: 2});
            await new Promise(r => setTimeout(r, 300));
            return got;)"),
                  Json::parse(R"([["probe", {"n": 1}]])"));
        // The page cannot take the object away or swap its functions.
        EXPECT_EQ((*a)->eval_json(*w, R"(
            try { window.__KEEL__ = null; } catch (e) {}
            try { window.__KEEL__.core.invoke = () => 'swapped'; } catch (e) {}
            try { delete window.__KEEL__; } catch (e) {}
            return await window.__KEEL__.core.invoke('echo', 'kept');)"),
                  Json("kept"));
    }
}

TEST_F(Ipc, MalformedCallsGetErrorAnswers) {
    auto w = open("main", panel_page("/app"));
    struct Bad {
        std::string js;
        std::string expected_prefix;
    };
    const std::vector<Bad> bad = {
        {"window.__KEEL__.core.invoke(42, {})", "invoke: the command name must be a non-empty string"},
        {"window.__KEEL__.core.invoke('', {})", "invoke: the command name must be a non-empty string"},
        {"window.__KEEL__.core.invoke('echo', (() => { const o = {}; o.o = o; return o; })())",
         "invoke: the arguments are not JSON"},
        {"window.__KEEL__.core.invoke('echo', () => 1)", "invoke: the arguments are not JSON"},
        {"window.__KEEL__.core.invoke('echo', 10n)", "invoke: the arguments are not JSON"},
        {"window.__KEEL__.event.listen('bad name!', () => {})", "Event name must include only"},
        {"window.__KEEL__.core.invoke('plugin:event|listen', { event: 'x' })",
         "plugin:event|listen: invalid arguments: missing handler"},
        {"window.__KEEL__.core.invoke('plugin:event|listen', new Uint8Array(2))",
         "plugin:event|listen: invalid arguments: expected JSON"},
        {"window.__KEEL__.core.invoke('plugin:event|emit', { event: 'a b' })", "Event name must include only"},
    };
    for (const Bad& b : bad) {
        auto r = app->eval_json(w, "return await " + b.js + ";");
        ASSERT_FALSE(r) << b.js;
        EXPECT_TRUE(r.error().starts_with(b.expected_prefix)) << b.js << " -> " << r.error();
    }
    EXPECT_EQ(call(w, "echo", "undefined"), Json::object());
}

TEST_F(Ipc, CoreAppQueriesAndUnimplementedCommands) {
    auto w = open("main", panel_page("/app"));
    EXPECT_EQ(call(w, "plugin:app|version"), Json(std::string(korva::settings::kProductVersion)));
    EXPECT_EQ(call(w, "plugin:app|name"), Json(std::string(korva::settings::kProductName)));
    EXPECT_EQ(call(w, "plugin:app|identifier"), Json(std::string(korva::settings::kIdentifier)));
    EXPECT_EQ(call(w, "plugin:app|keel_version"), Json(std::string(keel::kKeelVersion)));
    EXPECT_EQ(call(w, "plugin:app|bundle_type"), Json(nullptr));
    EXPECT_EQ(call(w, "plugin:app|supports_multiple_windows"), Json(true));
    EXPECT_EQ(call(w, "plugin:app|register_listener"),
              std::unexpected(std::string("Command plugin:app|register_listener is not implemented")));
    EXPECT_EQ(call(w, "plugin:window|set_size"),
              std::unexpected(std::string("Command plugin:window|set_size not allowed by ACL")));
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

TEST_F(Ipc, LongCallLoopDoesNotGrowMemory) {
    auto w = open("main", panel_page("/app"));
    const std::string loop = R"(
        for (let i = 0; i < 3000; i++) {
            await window.__KEEL__.core.invoke('echo', { i, pad: 'p'.repeat(200) });
            await window.__KEEL__.core.invoke('fail').catch(() => {});
            if (i % 100 === 0) await window.__KEEL__.core.invoke('size', { s: 'z'.repeat(40000) });
        }
        return 'done';)";
    // Warm-up until the engine's heaps have grown to their working size.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(app->eval_json(w, loop, std::chrono::seconds(90)), Json("done"));
    long before = rss_kib();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(app->eval_json(w, loop, std::chrono::seconds(90)), Json("done"));
    long after = rss_kib();
    // 19,800 calls; a leak of a few hundred bytes per call would show as several megabytes.
    EXPECT_LT(after - before, 4 * 1024) << before << " -> " << after << " KiB";
}

}  // namespace
