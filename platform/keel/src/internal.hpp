// Inner records of keel shared by its sources. Not installed; nothing here is API.
#pragma once

#include "keel/acl.hpp"
#include "keel/app.hpp"
#include "base/callback_box.hpp"
#include "base/glib_ptr.hpp"
#include "keel/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace keel::detail {

inline constexpr std::string_view kAssetScheme = "keel";
inline constexpr std::string_view kLocalOrigin = "keel://localhost";
inline constexpr std::size_t kKeyLength = 20;
inline constexpr std::size_t kTokenLength = 32;
inline constexpr std::string_view kUnknownFrame =
    "IPC request refused: unknown frame";  // no live document has the token

// Z85 of 16 random bytes from the system's generator.
std::string make_invoke_key();
// Random lower-case hex text of n bytes (names of the per-run world and DOM events).
std::string random_hex(std::size_t bytes);
std::string z85_encode(const std::uint8_t* data, std::size_t size);  // size % 4 == 0
bool constant_time_equal(std::string_view a, std::string_view b);

// Answers a custom-scheme IPC request (main thread): status, JSON body, CORS for origin.
void finish_ipc_request(WebKitURISchemeRequest* request, int status, std::string body, const std::string& origin);
// Answers a script message (main thread): ok, text is JSON; else text is the error's JSON.
// tagged: the caller proved the key, and is answered through the engine's cheaper reply.
void return_message_answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, std::string_view text,
                           bool tagged);

using UserScriptPtr = base::GRefPtr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;

// Runs f on the main thread: at once there, else from the main loop (GTK and WebKit objects
// must be let go on the thread that runs them).
void on_main_thread_later(std::function<void()> f);
bool is_main_thread();

// Something posted to the main loop by a thread that waits for it.
struct Waiter {
    virtual ~Waiter() = default;
    virtual void run() = 0;                    // main thread
    virtual void fail(std::string error) = 0;  // loop gone
};

std::string closed_text(const std::string& label);

enum class LoopState { NotStarted, Running, Ended };

struct WindowCore;
struct Document;

struct AppCore : std::enable_shared_from_this<AppCore> {
    Context context;
    SetupHook setup;
    CommandHandler handler;
    bool ephemeral = false;

    std::string key;        // invoke key, never logged
    std::string world;      // isolated script world of the relay
    std::string req_event;  // DOM event types between page script and relay
    std::string res_event;
    std::string main_world_script;
    std::string relay_script;
    bool inject_page_object = false;
    std::vector<std::string> extra_global_scripts;

    base::GObjectPtr<WebKitWebsiteDataManager> data_manager;
    base::GObjectPtr<WebKitWebContext> web_context;
    base::GMainLoopPtr loop;  // made by run(); set before loop_state turns running

    std::thread::id main_thread;
    std::atomic<LoopState> loop_state{LoopState::NotStarted};
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_code{0};
    bool run_mode = false;  // run(): the last window closing ends the loop

    mutable std::mutex mutex;  // windows, state, waiters
    std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
    std::map<std::type_index, std::shared_ptr<void>> state;
    std::set<std::shared_ptr<Waiter>> waiters;

    // Clearing website data is asynchronous in the engine; loads asked for on the main thread
    // meanwhile wait for it so that they never race the clear.
    int clears_in_flight = 0;
    std::vector<std::function<void()>> after_clear;

    ~AppCore();

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
    App handle() { return App(shared_from_this()); }

    // Runs f on the main thread and gives its result: at once on the main thread, else posted
    // and waited for (bounded by kMainThreadWait; fails when the loop is not running or ends).
    template <class R>
    std::expected<R, std::string> call_on_main(std::function<std::expected<R, std::string>()> f);
    // Posts f to the main loop without waiting (dropped when the loop is not running).
    void post(std::function<void()> f);

    void fail_waiters(const std::string& why);
    void request_exit(int code);
    void window_destroyed(const std::string& label);

    std::expected<Window, std::string> build_window(WindowOptions options);  // main thread
    Status emit_impl(std::optional<std::string_view> target, std::string_view event, const Json& payload);
    Status emit_text(std::optional<std::string_view> target, std::string_view event, std::string payload_text);
    void deliver_event(WindowCore& w, const std::string& event, const std::string& payload_text);

    // The access decisions made so far, by origin, window label and command: the tables never
    // change after start-up, so a decision is remembered, at most kMaxAccessDecisions of them.
    mutable std::map<std::string, std::expected<std::vector<const ResolvedEntry*>, std::string>, std::less<>>
        access_decisions;

    // IPC (ipc*.cpp)
    Status setup_web_context();
    void attach_ipc(WindowCore& w);
    // The access check of one call: the entries that admit it, or the refusal text.
    std::expected<std::vector<const ResolvedEntry*>, std::string> admit(const WindowCore& w,
                                                                        const struct FrameOrigin& origin,
                                                                        const std::string& command) const;
    void dispatch(std::shared_ptr<WindowCore> w, const struct FrameOrigin& origin, std::string command, Args args,
                  std::shared_ptr<ReplyState> reply);
    // An admitted call: core plugins or the program's handler.
    void run_admitted(std::shared_ptr<WindowCore> w, const struct FrameOrigin& origin, std::string command, Args args,
                      std::vector<const ResolvedEntry*> access, std::shared_ptr<ReplyState> reply);
    bool core_plugin(Invocation& inv, const struct FrameOrigin& origin);  // plugins.cpp; false when not a core command
    // Hands the document's queued events to its pending request for them, if any.
    void flush_events(Document& d);
};

