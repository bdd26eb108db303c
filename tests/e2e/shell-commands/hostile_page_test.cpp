// The shell's commands against pages that try to pass for the panel: a sibling page while the
// panel load is pending, frames of other hosts inside the panel, and texts that used to get
// through half. Real web views with the generated context and the shell's dispatcher; other
// hosts are reached through a tunnelling proxy on loopback to a local TLS server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include "build_generated_context.hpp"
#include "keel_fixture.hpp"
#include "korva/build_settings.hpp"
#include "commands/dispatch.hpp"
#include "commands/init_script.hpp"

#include "commands/updater.hpp"
#include "recording_tools.hpp"
#include "tls_web_trust.hpp"

namespace fs = std::filesystem;
using keel::Json;
using keel::testing::TestApp;

namespace {

fs::path g_root;
korva::test::RecordingTools tools() { return korva::test::RecordingTools(g_root / "bin"); }

// An HTTP proxy on 127.0.0.1 that tunnels CONNECT to the hosts it was told of to one local
// port, holds the hosts it should stall without ever answering, and refuses every other.
class TunnelProxy {
public:
    // Binds with port 0, so the kernel picks a free port and getsockname reads it back for url().
    // Throws if any of the socket calls fails. The accept thread starts last, in the body, when
    // the listener and all members, including those declared after it, are ready.
    TunnelProxy(std::uint16_t target_port, std::set<std::string> tunnelled, std::set<std::string> stalled)
        : target_(target_port), tunnelled_(std::move(tunnelled)), stalled_(std::move(stalled)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("proxy: cannot listen");
        port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    // The order matters: once the accept thread is joined nothing can add to connections_, so the
    // loop joins every connection thread there is. Each loop looks at stop_ about every 50 ms,
    // which bounds the wait, and the listener is closed only when nobody polls it any more.
    ~TunnelProxy() {
        stop_.store(true);
        accepting_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : connections_) t.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // False on timeout and on a poll error alike, so callers go round and look at stop_ again. A
    // hang-up also counts as readable; the read that follows then reports the end.
    static bool readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    // Polls before accepting so that the thread never blocks in accept4 and can notice stop_. Each
    // connection gets its own thread, as a stalled one would otherwise hold up all that come after
    // it.
    void accept_loop() {
        while (!stop_.load()) {
            if (!readable(listener_, 50)) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }
    // Runs one connection from request to close and owns fd: each way out closes it. The host in
    // the request picks one of three fates: held open in silence, refused with 502, or tunnelled.
    void serve(int fd) {
        std::string head;
        char buf[16384];
        // The request head may arrive in pieces, so it is gathered until the blank line that ends
        // it.
        while (head.find("\r\n\r\n") == std::string::npos && !stop_.load()) {
            if (!readable(fd, 50)) continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return void(::close(fd));
            head.append(buf, std::size_t(n));
        }
        std::string host;
        // Takes the text between "CONNECT " (8 characters) and the next colon. For "CONNECT
        // a.test:443 HTTP/1.1" the colon is at 14, so 14 - 8 = 6 characters give "a.test". Another
        // method leaves host empty.
        if (head.starts_with("CONNECT ")) host = head.substr(8, head.find(':', 8) - 8);
        // Holding the socket without a reply keeps the client's load pending, neither failed nor
        // committed, until the proxy stops.
        if (stalled_.contains(host)) {
            while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return void(::close(fd));
        }
        if (!tunnelled_.contains(host)) {
            const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            (void)!::write(fd, refused.data(), refused.size());
            return void(::close(fd));
        }
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port named in the request is ignored: every tunnelled host ends at the same local
        // server.
        a.sin_port = htons(target_);
        if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (up >= 0) ::close(up);
            return void(::close(fd));
        }
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!::write(fd, ok.data(), ok.size());
        // Copies bytes both ways without looking into them, so TLS runs end to end between the web
        // view and the server. The 50 ms limit on poll lets an idle tunnel notice stop_.
        while (!stop_.load()) {
            pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2 && !closed; ++i) {
                // Hang-ups and errors are read too, so that remaining bytes are passed on before
                // read returns 0 or less.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                // 1 - i is the other end of the pair. End of data, a read error or a short write
                // on either side ends the whole tunnel.
                closed = n <= 0 || ::write(p[1 - i].fd, buf, std::size_t(n)) != n;
            }
            if (closed) break;
        }
        ::close(up);
        ::close(fd);
    }

