// IPC benchmark of keel against the bare engine transports, on one real page. Every call is
// timed natively: a round trip is the gap between two consecutive arrivals at the native
// handler while the page awaits each answer before it sends the next call.
//
// Contenders take interleaved rounds (rounds.hpp): a round runs one batch of calls of each, the
// order changing from round to round. A contender's figure for a round is the median gap of its
// batch; printed are the median, p99 and spread of that over the rounds (and, for the small
// call, the p99 of every single call). A ratio is taken inside each round, keel's batch against
// its neighbour in time, and summarised the same way.
//
// The floor is the fastest (by median) of every bare transport measured, whether page code can
// reach it or not. Each bare handler does at least what keel must do with an argument: it reads
// the whole of it into native memory and keeps it there until the next call replaces it.
// Run under tools/with-desktop; prints "<figure>: <median> <unit>  p99 ...  spread ..." lines.
#include "keel_fixture.hpp"
#include "rounds.hpp"

#include <base/glib_ptr.hpp>

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using keel::Json;
using namespace keel::testing;
using Clock = std::chrono::steady_clock;

std::vector<Clock::time_point> g_arrivals;  // main thread only

void arrive() { g_arrivals.push_back(Clock::now()); }

std::vector<double> gaps_us() {
    std::vector<double> d;
    for (std::size_t i = 1; i < g_arrivals.size(); ++i)
        d.push_back(std::chrono::duration<double, std::micro>(g_arrivals[i] - g_arrivals[i - 1]).count());
    return d;
}

constexpr const char* kBareWorld = "bench-bare";

// What the bare handlers took in last; held until the next call replaces it.
base::GBytesPtr g_kept_message;
std::string g_kept_body;

// A script message: its text read whole into native memory and kept, then a short answer.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    arrive();
    g_kept_message = base::GBytesPtr::adopt(jsc_value_to_string_as_bytes(value));
    auto answer = base::GObjectPtr<JSCValue>::adopt(jsc_value_new_string(jsc_value_get_context(value), "ok"));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
}

// The whole request body in one string, sized by its Content-Length (grown should the stream
// hold more).
std::string read_body(WebKitURISchemeRequest* request) {
    std::string out;
    auto in = base::GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!in) return out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    const goffset announced = h ? soup_message_headers_get_content_length(h) : 0;
    std::size_t room = std::max<std::size_t>(std::size_t(std::max<goffset>(announced, 0)) + 1, 4096);
    for (bool full = true; full; room = out.size()) {
        const std::size_t at = out.size();
        out.resize_and_overwrite(at + room, [&](char* p, std::size_t size) {
            std::size_t used = at;
            gssize n = 0;
            while (used < size && (n = g_input_stream_read(in.get(), p + used, size - used, nullptr, nullptr)) > 0)
                used += std::size_t(n);
            full = used == size;
            return used;
        });
    }
    return out;
}

// A POST: the body read whole and kept; the answer is its length, as text.
void on_bare_scheme(WebKitURISchemeRequest* request, gpointer) {
    arrive();
    g_kept_body = read_body(request);
    const std::string text = std::to_string(g_kept_body.size());
    auto bytes = base::GBytesPtr::adopt(g_bytes_new(text.data(), text.size()));
    auto s = base::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto resp =
        base::GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(s.get(), gint64(text.size())));
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    SoupMessageHeaders* req_h = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = req_h ? soup_message_headers_get_one(req_h, "Origin") : nullptr;
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin ? origin : "*");
    webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes h
    webkit_uri_scheme_response_set_content_type(resp.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

// Page world: __bareRelay(payload) hands the payload to the isolated world by a DOM event and
// resolves when that world's answer comes back the same way.
const char* kBareMain = R"JS(
  (function () {
    let pending = null;
    document.addEventListener('bench-bare-res', e => { const p = pending; pending = null; p(e.detail); });
    window.__bareRelay = payload => new Promise(res => {
      pending = res;
      document.dispatchEvent(new CustomEvent('bench-bare-req', { detail: payload }));
    });
  })();)JS";