// The origin a frame's relay registered with its token: judged once, at registration.
struct FrameOrigin {
    std::string text;                // as the engine gave it
    std::optional<CallOrigin> call;  // nullopt: opaque or unreadable, never admitted
    bool top = false;                // the web view's top frame
    std::string token;               // the document's token
};

struct ReplyState;

// One live document of a frame, known by the token its relay minted. It lives from the relay's
// registration until the document is hidden for good (the relay says so) or the top frame
// commits a new document (which ends every document of the old page), so the table holds only
// live documents, however many frames a page makes.
struct Document {
    FrameOrigin origin;
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> listeners;  // event -> handler ids
    std::deque<std::string> queued;    // event messages the page has not taken yet
    std::shared_ptr<ReplyState> wait;  // the page's pending request for events
};

// Where one answer goes: the reply of one script message, or one scheme request.
struct ReplyState {
    std::weak_ptr<AppCore> app;
    std::string command;
    std::atomic<bool> answered{false};
    // Set on the main thread, moved out when answering.
    base::GRefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref> message;
    base::GObjectPtr<JSCContext> js_context;
    bool tagged = false;  // see return_message_answer
    base::GObjectPtr<WebKitURISchemeRequest> request;
    std::string cors_origin;

    // First call wins. ok: text is JSON; else text is the error. Any thread.
    bool answer(bool ok, std::string text);
    ~ReplyState();
};

struct WindowCore : std::enable_shared_from_this<WindowCore> {
    std::weak_ptr<AppCore> app;
    std::string label;
    GtkWidget* window = nullptr;  // strong ref held via ref below
    base::GObjectPtr<GtkWidget> window_ref;
    WebKitWebView* view = nullptr;  // owned by window
    base::GObjectPtr<WebKitUserContentManager> content;
    std::atomic<bool> alive{false};
    bool drag_drop = true;
    bool fullscreen = false;
    Position last_position{-1000000, -1000000};
    Size last_size;

    std::vector<WindowEventHandler> handlers;                // main thread
    std::map<std::string, Document, std::less<>> documents;  // by token; main thread
    std::string recovery_address;                            // loaded when the content process ends
    std::optional<std::string> recovery_html;
    std::vector<std::chrono::steady_clock::time_point> recoveries;  // reloads after a content process ended

    void fire(const WindowEvent& e);  // main thread
    ~WindowCore();                    // GTK objects are let go on the main thread

    template <class R>
    std::expected<R, std::string> op(std::function<std::expected<R, std::string>(WindowCore&)> f);
};

template <class R>
struct TypedWaiter final : Waiter {
    std::function<std::expected<R, std::string>()> fn;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::expected<R, std::string>> result;

    // Runs under the lock: a waiter that gave up (time-out) never sees its closure run late, and
    // one whose closure has started waits for it, so closures may capture the caller's locals.
    void run() override {
        std::lock_guard lock(m);
        if (result) return;
        result.emplace(fn());
        cv.notify_all();
    }
    void fail(std::string error) override {
        std::lock_guard lock(m);
        if (!result) result.emplace(std::unexpected(std::move(error)));
        cv.notify_all();
    }
};

void post_waiter(std::shared_ptr<Waiter> w);

template <class R>
std::expected<R, std::string> AppCore::call_on_main(std::function<std::expected<R, std::string>()> f) {
    if (on_main_thread()) {
        if (loop_state.load() == LoopState::Ended) return std::unexpected("the event loop has ended");
        return f();
    }
    if (loop_state.load() != LoopState::Running) return std::unexpected("the event loop is not running");
    auto w = std::make_shared<TypedWaiter<R>>();
    w->fn = std::move(f);
    {
        std::lock_guard lock(mutex);
        if (loop_state.load() != LoopState::Running) return std::unexpected("the event loop is not running");
        waiters.insert(w);
    }
    post_waiter(w);
    std::unique_lock lock(w->m);
    bool done = w->cv.wait_for(lock, kMainThreadWait, [&] { return w->result.has_value(); });
    std::expected<R, std::string> out =
        done ? std::move(*w->result) : std::unexpected(std::string("timed out waiting for the main thread"));
    if (!done) w->result.emplace(std::unexpected(std::string("abandoned")));  // the late run is ignored
    lock.unlock();
    std::lock_guard g(mutex);
    waiters.erase(w);
    return out;
}

template <class R>
std::expected<R, std::string> WindowCore::op(std::function<std::expected<R, std::string>(WindowCore&)> f) {
    auto a = app.lock();
    if (!a) return std::unexpected(closed_text(label));
    return a->call_on_main<R>([self = shared_from_this(), f = std::move(f)]() -> std::expected<R, std::string> {
        if (!self->alive.load()) return std::unexpected(closed_text(self->label));
        return f(*self);
    });
}

}  // namespace keel::detail