    std::uint16_t target_;
    std::set<std::string> tunnelled_, stalled_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Set once by the destructor and read by the accept thread and every connection thread, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread accepting_;
    // Guards connections_, which the accept thread fills and the destructor walks.
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

const std::string kPanelHost(korva::settings::kPanelHost);
const std::string kSiblingHost = "x." + std::string(korva::settings::kMakerDomain);
std::string panel_page(std::string_view path = "/app/tile-toggle") {
    return "https://" + kPanelHost + std::string(path);
}

// What a page posts to its parent: the answers (or errors) of a few gated commands.
constexpr std::string_view kProbe = R"(
    (async () => {
        const k = window.__KEEL__.core.invoke;
        const one = (cmd, args) => k(cmd, args || {}).then(v => JSON.stringify(v), e => String(e));
        parent.postMessage({ probe: [await one('korva_app_ready'), await one('korva_gate_show'),
                                     await one('korva_signin_state'), await one('korva_signin_mint', { access: 'a' })] }, '*');
    })();)";
// Answers in the order the probe asks. The probe turns results into JSON but errors into plain
// text, so the bare "no" is a rejection; a command that resolved with that string would show up
// with quotes around it.
const Json kRefusedAll =
    Json::array({"ready: not the application's own page", "gate: not the application's own page", "no", "no"});

class Hostile : public ::testing::Test {
protected:
    // Builds what the tests share; a failure throws, as no test could run without it. The server
    // comes before the proxy, which needs its port. The proxy tunnels the sibling host and stalls
    // the panel host, so pages on the panel's address must come from inline HTML and not from the
    // network.
    static void SetUpTestSuite() {
        auto context = korva::context::build_generated_context(korva::context::embedded_assets());
        if (!context) throw std::runtime_error("context: " + context.error());
        auto a = TestApp::start({.context = std::move(*context),
                                 .handler = korva::shell::dispatch_command,
                                 .setup = [](keel::App& app) -> keel::Status {
                                     korva::shell::manage_update_slot(app);
                                     return {};
                                 }});
        if (!a) throw std::runtime_error("keel: " + a.error());
        app_ = std::move(*a).release();
        server_ = new korva::test::TlsTestServer();
        korva::test::serve_html(*server_, "/frame", keel::testing::html_page("sibling frame", kProbe));
        korva::test::serve_html(*server_, "/page", keel::testing::html_page("sibling"));
        proxy_ = new TunnelProxy(server_->port(), {kSiblingHost}, {kPanelHost});
    }

    TestApp& app() { return *app_; }

    // Keeps the app's loop running while it waits, so web views and commands make progress. The
    // speech tests ignore the result: on a timeout the comparison that follows fails and shows
    // what was there.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return app().poll_until(done, timeout);
    }

    // The main window (replacing one) on html at base_url, through the proxy, trusting the server.
    keel::Window main_window(const std::string& html, const std::string& base_url,
                             std::vector<std::string> scripts = {}) {
        // The label "main" is used by each test, so the previous window is closed and the loop
        // pumped until it is gone before the next one opens.
        if (auto old = app().app().get_window("main")) {
            (void)old->close();
            app().pump_until([&] { return !old->is_alive(); });
        }
        auto w = app().open_html("main", html, base_url, std::move(scripts));
        if (!w) throw std::runtime_error("window: " + w.error());
        const std::string proxy = proxy_->url();
        // The page itself is inline, so the proxy can be set after opening; it has to be in place
        // before a test navigates or adds a frame.
        EXPECT_TRUE(w->with_webview([&](WebKitWebView* view) {
            WebKitNetworkProxySettings* s = webkit_network_proxy_settings_new(proxy.c_str(), nullptr);
            webkit_website_data_manager_set_network_proxy_settings(webkit_web_view_get_website_data_manager(view),
                                                                   WEBKIT_NETWORK_PROXY_MODE_CUSTOM, s);
            webkit_network_proxy_settings_free(s);
        }));
        EXPECT_TRUE(korva::test::trust_in(*w, *server_, kSiblingHost));
        return *w;
    }

    // Asks the same four commands as kProbe, but from the window's top page and with the answers
    // returned directly. Keep both lists in step, since both are compared with kRefusedAll.
    std::expected<Json, std::string> probe_here(keel::Window& w) {
        return app().eval_json(
            w,
            "const k = window.__KEEL__.core.invoke;"
            "const one = (cmd, args) => k(cmd, args || {}).then(v => JSON.stringify(v), e => String(e));"
            "return [await one('korva_app_ready'), await one('korva_gate_show'),"
            " await one('korva_signin_state'), await one('korva_signin_mint', { access: 'a' })];");
    }

    // Shared by all tests of the suite and left alive until main ends the process.
    static TestApp* app_;
    static korva::test::TlsTestServer* server_;
    static TunnelProxy* proxy_;
};

TestApp* Hostile::app_ = nullptr;
korva::test::TlsTestServer* Hostile::server_ = nullptr;
TunnelProxy* Hostile::proxy_ = nullptr;

