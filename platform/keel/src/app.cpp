// The application: builder, loop, handle, managed state, exit and replies.
#include "internal.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace keel {

namespace {
// Carries the application through its life and moves work and answers to the main thread.
// Builder::build makes the AppCore on the calling thread, which becomes the main thread;
// Application then either runs the loop until exit or lets its caller pump it. loop_state goes
// from NotStarted through Running to Ended and decides what becomes of posts, waiting threads and
// exit requests. Other threads reach the main thread through idle sources on the default context,
// and ReplyState brings a command's answer back that way.
constexpr std::string_view kSetupFailed = "Failed to setup app: ";
constexpr std::string_view kNoAnswer = " gave no answer";
constexpr std::string_view kNoDisplay = "cannot start GTK: no display";
constexpr std::string_view kAppExists = "a keel application exists already in this process";

std::atomic<bool> g_app_exists{false};

// _exit skips static destructors and atexit handlers, which could clash with threads still
// running; the stdio buffers must therefore be flushed by hand.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

struct PostBox {
    std::move_only_function<void()> f;
};

gboolean run_posted(gpointer data) {
    auto* box = static_cast<PostBox*>(data);
    if (box->f) {
        // Moved into a local so that what the closure captured is let go as soon as it has run.
        auto f = std::move(box->f);
        f();
    }
    return G_SOURCE_REMOVE;
}

void attach_idle(GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
    // An idle source (not g_main_context_invoke) so that a post from the main thread runs later,
    // in order, and never re-enters the caller.
    auto s = base::GSourcePtr::adopt(g_idle_source_new());
    // Idle sources start at a lower priority; at the default one, posts are not held back by
    // redraws and a busy loop.
    g_source_set_priority(s.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(s.get(), fn, data, destroy);
    g_source_attach(s.get(), nullptr);
}
}  // namespace

namespace detail {

std::string closed_text(const std::string& label) { return "window " + label + " is closed"; }

namespace {
std::atomic<std::thread::id> g_main_thread{};
}

// Before build() has stored an id, g_main_thread equals no running thread, so this gives false
// everywhere.
bool is_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

// Takes no AppCore and does not look at loop_state, so ~AppCore can use it while the core is going
// away. On the main thread f runs before the call returns.
void on_main_thread_later(std::function<void()> f) {
    if (is_main_thread()) {
        f();
        return;
    }
    attach_idle(run_posted, base::box(PostBox{std::move(f)}), base::delete_box<PostBox>);
}

AppCore::~AppCore() {
    g_app_exists.store(false);
    // The closure takes the two pointers and not this, which is gone when it runs. On the main
    // thread the members are simply destroyed with the core.
    if (!is_main_thread())
        on_main_thread_later([c = std::move(web_context), m = std::move(data_manager)]() mutable {
            c.reset();
            m.reset();
        });
}

// The box shares ownership, so the waiter outlives a caller that timed out and left before the
// loop reached it.
void post_waiter(std::shared_ptr<Waiter> w) {
    using Box = std::shared_ptr<Waiter>;
    attach_idle(
        [](gpointer d) -> gboolean {
            base::unbox<Box>(d)->run();
            return G_SOURCE_REMOVE;
        },
        base::box(Box(std::move(w))), base::delete_box<Box>);
}

void AppCore::post(std::function<void()> f) {
    // Only Ended drops f: a post made before the start stays queued until the context is first
    // iterated.
    if (loop_state.load() == LoopState::Ended) return;
    attach_idle(run_posted, base::box(PostBox{std::move(f)}), base::delete_box<PostBox>);
}

void AppCore::fail_waiters(const std::string& why) {
    std::set<std::shared_ptr<Waiter>> all;
    {
        std::lock_guard lock(mutex);
        // Swapped out so that fail(), which takes the waiter's own lock, runs without this mutex
        // held. A woken caller then erases an entry that is already gone, which does no harm.
        all.swap(waiters);
    }
    for (auto& w : all) w->fail(why);
}

void AppCore::request_exit(int code) {
    // The code is stored before the flag, so a thread that sees the flag also reads a code that
    // was set with it.
    exit_code.store(code);
    exit_requested.store(true);
    switch (loop_state.load()) {
        case LoopState::Running:
            if (loop) g_main_loop_quit(loop.get());
            // A pumped application has no GMainLoop to quit; the wake-up gets pump_until out of
            // its blocking iteration so that it sees the request.
            g_main_context_wakeup(nullptr);
            return;
        case LoopState::Ended:
            end_process(code);
        case LoopState::NotStarted:
            return;  // run() ends at once with this code
    }
}

void AppCore::window_destroyed(const std::string& label) {
    bool none_left;
    {
        std::lock_guard lock(mutex);
        windows.erase(label);
        none_left = windows.empty();
    }
    // Only run() ends with its last window; a pumped application may go on without one. An exit
    // already asked for keeps its code, so exit(3) is not turned into 0 by the windows closing
    // after it.
    if (none_left && run_mode && !exit_requested.load()) request_exit(0);
}

namespace {
// One answer on its way to the engine; runs on the main thread.
struct Outgoing {
    base::GRefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref> msg;
    base::GObjectPtr<JSCContext> ctx;
    base::GObjectPtr<WebKitURISchemeRequest> req;
    std::string origin;
    bool ok = false;
    bool tagged = false;
    std::string text;

