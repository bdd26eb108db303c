// keel/window.hpp: windows, each with exactly one web view, and the handle that controls them.
//
// Thread rules (for every Window operation and WindowBuilder::build):
// - On the main thread (the one running the loop) an operation runs at once.
// - On any other thread it is posted to the main loop and the caller blocks until it has run,
//   at most kMainThreadWait; it fails with an error text, never hangs, when the window is gone,
//   the loop has ended (or never started), or the main thread did not answer in time.
// - Never call one from a destructor that may run while the loop is being torn down.
// Window handles are cheap to copy and may outlive their window: operations then fail with
// "window <label> is closed".
#pragma once

#include "keel/context.hpp"
#include "keel/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace keel {

class App;
namespace detail {
struct AppCore;
struct WindowCore;
}  // namespace detail

inline constexpr std::chrono::seconds kMainThreadWait{30};

enum class WindowEventKind {
    Focused,         // Focused = gained (true) or lost (false)
    Moved,           // position
    Resized,         // size (inner, logical)
    CloseRequested,  // the user's close button or Window::close(); the window then closes
    Destroyed,       // last event of a window
    ScaleFactorChanged,
    ThemeChanged,  // dark
    DragDrop,      // paths dropped; only when the window's drag-and-drop handler is on
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Focused;
    bool focused = false;
    Position position;
    Size size;
    double scale_factor = 1;
    bool dark = false;
    std::vector<std::string> paths;
};

// Runs on the main thread, in registration order, for each event of the window.
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Window {
public:
    Window() = default;  // an empty handle: every operation fails

    const std::string& label() const noexcept;
    bool is_alive() const;  // any thread, never blocks
    App app() const;

    Status show();
    Status hide();
    Status focus();  // give the window the input focus
    Status close();  // as the user's close button
    Status set_decorations(bool on);
    Status maximize();
    Status unmaximize();
    Status set_fullscreen(bool on);
    Status set_size(Size inner);  // logical pixels
    Status set_min_size(std::optional<Size> inner);
    Status center();
    Status set_title(std::string title);
    std::expected<bool, std::string> is_maximized();
    std::expected<bool, std::string> is_fullscreen();
    std::expected<bool, std::string> is_focused();
    std::expected<bool, std::string> is_visible();
    std::expected<bool, std::string> is_decorated();
    std::expected<Size, std::string> inner_size();
    std::expected<std::string, std::string> title();

    // The web view's current address. While a load is pending this is already the requested
    // address, although the old document still runs and may still call; it names no caller and
    // must never decide what a page may do (an Invocation's origin and top_frame do that).
    std::expected<std::string, std::string> url();
    // Loads url (it must parse as an absolute URL).
    Status navigate(std::string url);
    // Clears all website data (cookies, storage, caches) of the application's web views. Off the
    // main thread it waits until the engine has finished (up to kMainThreadWait); on the main
    // thread it returns at once, and navigate() calls made meanwhile wait for the clearing.
    Status clear_all_browsing_data();
    // Runs f(view) on the main thread; off the main thread the call waits until f has run.
    // Closures handed over from one thread run in the order they were handed over.
    Status with_webview(std::function<void(WebKitWebView*)> f);
    // Evaluates a script in the page's top frame (page world); does not wait for its result.
    Status eval(std::string script);
    // Registers an event handler; any thread (posted when off the main thread).
    Status on_window_event(WindowEventHandler handler);

    bool operator==(const Window& o) const noexcept { return core_ == o.core_; }

private:
    friend struct detail::AppCore;
    friend struct detail::WindowCore;
    friend class App;
    friend class Application;
    explicit Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::WindowCore> core_;
};

class WindowBuilder {
public:
    WindowBuilder(App app, std::string label, WebviewUrl url);
    WindowBuilder& title(std::string t);
    WindowBuilder& inner_size(double width, double height);
    WindowBuilder& min_inner_size(double width, double height);
    WindowBuilder& maximized(bool on);
    WindowBuilder& visible(bool on);
    WindowBuilder& focused(bool on);
    WindowBuilder& decorations(bool on);
    WindowBuilder& resizable(bool on);
    WindowBuilder& drag_drop(bool on);
    WindowBuilder& initialization_script(std::string script);
    WindowBuilder& icon(Icon icon);
    WindowBuilder& recovery_url(WebviewUrl url);
    const WindowOptions& options() const noexcept { return options_; }
    // Builds the window and its web view and starts loading the first address. Fails with an
    // error text when the label is taken ("a window with the label <label> already exists"), the
    // label is empty, the address does not parse, or the loop is not running. Thread rules above.
    std::expected<Window, std::string> build();

private:
    std::shared_ptr<detail::AppCore> app_;
    WindowOptions options_;
};

}  // namespace keel
