// IPC benchmark of keel against the bare engine transports, on one real page. Every figure is
// timed natively: a round trip is the time between two consecutive arrivals at the native
// handler while the page awaits each answer before sending the next call.
// Run under tools/with-desktop; prints "<figure>: <value> <unit>" lines.
#include "keel_fixture.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using keel::Json;
using namespace keel::testing;
using Clock = std::chrono::steady_clock;

std::vector<Clock::time_point> g_arrivals;  // main thread only

void arrive() { g_arrivals.push_back(Clock::now()); }

std::vector<double> deltas_us() {
    std::vector<double> d;
    for (std::size_t i = 1; i < g_arrivals.size(); ++i)
        d.push_back(std::chrono::duration<double, std::micro>(g_arrivals[i] - g_arrivals[i - 1]).count());
    return d;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

void print(const char* name, double value, const char* unit) { std::printf("%s: %.1f %s\n", name, value, unit); }
void print3(const char* name, double value, const char* unit) { std::printf("%s: %.3f %s\n", name, value, unit); }

constexpr const char* kBareWorld = "bench-bare";

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    arrive();
    JSCValue* r = jsc_value_new_string(jsc_value_get_context(value), "ok");
    webkit_script_message_reply_return_value(reply, r);
    g_object_unref(r);
    return TRUE;
}

void on_bare_scheme(WebKitURISchemeRequest* request, gpointer) {
    arrive();
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    std::size_t total = 0;
    if (body) {
        std::vector<char> buf(1 << 20);
        gssize n;
        while ((n = g_input_stream_read(body, buf.data(), buf.size(), nullptr, nullptr)) > 0) total += std::size_t(n);
        g_object_unref(body);
    }
    std::string text = std::to_string(total);
    GInputStream* s = g_memory_input_stream_new_from_data(g_strdup(text.c_str()), gssize(text.size()), g_free);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, gint64(text.size()));
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    SoupMessageHeaders* req_h = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = req_h ? soup_message_headers_get_one(req_h, "Origin") : nullptr;
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin ? origin : "*");
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(s);
}

const char* kBareMain = R"JS(
  (function () {
    let pending = null;
    document.addEventListener('bench-bare-res', e => { const p = pending; pending = null; p(e.detail); });
    window.__bareRelay = payload => new Promise(res => {
      pending = res;
      document.dispatchEvent(new CustomEvent('bench-bare-req', { detail: payload }));
    });
  })();)JS";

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
    bool done = false;
    (void)w.with_webview([&](WebKitWebView* view) {
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, kBareWorld, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer d) {
                GError* e = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e);
                if (v) g_object_unref(v);
                if (e) {
                    std::fprintf(stderr, "bench: world script failed: %s\n", e->message);
                    g_error_free(e);
                }
                *static_cast<bool*>(d) = true;
            },
            &done);
    });
    return app.pump_until([&] { return done; }, std::chrono::seconds(120));
}

struct Figures {
    double median, p99;
};


}  // namespace

