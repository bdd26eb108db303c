// keel/app.hpp: the application: builder, run, the application handle, managed state, events,
// exit, and the command invocation that reaches the program's handler.
//
// Thread rules:
// - Builder::build() and Application::run()/start()/pump_until() run on the main thread: the
//   thread that calls build() becomes the GTK thread.
// - The setup hook and the command handler are called on the main thread; while they run the
//   loop waits. Window operations called there run at once, but they must not wait for a worker
//   that itself needs the main thread (such a worker's call fails after kMainThreadWait):
//   spawn the work and answer from the task instead.
// - App: emit(), exit(), state access, windows() and get_window() may be called from any thread
//   and never block: emit() delivers at once on the main thread and posts from other threads
//   (in the order of the calls).
// - Reply: resolve()/reject() from any thread, never blocking; the answer reaches the page via
//   the main loop.
#pragma once

#include "keel/context.hpp"
#include "keel/json.hpp"
#include "keel/window.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace keel {

inline constexpr std::string_view kKeelVersion = "0.1.0";

namespace detail {
struct AppCore;
struct ReplyState;
}  // namespace detail

// A cheap, copyable handle of the running application.
class App {
public:
    App() = default;

    const Context& context() const;

    // Managed state: one value per type. manage() stores value when the type has none yet and
    // returns true; otherwise it keeps the first value, drops this one and returns false.
    template <class T>
    bool manage(T value) const {
        return manage_erased(std::type_index(typeid(T)), std::shared_ptr<void>(std::make_shared<T>(std::move(value))));
    }
    // The managed value, or nullptr when none of that type is managed. The value lives as long
    // as the application; T must do its own locking when shared between threads.
    template <class T>
    T* try_state() const {
        return static_cast<T*>(state_erased(std::type_index(typeid(T))));
    }
    // The managed value; a type that is not managed is a programming error (abort with message).
    template <class T>
    T& state() const {
        T* p = try_state<T>();
        if (!p) missing_state(typeid(T).name());
        return *p;
    }

    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    WindowBuilder window_builder(std::string label, WebviewUrl url) const;

    // Sends event name with payload to every listener of every page of every window, in the
    // order emitted: each document whose listeners took the event runs it once per listener,
    // and no later document of the frame gets it. Names: non-empty, only ASCII letters, digits, "-", "/", ":" and "_".
    Status emit(std::string_view event, const Json& payload) const;
    // The same, to the pages of the window labelled target only.
    Status emit_to(std::string_view target, std::string_view event, const Json& payload) const;
    // The same with the payload already serialised as JSON text, sent as it is (so its members
    // keep their order; Json keeps object members sorted). A text that is not JSON is an error.
    Status emit_serialized(std::string_view event, std::string json_text) const;

    // Ends the loop with code; any thread, never blocks. Under run() the process then ends with
    // code; called before run(), run() ends at once with it; in a test that pumps the loop
    // itself, pump_until() returns and exit_code() gives it. Once the loop has ended for good
    // (after run() or shutdown()), it flushes the standard streams and ends the process itself.
    void exit(int code) const;

    bool operator==(const App& o) const noexcept { return core_ == o.core_; }

private:
    friend struct detail::AppCore;
    friend class Application;
    friend class WindowBuilder;
    friend class Window;
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
    bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
    void* state_erased(std::type_index type) const;
    [[noreturn]] static void missing_state(const char* type_name);
    std::shared_ptr<detail::AppCore> core_;
};

// The arguments of a call: a JSON value, or a raw byte payload (ArrayBuffer / typed array).
class Args {
public:
    Args() = default;
    explicit Args(Json json) : value_(std::move(json)) {}
    explicit Args(Bytes bytes) : value_(std::move(bytes)) {}
    bool is_bytes() const noexcept { return std::holds_alternative<Bytes>(value_); }
    // The JSON value; for a byte payload an empty object is not invented: nullptr.
    const Json* json() const noexcept { return std::get_if<Json>(&value_); }
    const Bytes* bytes() const noexcept { return std::get_if<Bytes>(&value_); }

private:
    std::variant<Json, Bytes> value_ = Json::object();
};

// The one answer of a call. Move-only; the first resolve()/reject() wins and returns true, later
// ones are ignored and return false. A reply dropped without answer rejects the page's promise
// with "Command <name> gave no answer", so no promise is left pending.
class Reply {
public:
    Reply() = default;
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    bool resolve(Json value);
    bool reject(std::string error);
    bool answer(std::expected<Json, std::string> result);
    bool answered() const noexcept;

private:
    friend struct detail::AppCore;
    explicit Reply(std::shared_ptr<detail::ReplyState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ReplyState> state_;
};

// One admitted page call. The handler may move the whole invocation into a task (spawn) and
// answer later; it must then return true.
struct Invocation {
    std::string command;  // exactly as the page passed it
    Args args;
    Window window;  // the calling window (its one web view made the call)
    App app;
    Reply reply;
    std::string origin;      // engine-given origin of the calling document ("keel://localhost" for local pages)
    bool top_frame = false;  // the call came from the document of the web view's top frame
    std::vector<const ResolvedEntry*> access;  // the entries that admitted the call

    Window& webview() noexcept { return window; }
};

// Called on the main thread for every admitted call. Returns true when it recognised the name
// (it has answered or will answer through reply); false when it did not, without answering:
// keel then rejects with "Command " + name + " not found".
using CommandHandler = std::function<bool(Invocation&)>;
// Called once on the main thread when the loop starts. An error stops the program:
// "Failed to setup app: " + text, exit status 1.
using SetupHook = std::function<Status(App&)>;

class Application {
public:
    Application(Application&&) noexcept;
    Application& operator=(Application&&) noexcept;
    ~Application();

    App handle() const;

    // Starts the loop: builds the configuration's windows, calls the setup hook, runs until
    // exit() or until the last window has closed (code 0), then ends the process with the exit
    // code, without returning. A failing setup hook ends it with status 1 after writing
    // "Failed to setup app: " + text on standard error. Main thread.
    [[noreturn]] void run();

    // For tests and embedders that drive the loop themselves: does what run() does before the
    // loop (configuration windows, setup hook) and returns the hook's result. Main thread.
    Status start();
    // Iterates the main loop until done() is true, exit() was called or timeout passed; returns
    // done(). Main thread.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Iterates the main loop for duration (or until exit()). Main thread.
    void pump_for(std::chrono::milliseconds duration);
    // The code given to exit(), once it was called.
    std::optional<int> exit_code() const;
    // Closes every window and ends the loop, without ending the process (tests). Main thread.
    void shutdown();

private:
    friend class Builder;
    explicit Application(std::shared_ptr<detail::AppCore> core);
    std::shared_ptr<detail::AppCore> core_;
};

class Builder {
public:
    Builder(Context context, SetupHook setup, CommandHandler handler);
    // Keep website data in memory only (tests); default: on disk under the user's data and cache
    // folders, in a folder named after the configuration identifier.
    Builder& ephemeral_storage(bool on);
    // Starts GTK (without an application identifier), makes a fresh invoke key, compiles and
    // checks what the context needs, and registers keel's schemes. Fails when there is no display
    // or the context is unusable. Main thread; one application per process at a time.
    std::expected<Application, std::string> build() &&;

private:
    Context context_;
    SetupHook setup_;
    CommandHandler handler_;
    bool ephemeral_ = false;
};

}  // namespace keel