// Isolated world: the relay's other half, and __bareDirect(n, payload), n awaited posts from
// this world itself (not reachable by page code).
const char* kBareRelay = R"JS(
  document.addEventListener('bench-bare-req', e => {
    window.webkit.messageHandlers.bare.postMessage(e.detail)
      .then(r => document.dispatchEvent(new CustomEvent('bench-bare-res', { detail: r })));
  });
  window.__bareDirect = async (n, payload) => {
    for (let i = 0; i < n; i++) await window.webkit.messageHandlers.bare.postMessage(payload);
    return n;
  };)JS";

// Runs an async script in the bare isolated world and waits for it.
bool eval_in_world(TestApp& app, keel::Window& w, const std::string& body) {
    bool done = false, ok = false;
    struct Wait {
        bool* done;
        bool* ok;
    } wait{&done, &ok};
    (void)w.with_webview([&](WebKitWebView* view) {
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, kBareWorld, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer d) {
                auto* wt = static_cast<Wait*>(d);
                base::GErrorPtr e;
                auto v = base::GObjectPtr<JSCValue>::adopt(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, base::out(e)));
                if (e) std::fprintf(stderr, "bench: world script failed: %s\n", e->message);
                *wt->ok = v && !e;
                *wt->done = true;
            },
            &wait);
    });
    return app.pump_until([&] { return done; }, std::chrono::seconds(120)) && ok;
}

// One contender: a batch of awaited calls per round, and what its rounds gave.
struct Contender {
    std::string name;
    std::function<bool()> batch;
    std::vector<double> rounds;  // median gap of each round's batch, us
    std::vector<double> calls;   // every gap of every round, us
};

// `warm` discarded rounds, then `rounds` recorded ones, interleaved.
bool run_rounds(std::vector<Contender>& cs, std::size_t warm, std::size_t rounds) {
    auto one = [&](bool record) {
        return [&cs, record](std::size_t i, std::size_t) {
            g_arrivals.clear();
            if (!cs[i].batch()) {
                std::fprintf(stderr, "bench: a batch of %s failed\n", cs[i].name.c_str());
                return false;
            }
            const auto d = gaps_us();
            if (d.empty()) return false;
            if (record) {
                cs[i].rounds.push_back(bench::quantile(d, 0.5));
                cs[i].calls.insert(cs[i].calls.end(), d.begin(), d.end());
            }
            return true;
        };
    };
    return bench::interleave(warm, cs.size(), one(false)) && bench::interleave(rounds, cs.size(), one(true));
}

// a's round figures over b's, round by round.
std::vector<double> paired_ratio(const Contender& a, const Contender& b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(a.rounds.size(), b.rounds.size()); ++i) r.push_back(a.rounds[i] / b.rounds[i]);
    return r;
}

// The fastest of cs[from..] by median over rounds.
const Contender& fastest(const std::vector<Contender>& cs, std::size_t from) {
    const Contender* best = &cs[from];
    for (std::size_t i = from; i < cs.size(); ++i)
        if (bench::quantile(cs[i].rounds, 0.5) < bench::quantile(best->rounds, 0.5)) best = &cs[i];
    return *best;
}

// cs[0] is keel; the others are bare. Prints each contender, keel against each bare one and
// against the floor (the fastest bare one).
void print_group(const std::vector<Contender>& cs, const std::string& keel_name, const char* unit, double scale,
                 int digits, bool call_p99) {
    for (const Contender& c : cs) {
        bench::print(c.name, bench::summarize(c.rounds), unit, scale, digits);
        if (call_p99)
            std::printf("%s_calls_p99: %.*f %s\n", c.name.c_str(), digits, bench::quantile(c.calls, 0.99) * scale,
                        unit);
    }
    for (std::size_t i = 1; i < cs.size(); ++i)
        bench::print(keel_name + "_vs_" + cs[i].name, bench::summarize(paired_ratio(cs[0], cs[i])), "x", 1, 3);
    const Contender& floor = fastest(cs, 1);
    std::printf("%s_floor: %s\n", keel_name.c_str(), floor.name.c_str());
    bench::print(keel_name + "_vs_fastest_bare", bench::summarize(paired_ratio(cs[0], floor)), "x", 1, 3);
}

}  // namespace