    void operator()() {
        if (msg) {
            return_message_answer(msg.get(), ctx.get(), ok, text, tagged);
        } else if (req) {
            finish_ipc_request(req.get(), ok ? 200 : 400, std::move(text), origin);
        }
        // Dropped here, on the main thread, since the posting thread may be the last to let go of
        // the shared Outgoing.
        msg = {};
        ctx = {};
        req = {};
    }
    // No loop left to answer through: the engine objects are left to the process end, since
    // dropping them off the main thread is not allowed.
    void abandon() {
        (void)msg.release();
        (void)ctx.release();
        (void)req.release();
    }
};
}  // namespace

bool ReplyState::answer(bool ok, std::string text) {
    // The exchange picks one winner among threads, and only the winner goes on to move the engine
    // objects out.
    if (answered.exchange(true)) return false;
    // An error becomes a JSON string, so that no "x" is sent as "no \"x\"". Invalid UTF-8 is
    // replaced, where a strict dump would throw.
    if (!ok) text = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    auto out = std::make_shared<Outgoing>();
    out->msg = std::move(message);
    out->ctx = std::move(js_context);
    out->req = std::move(request);
    out->origin = std::move(cors_origin);
    out->ok = ok;
    out->tagged = tagged;
    out->text = std::move(text);
    auto a = app.lock();
    // The main thread answers directly, even once the loop has ended; other threads need a loop
    // that can still take the post.
    if (a && a->on_main_thread()) {
        (*out)();
    } else if (a && a->loop_state.load() != LoopState::Ended) {
        a->post([out] { (*out)(); });
    } else {
        out->abandon();
    }
    return true;
}

ReplyState::~ReplyState() {
    // A handler that drops its reply unanswered still settles the page's call: for command open
    // the error is "Command open gave no answer".
    if (!answered.load()) answer(false, "Command " + command + std::string(kNoAnswer));
}

}  // namespace detail

// ---- Reply -------------------------------------------------------------------------------

Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

// False means that the answer was not taken: the handle is empty or an earlier answer won.
bool Reply::resolve(Json value) {
    if (!state_) return false;
    return state_->answer(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}
bool Reply::reject(std::string error) { return state_ && state_->answer(false, std::move(error)); }
bool Reply::answer(std::expected<Json, std::string> result) {
    return result ? resolve(std::move(*result)) : reject(std::move(result.error()));
}
bool Reply::answered() const noexcept { return state_ && state_->answered.load(); }

// ---- App ---------------------------------------------------------------------------------

const Context& App::context() const {
    static const Context empty;
    return core_ ? core_->context : empty;
}

// The first value of a type stays and a second one is refused with false, so registering again
// does not invalidate a pointer that state_erased gave out.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->state.emplace(type, std::move(value)).second;
}

// The lock covers the lookup only. Callers on several threads must guard the value itself.
void* App::state_erased(std::type_index type) const {
    if (!core_) return nullptr;
    std::lock_guard lock(core_->mutex);
    auto it = core_->state.find(type);
    return it == core_->state.end() ? nullptr : it->second.get();
}

void App::missing_state(const char* type_name) {
    std::fprintf(stderr, "keel: state() of a type that is not managed: %s\n", type_name);
    std::abort();
}

std::optional<Window> App::get_window(std::string_view label) const {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    auto it = core_->windows.find(label);
    if (it == core_->windows.end()) return std::nullopt;
    return Window(it->second);
}

// A snapshot: window_destroyed may erase from the map while a caller such as shutdown() walks the
// result.
std::vector<Window> App::windows() const {
    std::vector<Window> out;
    if (!core_) return out;
    std::lock_guard lock(core_->mutex);
    for (auto& [_, w] : core_->windows) out.push_back(Window(w));
    return out;
}

WindowBuilder App::window_builder(std::string label, WebviewUrl url) const {
    return WindowBuilder(*this, std::move(label), std::move(url));
}

Status App::emit(std::string_view event, const Json& payload) const {
    if (!core_) return std::unexpected("no application");
    return core_->emit_impl(std::nullopt, event, payload);
}

Status App::emit_to(std::string_view target, std::string_view event, const Json& payload) const {
    if (!core_) return std::unexpected("no application");
    return core_->emit_impl(target, event, payload);
}

Status App::emit_serialized(std::string_view event, std::string json_text) const {
    if (!core_) return std::unexpected("no application");
    return core_->emit_text(std::nullopt, event, std::move(json_text));
}

// With a core the call returns unless the loop has ended; an empty handle ends the process at
// once.
void App::exit(int code) const {
    if (core_)
        core_->request_exit(code);
    else
        end_process(code);
}

// ---- Builder -----------------------------------------------------------------------------

Builder::Builder(Context context, SetupHook setup, CommandHandler handler)
    : context_(std::move(context)), setup_(std::move(setup)), handler_(std::move(handler)) {}

Builder& Builder::ephemeral_storage(bool on) {
    ephemeral_ = on;
    return *this;
}

std::expected<Application, std::string> Builder::build() && {
    // Claims the one slot in a single step, so two threads cannot both pass. ~AppCore frees it
    // again, also when a later step of build() fails.
    if (g_app_exists.exchange(true)) return std::unexpected(std::string(kAppExists));
    // Plain gtk_init: no GApplication, so no application identifier and no single-instance hand-over.
    if (!gtk_init_check(nullptr, nullptr)) {
        g_app_exists.store(false);
        return std::unexpected(std::string(kNoDisplay));
    }
    auto core = std::make_shared<detail::AppCore>();
    core->context = std::move(context_);
    core->setup = std::move(setup_);
    core->handler = std::move(handler_);
    core->ephemeral = ephemeral_;
    // Set before the web context is made, so that a failure there lets the core release its engine
    // objects on this thread.
    core->main_thread = std::this_thread::get_id();
    detail::g_main_thread.store(core->main_thread);
    core->key = detail::make_invoke_key();
    if (auto r = core->setup_web_context(); !r) return std::unexpected(r.error());
    return Application(std::move(core));
}

// ---- Application -------------------------------------------------------------------------

Application::Application(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() {
    // Serves an application that was started and pumped, since run() does not return. core_ is
    // null after a move.
    if (core_ && core_->loop_state.load() == detail::LoopState::Running) shutdown();
}

App Application::handle() const { return App(core_); }

namespace {
// The configured windows are built before the setup hook runs. The first error stops the start,
// and windows built by then are left to the caller.
Status start_app(detail::AppCore& core) {
    App app = core.handle();
    for (const WindowOptions& o : core.context.config.windows) {
        if (auto w = core.build_window(o); !w) return std::unexpected(w.error());
    }
    if (core.setup) return core.setup(app);
    return {};
}
}  // namespace

void Application::run() {
    detail::AppCore& core = *core_;
    if (core.exit_requested.load()) end_process(core.exit_code.load());
    core.run_mode = true;
    // The loop must exist before the state turns Running, because request_exit on another thread
    // uses it once it sees that state.
    core.loop = base::GMainLoopPtr::adopt(g_main_loop_new(nullptr, FALSE));
    core.loop_state.store(detail::LoopState::Running);
    auto* self = core_.get();
    // Start-up runs inside the loop, and its high priority puts it ahead of posts queued earlier
    // at the default one.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer d) -> gboolean {
            auto* c = static_cast<detail::AppCore*>(d);
            if (auto r = start_app(*c); !r) {
                std::fprintf(stderr, "%.*s%s\n", int(kSetupFailed.size()), kSetupFailed.data(), r.error().c_str());
                end_process(1);
            }
            return G_SOURCE_REMOVE;
        },
        self, nullptr);
    // A quit that comes before g_main_loop_run is lost, as that call marks the loop running again;
    // an exit already requested must skip it.
    if (!core.exit_requested.load()) g_main_loop_run(core.loop.get());
    // Ended comes before the waiters are failed: call_on_main checks the state again under the
    // mutex when it inserts, so a waiter is either in the set failed here or refused.
    core.loop_state.store(detail::LoopState::Ended);
    core.fail_waiters("the event loop has ended");
    end_process(core.exit_code.load());
}