TEST_F(Hostile, SiblingPageIsNotThePanelWhileThePanelLoads) {
    // Before any navigation the sibling is refused, which gives the baseline for the second probe.
    auto w = main_window(keel::testing::html_page("<p>sibling</p>"), "https://" + kSiblingHost + "/");
    EXPECT_EQ(probe_here(w), kRefusedAll);
    // The panel load stalls at the proxy: the window already names the panel, the sibling page runs on.
    ASSERT_TRUE(w.navigate(panel_page()));
    // From here the window's URL and the running document disagree. A gate that trusted the
    // window's URL would let the sibling through.
    ASSERT_TRUE(app().pump_until([&] { return w.url() == panel_page(); }));
    app().pump_for(std::chrono::milliseconds(300));
    // Proves that the old document is still the one running, without which the second probe would
    // say nothing about the pending state.
    EXPECT_EQ(app().eval_json(w, "return location.host;"), Json(kSiblingHost));
    EXPECT_EQ(probe_here(w), kRefusedAll);
}

TEST_F(Hostile, FramesInsideThePanelAreNotThePanel) {
    // Installed with the page, before any frame exists, so a frame's message cannot be missed.
    const std::string collector =
        "window.__got = []; addEventListener('message', e => { if (e.data && e.data.probe) "
        "window.__got.push(e.data.probe); });";
    auto w = main_window(keel::testing::html_page("<p>panel</p>", collector), panel_page());
    // The panel itself passes the gate (shared sign-in is off in this process).
    EXPECT_EQ(probe_here(w), Json::parse(R"(["null", "null", "{\"signed_in\":false}", "false"])"));
    // Waits up to 600 x 25 ms = 15 s. shift() takes the message out, so the second frame cannot be
    // judged by the first one's answer, and silence yields 'no message', which fails the
    // comparison.
    const std::string wait_one =
        "for (let i = 0; i < 600 && window.__got.length === 0; i++) await new Promise(r => setTimeout(r, 25));"
        "return window.__got.shift() || 'no message';";
    // The second frame carries kProbe inside a double-quoted srcdoc attribute, so kProbe must not
    // contain double quotes. A srcdoc frame shares its parent's origin, so an origin check alone
    // would not tell it from the panel.
    const struct {
        const char* what;
        std::string markup;
    } frames[] = {
        {"a sibling host's frame", "<iframe src='https://" + kSiblingHost + "/frame'></iframe>"},
        {"a frame of the panel's own origin",
         "<iframe srcdoc=\"<script>" + std::string(kProbe) + "</script>\"></iframe>"},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.what);
        // dump() turns the markup into a quoted, escaped JavaScript string literal.
        ASSERT_TRUE(
            app().eval_json(w, "document.body.insertAdjacentHTML('beforeend', " + Json(f.markup).dump() + ");"));
        EXPECT_EQ(app().eval_json(w, wait_one), kRefusedAll);
    }
}

TEST_F(Hostile, SpeechTextsArriveWhole) {
    auto t = tools();
    t.add("spd-say");
    const std::string start = panel_page();
    auto w = main_window(keel::testing::html_page("<p>panel</p>"), start,
                         {korva::shell::main_window_init_script(start, "en")});
    using Calls = std::vector<std::vector<std::string>>;
    // A speech makes two runs, the cancel (-C) and the speaking. The extra 200 ms let an unwanted
    // third run show up in the comparison.
    auto spoken = [&] {
        wait_for([&] { return t.calls("spd-say").size() >= 2; });
        app().pump_for(std::chrono::milliseconds(200));
        return t.calls("spd-say");
    };
    // A NUL would end the argument: it is spoken as a space.
    t.clear("spd-say");
    EXPECT_EQ(
        app().eval_json(w, "return await window.__KEEL__.core.invoke('tts_speak', { text: 'a\\u0000b\\u0000' });"),
        Json(nullptr));
    EXPECT_EQ(spoken(), (Calls{{"-C"}, {"-r", "0", "--", "a b "}}));
    // The bridge's cut at 400 units never leaves half of a pair behind.
    const std::string x399(399, 'x');
    t.clear("spd-say");
    ASSERT_TRUE(app().eval_json(
        w, "window.postMessage({ type: 'korva.tts.speak', text: 'x'.repeat(399) + '\\u{1F600}tail' }, '*');"));
    EXPECT_EQ(spoken(), (Calls{{"-C"}, {"-r", "0", "-l", "fa", "--", x399}}));
    t.clear("spd-say");
    // One x fewer and the pair fills units 399 and 400 exactly, so it is kept, as four UTF-8
    // bytes, and only "tail" is cut.
    ASSERT_TRUE(app().eval_json(
        w, "window.postMessage({ type: 'korva.tts.speak', text: 'x'.repeat(398) + '\\u{1F600}tail' }, '*');"));
    EXPECT_EQ(spoken(), (Calls{{"-C"}, {"-r", "0", "-l", "fa", "--", std::string(398, 'x') + "\xF0\x9F\x98\x80"}}));
}