int main() {
    keel::Context ctx = test_context({"ping", "big"});
    auto started = TestApp::start(
        {.context = std::move(ctx),
         .handler =
             [](keel::Invocation& inv) {
                 arrive();
                 if (inv.command == "ping") {
                     inv.reply.resolve(nullptr);
                     return true;
                 }
                 if (inv.command == "big") {
                     const Json* a = inv.args.json();
                     inv.reply.resolve(a && a->contains("s") ? (*a)["s"].get_ref<const std::string&>().size() : 0);
                     return true;
                 }
                 return false;
             },
         .setup = {}});
    if (!started) {
        std::fprintf(stderr, "bench: %s\n", started.error().c_str());
        return 1;
    }
    TestApp& app = **started;
    const std::string page = html_page("<p>bench</p>");
    auto w0 = app.open_html("main", page, panel_page("/bench"));
    if (!w0) {
        std::fprintf(stderr, "bench: %s\n", w0.error().c_str());
        return 1;
    }
    keel::Window w = *w0;
    // The bare transports, added to the same web view, then the page is loaded again.
    (void)w.with_webview([](WebKitWebView* view) {
        WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(view);
        webkit_user_content_manager_register_script_message_handler_with_reply(m, "bare", kBareWorld);
        g_signal_connect(m, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message), nullptr);
        // keel's own transport without keel: a handler in the page's world.
        webkit_user_content_manager_register_script_message_handler_with_reply(m, "barePage", nullptr);
        g_signal_connect(m, "script-message-with-reply-received::barePage", G_CALLBACK(on_bare_message), nullptr);
        auto add = [&](const char* src, const char* world) {
            WebKitUserScript* s =
                world ? webkit_user_script_new_for_world(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr,
                                                         nullptr)
                      : webkit_user_script_new(src, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(m, s);
            webkit_user_script_unref(s);
        };
        add(kBareRelay, kBareWorld);
        add(kBareMain, nullptr);
        WebKitWebContext* c = webkit_web_view_get_context(view);
        webkit_web_context_register_uri_scheme(c, "bench-bare", on_bare_scheme, nullptr, nullptr);
        WebKitSecurityManager* sm = webkit_web_context_get_security_manager(c);
        webkit_security_manager_register_uri_scheme_as_secure(sm, "bench-bare");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "bench-bare");
    });
    (void)w.with_webview(
        [&](WebKitWebView* view) { webkit_web_view_load_html(view, page.c_str(), panel_page("/bench").c_str()); });
    app.wait_next_load(w);

    // `calls` awaited calls of `call` from page code, one batch.
    auto page_batch = [&](int calls, const std::string& call) {
        return [&app, &w, calls, call] {
            auto r = app.eval_json(
                w, "for (let i = 0; i < " + std::to_string(calls) + "; i++) await " + call + "; return true;",
                std::chrono::seconds(120));
            if (!r) std::fprintf(stderr, "bench: %s\n", r.error().c_str());
            return r.has_value();
        };
    };
    // The same from the bare isolated world, with a payload expression of that world.
    auto world_batch = [&](int calls, const std::string& payload) {
        return [&app, &w, calls, payload] {
            return eval_in_world(app, w,
                                 "return await window.__bareDirect(" + std::to_string(calls) + ", " + payload + ");");
        };
    };
    const std::string fetch_post = "fetch('bench-bare://localhost/', { method: 'POST', body: %s }).then(r => r.text())";
    auto fetch_of = [&](const std::string& body) {
        std::string s = fetch_post;
        return s.replace(s.find("%s"), 2, body);
    };

    // Small call: a warm-up round, then 200 rounds of 40 calls per contender. Short batches keep
    // the neighbours of a round close in time.
    constexpr int kSmallCalls = 40;
    constexpr std::size_t kSmallRounds = 200;
    std::vector<Contender> small = {
        {"keel_small_call", page_batch(kSmallCalls, "window.__KEEL__.core.invoke('ping', {})"), {}, {}},
        {"bare_page_world_message",
         page_batch(kSmallCalls, "window.webkit.messageHandlers.barePage.postMessage('p')"),
         {},
         {}},
        {"bare_isolated_world_relay", page_batch(kSmallCalls, "window.__bareRelay('p')"), {}, {}},
        {"bare_isolated_world_direct", world_batch(kSmallCalls, "'p'"), {}, {}},
        {"bare_scheme_fetch", page_batch(kSmallCalls, fetch_of("'p'")), {}, {}},
    };
    if (!run_rounds(small, 1, kSmallRounds)) return 1;
    print_group(small, "keel_small", "us", 1, 1, true);
    const double relay_small_us = bench::quantile(small[2].rounds, 0.5);

    // Large string arguments: a warm-up round, then 150 rounds of 6 calls (1 MiB) or 40 rounds of
    // 8 calls (8 MiB) per contender; the median gap of a batch shrugs off a collection of the
    // page's heap. The same string is made once in the page world and once in the isolated world.
    struct Size {
        int mib;
        int calls;
        std::size_t rounds;
    };
    for (auto [mib, calls, rounds] : {Size{1, 6, 150}, Size{8, 8, 40}}) {
        const std::string make = "window.__s = 'x'.repeat(" + std::to_string(mib) + " * 1048576); return 1;";
        if (!app.eval_json(w, make) || !eval_in_world(app, w, make)) return 1;
        const std::string tag = std::to_string(mib) + "mib";
        std::vector<Contender> big = {
            {"keel_" + tag + "_call",
             page_batch(calls, "window.__KEEL__.core.invoke('big', { s: window.__s })"),
             {},
             {}},
            {"bare_scheme_" + tag + "_upload", page_batch(calls, fetch_of("window.__s")), {}, {}},
            {"bare_page_world_message_" + tag,
             page_batch(calls, "window.webkit.messageHandlers.barePage.postMessage(window.__s)"),
             {},
             {}},
            {"bare_isolated_world_relay_" + tag, page_batch(calls, "window.__bareRelay(window.__s)"), {}, {}},
            {"bare_isolated_world_direct_" + tag, world_batch(calls, "window.__s"), {}, {}},
        };
        if (!run_rounds(big, 1, rounds)) return 1;
        print_group(big, "keel_" + tag, "ms", 1e-3, 3, false);
        if (!app.eval_json(w, "window.__s = null; return 1;") || !eval_in_world(app, w, "window.__s = null; return 1;"))
            return 1;
    }
    g_kept_message = {};
    g_kept_body = {};

    // One emit to 1 and to 10 listeners: from the native emit until the last listener has run
    // and reported through the bare relay. Each emit is timed alone, so a round is one emit to
    // each: a warm-up of 20 rounds, then 400. "less relay hop" takes half the relay's small
    // round trip off every emit (an estimate of its one way).
    std::string setup = "window.__ls = [];";
    for (int listeners : {1, 10})
        setup += "for (let i = 0; i < " + std::to_string(listeners) +
                 "; i++) window.__ls.push(await window.__KEEL__.event.listen('bench" + std::to_string(listeners) +
                 "', e => { if (i === " + std::to_string(listeners - 1) + ") window.__bareRelay('e'); }));";
    if (!app.eval_json(w, setup + "return 1;")) return 1;
    struct Emits {
        std::string event;
        std::vector<double> rounds;  // us
    };
    std::vector<Emits> emits = {{"bench1", {}}, {"bench10", {}}};
    int emitted = 0;
    auto emit = [&](std::size_t k, std::size_t) {
        g_arrivals.clear();
        const auto t0 = Clock::now();
        (void)app.app().emit(emits[k].event, Json{{"i", emitted++}});
        if (!app.pump_until([] { return !g_arrivals.empty(); }, std::chrono::seconds(10))) return false;
        emits[k].rounds.push_back(std::chrono::duration<double, std::micro>(g_arrivals[0] - t0).count());
        return true;
    };
    const bool heard = bench::interleave(20, emits.size(), emit);
    for (Emits& e : emits) e.rounds.clear();
    if (!heard || !bench::interleave(400, emits.size(), emit)) {
        std::fprintf(stderr, "bench: an emit was not heard\n");
        return 1;
    }
    (void)app.eval_json(w, "for (const un of window.__ls) await un(); return 1;");
    for (std::size_t k = 0; k < emits.size(); ++k) {
        const std::string name = "emit_to_" + std::string(k == 0 ? "1" : "10") + "_listeners";
        bench::print(name, bench::summarize(emits[k].rounds), "us");
        std::vector<double> less = emits[k].rounds;
        for (double& v : less) v = std::max(0.0, v - relay_small_us / 2);
        bench::print(name + "_less_relay_hop", bench::summarize(less), "us");
    }
    return 0;
}
