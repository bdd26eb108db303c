// The sign-in state query against a keyring that does not answer: the panel's other calls go
// on meanwhile. A private session bus with its own gnome-keyring, which the test pauses.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "build_generated_context.hpp"
#include "keel_fixture.hpp"
#include "keyring_support.hpp"
#include "korva/build_settings.hpp"
#include "commands/dispatch.hpp"
#include "commands/updater.hpp"

using keel::Json;
using keel::testing::TestApp;

namespace {

TEST(SlowKeyring, StateQueryNeverHoldsThePanelsOtherCalls) {
    korva::test::PrivateBus bus;  // before anything here touches D-Bus
    korva::test::PrivateKeyring keyring(bus);
    auto context = korva::context::build_generated_context(korva::context::embedded_assets());
    ASSERT_TRUE(context) << context.error();
    auto app = TestApp::start({.context = std::move(*context),
                               .handler = korva::shell::dispatch_command,
                               .setup = [](keel::App& a) -> keel::Status {
                                   korva::shell::manage_update_slot(a);
                                   return {};
                               }});
    ASSERT_TRUE(app) << app.error();
    const std::string panel = "https://" + std::string(korva::settings::kPanelHost) + "/app/tile-toggle";
    auto w = (*app)->open_html("main", keel::testing::html_page("<p>panel</p>"), panel);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ((*app)->eval_json(*w, "return await window.__KEEL__.core.invoke('korva_signin_state');"),
              Json({{"signed_in", false}}));

    const pid_t pid = korva::test::secret_service_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    // Resumed after 3 s whatever happens, so that a shell that waits for it cannot wait for ever.
    std::thread resume([pid] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ::kill(pid, SIGCONT);
    });
    auto order = (*app)->eval_json(*w, R"(
        const k = window.__KEEL__.core.invoke;
        const order = [];
        const state = k('korva_signin_state').then(v => order.push('state:' + v.signed_in));
        await k('korva_app_ready').then(() => order.push('ready'));
        await state;
        return order;)",
                                   std::chrono::seconds(30));
    resume.join();
    EXPECT_EQ(order, Json::parse(R"(["ready", "state:false"])"));
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("NO_AT_BRIDGE", "1", 1);  // the private bus has no accessibility bus to start
    const auto dir = std::filesystem::temp_directory_path() / ("korva-slow-keyring." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("KORVA_SIGNIN_DIR", dir.c_str(), 1);
    ::unsetenv("KORVA_SHARED_SIGNIN");
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::fflush(nullptr);
    ::_exit(rc);  // keel's loop and WebKit are left to the process end
}