TEST_F(Hostile, SpeechThatHangsNeverHoldsThePanelsOtherCalls) {
    // The cancel run hangs until the test lets it go (or 5 s pass).
    auto t = tools();
    const fs::path gate = g_root / "speech-gate";
    // The gate must be absent at the start, or the cancel run would not hang.
    fs::remove(gate);
    t.add("spd-say", 0,
          "[ \"$1\" = -C ] && for i in $(seq 250); do [ -e '" + gate.string() + "' ] && break; sleep 0.02; done\n");
    // PATH holds nothing but g_root/bin, so the script finds seq and sleep only through these
    // links.
    t.link("seq", "/usr/bin/seq");
    t.link("sleep", "/usr/bin/sleep");
    auto w = main_window(keel::testing::html_page("<p>panel</p>"), panel_page());
    // Returns without awaiting the two calls; their completion order is gathered in
    // window.__order, which later evals read.
    ASSERT_TRUE(app().eval_json(w, R"(
        window.__order = [];
        const k = window.__KEEL__.core.invoke;
        k('tts_speak', { text: 'hangs' }).then(() => window.__order.push('speak'));
        k('korva_app_ready').then(() => window.__order.push('ready'));
        return 1;)"));
    // The panel's call is answered while the speech still hangs; only then is it let go.
    wait_for([&] { return app().eval_json(w, "return window.__order.length;") != Json(0); }, std::chrono::seconds(8));
    std::ofstream(gate.string()) << "go";
    // The limit of 8 s is longer than the script's own 5 s, so a speech that did block the other
    // call would end up as a wrong order and not as a timeout.
    wait_for([&] { return app().eval_json(w, "return window.__order.length;") == Json(2); }, std::chrono::seconds(8));
    EXPECT_EQ(app().eval_json(w, "return window.__order;"), Json::array({"ready", "speak"}));
    t.remove("spd-say");
}

TEST_F(Hostile, SpeechCallsRunInTheirOrderOffTheMainLoop) {
    auto t = tools();
    t.add("spd-say");
    t.clear("spd-say");
    auto w = main_window(keel::testing::html_page("<p>panel</p>"), panel_page());
    // Fired together: each cancel run comes before the speaking it precedes.
    auto r = app().eval_json(w, R"(
        const k = window.__KEEL__.core.invoke;
        const all = [k('tts_speak', { text: 'one' }), k('tts_stop'), k('tts_speak', { text: 'two' }), k('tts_speak', { text: 'three' })];
        return (await Promise.all(all)).every(v => v === null);)");
    EXPECT_EQ(r, Json(true));
    // Three speeches of two runs each and one stop of one run make 7.
    wait_for([&] { return t.calls("spd-say").size() >= 7; });
    const auto calls = t.calls("spd-say");
    ASSERT_EQ(calls.size(), 7u);
    // Counts the cancel runs recorded before the run whose last argument is the text. A text never
    // spoken gives -1, which fails every bound below.
    auto cancels_before = [&](const std::string& text) {
        int n = 0;
        for (const auto& c : calls) {
            if (c.back() == text) return n;
            n += c == std::vector<std::string>{"-C"};
        }
        return -1;
    };
    EXPECT_GE(cancels_before("one"), 1);
    // The cancels of "one", of the stop and of "two" itself must all have run by then; "three"
    // adds a fourth.
    EXPECT_GE(cancels_before("two"), 3);
    EXPECT_GE(cancels_before("three"), 4);
}

}  // namespace

int main(int argc, char** argv) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/shell-hostile-e2e.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl itself, so it needs a writable buffer. tools() reads
    // g_root and can be used only after this line.
    g_root = ::mkdtemp(tmpl.data());
    fs::create_directories(g_root / "bin");
    fs::create_directories(g_root / "tmp");
    // Linked before PATH is narrowed to g_root/bin, after which programs looked up by name are
    // found only there.
    tools().link("which", "/usr/bin/which");
    tools().link("openssl", "/usr/bin/openssl");  // the TLS server's certificate
    ::setenv("PATH", (g_root / "bin").c_str(), 1);
    ::setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
    ::setenv("KORVA_SHARED_SIGNIN", "0", 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    // Also takes the private TMPDIR with it. With ec given, a failed removal does not throw and
    // the test result stands.
    fs::remove_all(g_root, ec);
    // _exit skips the usual flushing of stdio, so the test report could be cut short without this.
    std::fflush(nullptr);
    ::_exit(rc);  // keel's loop and WebKit are left to the process end
}