int main() {
    keel::Context ctx = test_context({"ping", "big"});
    auto started = TestApp::start({.context = std::move(ctx), .handler = [](keel::Invocation& inv) {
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
                                   }, .setup = {}});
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
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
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
    (void)w.with_webview([&](WebKitWebView* view) { webkit_web_view_load_html(view, page.c_str(), panel_page("/bench").c_str()); });
    app.wait_next_load(w);

    const int n = 2000;
    auto page_loop = [&](const std::string& call) {
        return [&, call] {
            auto r = app.eval_json(w, "for (let i = 0; i < " + std::to_string(n / 8) + "; i++) await " + call + "; return true;",
                                   std::chrono::seconds(120));
            if (!r) std::fprintf(stderr, "bench: %s\n", r.error().c_str());
            return r.has_value();
        };
    };
    // Warm-up of every path.
    for (const char* c : {"window.__KEEL__.core.invoke('ping', {})", "window.__bareRelay('p')",
                          "fetch('bench-bare://localhost/', { method: 'POST', body: 'p' }).then(r => r.text())"})
        (void)app.eval_json(w, std::string("for (let i = 0; i < 200; i++) await ") + c + "; return 1;");

    // The machine may be busy: the transports take turns, in rounds, and each figure pools
    // the round trips of all its rounds.
    const int rounds = 8;
    auto interleaved = [&](std::vector<std::function<bool()>> runs) {
        std::vector<std::vector<double>> pooled(runs.size());
        for (int r = 0; r < rounds; ++r)
            for (std::size_t i = 0; i < runs.size(); ++i) {
                g_arrivals.clear();
                if (!runs[i]()) std::fprintf(stderr, "bench: a run failed\n");
                auto d = deltas_us();
                pooled[i].insert(pooled[i].end(), d.begin(), d.end());
            }
        std::vector<Figures> out;
        for (auto& p : pooled) out.push_back({quantile(p, 0.5), quantile(p, 0.99)});
        return out;
    };
    auto figs = interleaved({page_loop("window.__KEEL__.core.invoke('ping', {})"), page_loop("window.__bareRelay('p')"),
                             [&] { return eval_in_world(app, w, "return await window.__bareDirect(" + std::to_string(n / rounds) + ", 'p');"); },
                             page_loop("fetch('bench-bare://localhost/', { method: 'POST', body: 'p' }).then(r => r.text())"),
                             page_loop("window.webkit.messageHandlers.barePage.postMessage('p')")});
    Figures keel_small = figs[0], relay = figs[1], direct = figs[2], fetch = figs[3], page_handler = figs[4];
    print("keel_small_call_median", keel_small.median, "us");
    print("keel_small_call_p99", keel_small.p99, "us");
    print("bare_isolated_world_relay_median", relay.median, "us");
    print("bare_isolated_world_relay_p99", relay.p99, "us");
    print("bare_isolated_world_direct_median", direct.median, "us");
    print("bare_isolated_world_direct_p99", direct.p99, "us");
    print("bare_scheme_fetch_median", fetch.median, "us");
    print("bare_scheme_fetch_p99", fetch.p99, "us");
    print("bare_page_world_message_median", page_handler.median, "us");
    print("bare_page_world_message_p99", page_handler.p99, "us");
    double fastest_page_bare = std::min(relay.median, fetch.median);
    print3("keel_small_vs_fastest_page_reachable_bare", keel_small.median / fastest_page_bare, "x");
    print3("keel_small_vs_direct_isolated_world", keel_small.median / direct.median, "x");
    print3("keel_small_vs_fastest_bare", keel_small.median / std::min({relay.median, direct.median, fetch.median, page_handler.median}), "x");

    // Large string arguments: 10 sequential calls each, median round trip.
    for (int mib : {1, 8}) {
        const std::string make = "window.__s = 'x'.repeat(" + std::to_string(mib) + " * 1048576); return 1;";
        (void)app.eval_json(w, make);
        auto loop = [&](const std::string& call) {
            return [&, call] { return app.eval_json(w, "for (let i = 0; i < 6; i++) await " + call + "; return 1;", std::chrono::seconds(120)).has_value(); };
        };
        auto big = interleaved({loop("window.__KEEL__.core.invoke('big', { s: window.__s })"),
                                loop("fetch('bench-bare://localhost/', { method: 'POST', body: window.__s }).then(r => r.text())"),
                                loop("window.__bareRelay(window.__s)")});
        Figures k = big[0], f = big[1], m = big[2];
        std::string tag = std::to_string(mib) + "mib";
        print3(("keel_" + tag + "_call").c_str(), k.median / 1000, "ms");
        print3(("bare_scheme_" + tag + "_upload").c_str(), f.median / 1000, "ms");
        print3(("bare_isolated_world_relay_" + tag).c_str(), m.median / 1000, "ms");
        print3(("keel_" + tag + "_vs_bare_scheme").c_str(), k.median / f.median, "x");
    }
    (void)app.eval_json(w, "window.__s = null; return 1;");

    // One emit to 1 and to 10 listeners: from the native emit until the last listener has run
    // and reported through the bare relay (its own round trip is subtracted once).
    for (int listeners : {1, 10}) {
        std::string setup = "window.__ls = []; for (let i = 0; i < " + std::to_string(listeners) +
                            "; i++) window.__ls.push(await window.__KEEL__.event.listen('bench', e => { if (i === " +
                            std::to_string(listeners - 1) + ") window.__bareRelay('e'); })); return 1;";
        (void)app.eval_json(w, setup);
        std::vector<double> lat;
        for (int i = 0; i < 300; ++i) {
            g_arrivals.clear();
            auto t0 = Clock::now();
            (void)app.app().emit("bench", Json{{"i", i}});
            app.pump_until([] { return !g_arrivals.empty(); }, std::chrono::seconds(10));
            if (!g_arrivals.empty()) lat.push_back(std::chrono::duration<double, std::micro>(g_arrivals[0] - t0).count());
        }
        (void)app.eval_json(w, "for (const un of window.__ls) await un(); return 1;");
        double med = quantile(lat, 0.5);
        print(("emit_to_" + std::to_string(listeners) + "_listeners_median").c_str(), med, "us");
        print(("emit_to_" + std::to_string(listeners) + "_listeners_less_relay_hop").c_str(), std::max(0.0, med - relay.median / 2), "us");
    }
    return 0;
}