// For callers that pump the loop themselves: no GMainLoop is made and run_mode stays false.
Status Application::start() {
    core_->loop_state.store(detail::LoopState::Running);
    return start_app(*core_);
}

bool Application::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    bool fired = false;
    // The timer also wakes the blocking iteration below, so the time-out works when nothing else
    // happens. A negative timeout counts as 0.
    guint wake = g_timeout_add_full(
        G_PRIORITY_HIGH, static_cast<guint>(std::max<std::int64_t>(0, timeout.count())),
        [](gpointer d) -> gboolean {
            *static_cast<bool*>(d) = true;
            return G_SOURCE_REMOVE;
        },
        &fired, nullptr);
    bool ok = done();
    while (!ok && !fired && !core_->exit_requested.load()) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    // A timer that fired has removed itself. One still pending must go, because it points at the
    // local fired.
    if (!fired) g_source_remove(wake);
    return ok;
}

void Application::pump_for(std::chrono::milliseconds duration) {
    pump_until([] { return false; }, duration);
}

std::optional<int> Application::exit_code() const {
    if (!core_->exit_requested.load()) return std::nullopt;
    return core_->exit_code.load();
}

// Acts only while Running, so a second call does nothing.
void Application::shutdown() {
    if (core_->loop_state.load() != detail::LoopState::Running) return;
    for (Window& w : handle().windows()) {
        if (auto* core = w.core_.get(); core && core->window) gtk_widget_destroy(core->window);
    }
    // Still Running here, so work that the destroyed windows set off and answers already posted
    // get a short time to be handled.
    pump_for(std::chrono::milliseconds(50));
    core_->loop_state.store(detail::LoopState::Ended);
    core_->fail_waiters("the event loop has ended");
}

}  // namespace keel
