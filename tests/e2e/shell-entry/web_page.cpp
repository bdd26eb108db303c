/*
 * Drives real WebKit views from a test by starting work on a view and then pumping the
 * application's loop until a callback has changed state the waiting code can see. run_js() shares
 * a JsCall with its completion callback, while ViewWatch connects two signal handlers that count
 * finished loads and collect refused addresses in its State. Setup errors abort the process,
 * whereas script errors and timeouts come back as return values. The application must outlive a
 * ViewWatch, which keeps a reference to it.
 */
#include "web_page.hpp"

#include "context/build_generated_context.hpp"

#include <base/callback_box.hpp>
#include <base/glib_ptr.hpp>

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>

namespace shell_entry_test {

keel::Context real_context() {
    auto context = korva::context::build_generated_context(korva::context::embedded_assets());
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().c_str());
        std::abort();
    }
    return std::move(*context);
}

keel::Application start_app(keel::SetupHook setup, keel::CommandHandler handler) {
    keel::Builder builder(real_context(), std::move(setup), std::move(handler));
    builder.ephemeral_storage(true);
    auto built = std::move(builder).build();
    if (!built) {
        std::fprintf(stderr, "build: %s\n", built.error().c_str());
        std::abort();
    }
    auto started = built->start();
    if (!started) {
        std::fprintf(stderr, "setup: %s\n", started.error().c_str());
        std::abort();
    }
    return std::move(*built);
}

namespace {

// Shared by run_js() and its callback. The result starts as an error, so it cannot pass for an
// answer before on_js_done() has filled it in.
struct JsCall {
    bool done = false;
    std::expected<keel::Json, std::string> result = std::unexpected(std::string("no answer"));
};

void on_js_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the boxed reference that run_js() handed over. It is separate from the caller's
    // own, so an answer that arrives after a timeout still writes into a live JsCall.
    const auto call = base::adopt_box<std::shared_ptr<JsCall>>(data);
    base::GErrorPtr error;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, base::out(error));
    auto& out = **call;
    if (!value) {
        out.result = std::unexpected(std::string(error ? error->message : "script failed"));
    } else {
        // The finish call passes ownership of the value, so it is adopted without taking a further
        // reference.
        auto held = base::GObjectPtr<JSCValue>::adopt(value);
        if (jsc_value_is_undefined(value)) {
            out.result = keel::Json(nullptr);
        } else {
            base::GCharPtr json(jsc_value_to_json(value, 0));
            // Parser exceptions are off, because one thrown here would have to pass through GLib's
            // C frames.
            out.result = json ? keel::Json::parse(json.get(), nullptr, false) : keel::Json(nullptr);
        }
    }
    out.done = true;
}

}  // namespace

std::expected<keel::Json, std::string> run_js(keel::Application& app, keel::Window& window, const std::string& body,
                                              std::chrono::milliseconds timeout) {
    auto call = std::make_shared<JsCall>();
    auto handed = window.with_webview([&](WebKitWebView* view) {
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       &on_js_done, base::box(call));
    });
    if (!handed) return std::unexpected(handed.error());
    if (!app.pump_until([&] { return call->done; }, timeout)) return std::unexpected(std::string("timed out"));
    return call->result;
}

struct ViewWatch::State {
    std::set<std::string> own_loads;
    std::vector<std::string> stopped;
    int finished = 0;
    WebKitWebView* view = nullptr;
    gulong policy_id = 0;
    gulong load_id = 0;
};

namespace {

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<ViewWatch::State*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // Frames of local documents (about:, blob:, data:) are no business of the test.
    if (!target.starts_with("http:") && !target.starts_with("https:")) return FALSE;
    // The whole address must match: after a load under a base ending in /a, a navigation to the
    // same address plus ?x=1 is still stopped.
    if (state->own_loads.contains(target)) return FALSE;
    state->stopped.push_back(target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // WebKit sends this event after a failed load too, so the count means ended, not succeeded.
    if (event == WEBKIT_LOAD_FINISHED) ++static_cast<ViewWatch::State*>(data)->finished;
}

}  // namespace

ViewWatch::ViewWatch(keel::Application& app, keel::Window window)
    : app_(app), window_(std::move(window)), state_(std::make_shared<State>()) {
    (void)window_.with_webview([state = state_.get()](WebKitWebView* view) {
        state->view = view;
        state->policy_id = g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), state);
        state->load_id = g_signal_connect(view, "load-changed", G_CALLBACK(on_load), state);
    });
}

ViewWatch::~ViewWatch() {
    (void)window_.with_webview([state = state_.get()](WebKitWebView* view) {
        // An id still at 0 was never connected. The handlers hold a raw pointer to the State, so
        // they must go before the State is released.
        if (state->policy_id) g_signal_handler_disconnect(view, state->policy_id);
        if (state->load_id) g_signal_handler_disconnect(view, state->load_id);
    });
}

bool ViewWatch::load_html(const std::string& html, const std::string& base_url, std::chrono::milliseconds timeout) {
    // Read before the load starts so that earlier loads do not count: with 2 finished so far, the
    // wait ends at 3.
    int before = state_->finished;
    // Must come before the load, since on_decide() looks the address up while that load is being
    // decided.
    state_->own_loads.insert(base_url);
    auto handed = window_.with_webview(
        [&](WebKitWebView* view) { webkit_web_view_load_html(view, html.c_str(), base_url.c_str()); });
    if (!handed) return false;
    return app_.pump_until([&] { return state_->finished > before; }, timeout);
}

bool ViewWatch::wait_for_stopped(std::size_t n, std::chrono::milliseconds timeout) {
    return app_.pump_until([&] { return state_->stopped.size() >= n; }, timeout);
}

const std::vector<std::string>& ViewWatch::stopped() const { return state_->stopped; }
void ViewWatch::clear_stopped() { state_->stopped.clear(); }

}  // namespace shell_entry_test
