// The main window when its web content process ends: the setup hook has it come back on the
// start address, never on the page it had moved on to (a hand-off address is good for one use).
#include "korva/build_settings.hpp"
#include "main/setup.hpp"
#include "web_page.hpp"

#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>

namespace {

using namespace shell_entry_test;

TEST(Recovery, MainWindowReturnsToTheStartAddressWhenItsContentProcessEnds) {
    ::setenv("KORVA_SHARED_SIGNIN", "0", 1);
    const std::string start(korva::settings::kPanelUrl);
    auto app = start_app(korva::shell::make_setup_hook("t", std::make_shared<const std::string>(start)),
                         [](keel::Invocation&) { return false; });
    auto main = app.handle().get_window("main");
    ASSERT_TRUE(main);
    ViewWatch watch(app, *main);
    const std::string elsewhere = "https://" + std::string(korva::settings::kPanelHost) + "/app/other?ticket=used";
    ASSERT_TRUE(watch.load_html("<!doctype html><p>moved on</p>", elsewhere));
    watch.clear_stopped();

    ASSERT_TRUE(main->with_webview([](WebKitWebView* view) { webkit_web_view_terminate_web_process(view); }));
    // The reload is a navigation the watch stops (no network here): it names the start address.
    ASSERT_TRUE(watch.wait_for_stopped(1, std::chrono::seconds(10)));
    EXPECT_EQ(watch.stopped().front(), start);
}

}  // namespace
