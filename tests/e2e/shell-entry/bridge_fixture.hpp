// An application whose command handler answers the text-to-speech commands and records them,
// and windows on pages with the panel's origin carrying the shell's composed script.
#pragma once

#include "korva/build_settings.hpp"
#include "commands/init_script.hpp"
#include "web_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <deque>
#include <vector>

namespace shell_entry_test {

// kPanel is the whole panel address and kHost only its host. kOrigin has the form in which a
// message event reports its sender, scheme and host with no path, so the tests can compare it
// directly.
inline const std::string kPanel(korva::settings::kPanelUrl);
inline const std::string kHost(korva::settings::kPanelHost);
inline const std::string kOrigin = "https://" + kHost;
// The body text doubles as the load marker: open() waits until the document shows exactly these
// words, so the two must change together.
inline const std::string kPage = "<!doctype html><html><body>panel page</body></html>";

struct Recorder {
    // Yes and No resolve the probe with true or false, Fails rejects it, and Later leaves it
    // pending until the test answers it.
    enum class Availability { Yes, No, Fails, Later };
    Availability availability = Availability::Yes;
    // Command and arguments in order of arrival, repeats included. The arguments are null when the
    // call carried no JSON.
    std::vector<std::pair<std::string, keel::Json>> calls;
    // Empty until such a probe arrives, and a further one would replace it, so a test checks it
    // before resolving.
    std::optional<keel::Reply> held;  // the tts_available reply, for Availability::later

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, _] : calls) out.push_back(name);
        return out;
    }
    std::vector<keel::Json> spoken() const {
        std::vector<keel::Json> out;
        for (const auto& [name, args] : calls)
            if (name == "tts_speak") out.push_back(args);
        return out;
    }
};

// The test and the command handler share one Recorder: the test sets how the probe is answered,
// the page's script makes calls, and the test reads back what arrived.
class BridgeFixture : public testing::Test {
protected:
    void SetUp() override {
        // Made before the application, because the handler captures its own shared pointer to it.
        // Each test starts with an empty record.
        recorder_ = std::make_shared<Recorder>();
        app_.emplace(start_app([](keel::App&) { return keel::Status{}; },
                               [rec = recorder_](keel::Invocation& call) {
                                   // Other commands are left out of the record, so the exact call
                                   // lists the tests expect hold only the tts_ ones.
                                   if (!call.command.starts_with("tts_")) return false;
                                   // Recorded before the reply, so whatever the script does on an
                                   // answer comes after this entry.
                                   rec->calls.emplace_back(call.command,
                                                           call.args.json() ? *call.args.json() : nullptr);
                                   if (call.command != "tts_available") {
                                       call.reply.resolve(nullptr);
                                   } else if (rec->availability == Recorder::Availability::Yes) {
                                       call.reply.resolve(true);
                                   } else if (rec->availability == Recorder::Availability::No) {
                                       call.reply.resolve(false);
                                   } else if (rec->availability == Recorder::Availability::Fails) {
                                       call.reply.reject("no voice here");
                                   } else {
                                       // Moving the reply out keeps it usable after the handler
                                       // returns, and the script goes on waiting for its probe.
                                       rec->held.emplace(std::move(call.reply));
                                   }
                                   return true;
                               }));
    }
    void TearDown() override {
        // The window handles go before the application they belong to is shut down.
        windows_.clear();
        if (app_) app_->shutdown();
    }

    // A window labelled so that the access tables admit its calls, on page_url, with the
    // preludes in front of the shell's script for start.
    keel::Window& open(const std::vector<std::string>& preludes = {}, const std::string& start = kPanel,
                       const std::string& page_url = kPanel, int copies = 1) {
        // The number follows the count of windows opened so far, private-1 and then private-2.
        // Windows are not removed before TearDown, so labels do not repeat within a test.
        auto builder = app_->handle().window_builder("private-" + std::to_string(windows_.size() + 1),
                                                     keel::WebviewUrl::from_html(kPage, page_url));
        for (const auto& p : preludes) builder.initialization_script(p);
        // With copies = 2 the same document runs the script twice, which is how the single
        // installation is tested.
        for (int i = 0; i < copies; ++i)
            builder.initialization_script(korva::shell::main_window_init_script(start, "en"));
        auto window = builder.build();
        EXPECT_TRUE(window) << window.error();
        // A deque keeps references to its elements valid on push_back, so a window returned by an
        // earlier open() can still be used after a later one.
        windows_.push_back(*window);
        keel::Window& w = windows_.back();
        // Wait for the page itself (the view's initial blank document is complete at once).
        EXPECT_TRUE(app_->pump_until(
            [&] {
                // A script that fails while the page is still loading counts as not ready, and the
                // polling goes on.
                return js(w,
                          "return location.href !== 'about:blank' && document.readyState === 'complete' &&"
                          " !!document.body && document.body.textContent === 'panel page';")
                           .value_or(false) == true;
            },
            10s));
        return w;
    }

    std::expected<keel::Json, std::string> js(keel::Window& w, const std::string& body) {
        return run_js(*app_, w, body);
    }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds t = 5s) {
        return app_->pump_until(done, t);
    }
    // For checks that nothing happened: there is no event to wait for, so the application simply
    // runs for a while.
    void settle(std::chrono::milliseconds t = 400ms) { app_->pump_for(t); }

    std::shared_ptr<Recorder> recorder_;
    std::optional<keel::Application> app_;
    std::deque<keel::Window> windows_;
};

}  // namespace shell_entry_test
