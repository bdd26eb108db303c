// A small fixture for driving real web views of a keel application from a test on the main
// thread: the real generated context, script evaluation that awaits promises, and a watch on a
// view's loads and navigations (navigations the test did not start are recorded and stopped, so
// that pages with the panel's origin need no network).
#pragma once

#include <keel/app.hpp>
#include <keel/window.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace shell_entry_test {

using namespace std::chrono_literals;

// The application context the program itself runs with.
keel::Context real_context();

// Builds and starts an application (ephemeral storage) with the given hook and handler.
keel::Application start_app(keel::SetupHook setup, keel::CommandHandler handler);

// Runs body as the body of an async function in the window's top frame (main world) and gives
// the JSON of what it returns (null for undefined), or the script's error.
std::expected<keel::Json, std::string> run_js(keel::Application& app, keel::Window& window, const std::string& body,
                                              std::chrono::milliseconds timeout = 10s);

// Watches one web view. Loads the test starts through load_html() and loads of local documents
// (about:, blob:, data:) are let through; every other http(s) navigation, of any frame, is
// recorded and ignored.
class ViewWatch {
public:
    ViewWatch(keel::Application& app, keel::Window window);
    ~ViewWatch();
    ViewWatch(const ViewWatch&) = delete;
    ViewWatch& operator=(const ViewWatch&) = delete;

    // Loads html with base_url as the page's address and waits until the load finished.
    bool load_html(const std::string& html, const std::string& base_url, std::chrono::milliseconds timeout = 10s);
    // Waits until at least n navigations were stopped, or timeout.
    bool wait_for_stopped(std::size_t n, std::chrono::milliseconds timeout = 5s);
    const std::vector<std::string>& stopped() const;
    void clear_stopped();

    struct State;

private:
    keel::Application& app_;
    keel::Window window_;
    std::shared_ptr<State> state_;
};

}  // namespace shell_entry_test
