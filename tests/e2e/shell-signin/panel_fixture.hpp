// A real keel application, with the shell's dispatcher as its command handler, whose pages at the
// panel's origin call the sign-in commands and report each answer back, and a loopback proxy that keeps the web views
// (and, in the real binary, the HTTPS client) from ever leaving 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <keel/keel.hpp>

#include "loopback_proxy.hpp"

#include "signin_support.hpp"

namespace korva::test {

// What a page got from one call.
struct PageAnswer {
    bool ok = false;
    keel::Json value;   // ok
    std::string error;  // !ok
};

class PanelApp {
public:
    // The sign-in commands of its pages use settings, kept as managed state as the setup hook
    // keeps the program's.
    explicit PanelApp(korva::signin_shell::SigninSettings settings = {});
    ~PanelApp();

    keel::App app() const { return application_->handle(); }
    keel::Application& application() { return *application_; }

    // A window on a page at base_url (default: the built-in panel address) that can call commands.
    keel::Window open_page(const std::string& label, const std::string& base_url = "");

    // Calls command from the page of window with JSON arguments and waits for its answer.
    PageAnswer call(keel::Window& window, const std::string& command, const keel::Json& args = keel::Json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return application_->pump_until(done, timeout);
    }
    void pump_for(std::chrono::milliseconds d) { application_->pump_for(d); }

    // The cookies the web views hold for url (main thread, pumps until WebKit answers).
    std::vector<std::string> cookies_for(keel::Window& window, const std::string& url);
    // Sets a cookie from the page's own script.
    void set_page_cookie(keel::Window& window, const std::string& cookie);

    const LoopbackProxy& proxy() const { return proxy_; }

    // Arms the shell's signed-out-elsewhere watcher (handler and thread) on window. Its thread
    // lives on until a tick finds the window gone, reading whatever sign-in folder is current, so
    // the destructor waits out one tick: no later test's stamp is taken by this test's thread.
    void arm_signed_out_watcher(const keel::Window& window, const std::string& start_address);

    // Every address a page load of the window labelled label started with, in order (the first
    // page included). A load that then fails (these go to the refusing proxy) still counts.
    std::vector<std::string> loads_started(const std::string& label);
    // Pumps until the last started load of label is url.
    bool wait_for_load(const std::string& label, const std::string& url, std::chrono::milliseconds timeout);

private:
    bool handle(keel::Invocation& call);
    LoopbackProxy proxy_;
    std::optional<keel::Application> application_;
    std::mutex mutex_;
    std::map<std::string, PageAnswer> answers_;
    std::map<std::string, std::vector<std::string>> loads_;
    int next_id_ = 0;
    bool proxy_set_ = false;
    bool watcher_armed_ = false;
};

}  // namespace korva::test
