// The signed-out-elsewhere watcher on a real main window: the thread, the focus handler and the
// check, driven by stamps that another shell would write.
#include <future>

#include <korva/build_settings.hpp>

#include "panel_fixture.hpp"
#include "signin/shell_signin.hpp"
#include "signin/watcher.hpp"

namespace korva::test {
namespace {

namespace sh = korva::signin_shell;
using namespace std::chrono_literals;

const std::string kHost{korva::settings::kPanelHost};
const std::string kFirstPage = "https://" + kHost + "/app/first";
// The start address the watcher returns to (its load goes to the loopback proxy).
const std::string kStartAddress = "https://" + kHost + "/app/tile-toggle?standalone=1&from=watcher";
const std::string kElsewhereLine =
    "[korva-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall";

class Watcher : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        page_.emplace(settings());
        main_ = page_->open_page("main", kFirstPage);
        page_->set_page_cookie(main_, "sid=abc; path=/; Secure");
        ASSERT_TRUE(page_->pump_until([&] { return has_cookie(); }, 5s));
        sh::last_seen_signed_out_at().store(1000);
    }
    void TearDown() override {
        page_.reset();
        SigninTest::TearDown();
    }
    bool has_cookie() {
        auto names = page_->cookies_for(main_, kFirstPage);
        return std::find(names.begin(), names.end(), "sid") != names.end();
    }
    // Pumps for d with stderr captured; gives the sign-in lines written meanwhile.
    std::vector<std::string> lines_during(std::chrono::milliseconds d, const std::function<void()>& act = {}) {
        ::testing::internal::CaptureStderr();
        if (act) act();
        page_->pump_for(d);
        return signin_lines(::testing::internal::GetCapturedStderr());
    }
    // Pumps until the first sign-in line shows or the timeout passes; gives the time it took.
    std::optional<std::chrono::milliseconds> time_to_line(std::chrono::milliseconds timeout,
                                                          std::vector<std::string>& lines,
                                                          const std::function<void()>& act) {
        ::testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        act();
        // The captured text is only readable at the end, so watch the effect instead: the reload.
        const bool fired = page_->wait_for_load("main", kStartAddress, timeout);
        const auto took = since(t0);
        page_->pump_for(300ms);
        lines = signin_lines(::testing::internal::GetCapturedStderr());
        if (!fired) return std::nullopt;
        return took;
    }

    std::optional<PanelApp> page_;
    keel::Window main_;
};

TEST_F(Watcher, OnlyANewerStampClearsAndReloadsOnce) {
    page_->arm_signed_out_watcher(main_, kStartAddress);

    // No stamp file, then an equal and a smaller stamp: ticks only look.
    EXPECT_TRUE(lines_during(1700ms).empty());
    EXPECT_TRUE(lines_during(1700ms, [&] { write_stamp(1000); }).empty());
    EXPECT_TRUE(lines_during(1700ms, [&] { write_stamp(999); }).empty());
    EXPECT_TRUE(has_cookie());
    EXPECT_EQ(page_->loads_started("main"), std::vector<std::string>{kFirstPage});

    // A sign-out elsewhere: within one tick, exactly one line, cookies gone, start address loaded.
    std::vector<std::string> lines;
    auto took = time_to_line(2500ms, lines, [&] { write_stamp(5000); });
    ASSERT_TRUE(took) << "the watcher did not act";
    EXPECT_LE(*took, 1700ms);
    EXPECT_EQ(lines, std::vector<std::string>{kElsewhereLine});
    EXPECT_FALSE(has_cookie());
    EXPECT_EQ(sh::last_seen_signed_out_at().load(), 5000);

    // Later ticks with the same stamp do nothing more; it keeps watching for the next one.
    EXPECT_TRUE(lines_during(3200ms).empty());
    EXPECT_EQ(page_->loads_started("main"), (std::vector<std::string>{kFirstPage, kStartAddress}));
    ASSERT_TRUE(main_.navigate(kFirstPage + "?again"));
    ASSERT_TRUE(page_->wait_for_load("main", kFirstPage + "?again", 2s));
    auto again = time_to_line(2500ms, lines, [&] { write_stamp(6000); });
    EXPECT_TRUE(again);
    EXPECT_EQ(lines, std::vector<std::string>{kElsewhereLine});
}

TEST_F(Watcher, PlainForgetOfThisShellFiresItsOwnWatcher) {
    page_->arm_signed_out_watcher(main_, kStartAddress);
    store_record(sample_record());
    std::vector<std::string> lines;
    auto took = time_to_line(4000ms, lines, [&] { EXPECT_EQ(page_->call(main_, "korva_signin_forget").value, true); });
    ASSERT_TRUE(took);
    EXPECT_EQ(lines, (std::vector<std::string>{"[korva-signin] forget: record removed", kElsewhereLine}));
}

TEST_F(Watcher, GainingFocusChecksAtOnceOtherEventsNever) {
    // The handler alone, without the thread, so whatever acts is the handler.
    ASSERT_TRUE(main_.on_window_event(
        [w = main_](const keel::WindowEvent& e) mutable { sh::on_main_window_event(w, kStartAddress, e); }));
    keel::Window other = page_->open_page("other", kFirstPage);
    ASSERT_TRUE(other.focus());
    page_->pump_for(500ms);
    write_stamp(7000);

    // Events that are no gain of focus do nothing.
    for (const keel::WindowEvent& e :
         {keel::WindowEvent{keel::WindowEventKind::Focused, false}, keel::WindowEvent{keel::WindowEventKind::Moved},
          keel::WindowEvent{keel::WindowEventKind::Resized},
          keel::WindowEvent{keel::WindowEventKind::CloseRequested}}) {
        sh::on_main_window_event(main_, kStartAddress, e);
    }
    EXPECT_EQ(sh::last_seen_signed_out_at().load(), 1000);
    EXPECT_TRUE(has_cookie());

    std::vector<std::string> lines;
    auto took = time_to_line(5000ms, lines, [&] { ASSERT_TRUE(main_.focus()); });
    ASSERT_TRUE(took) << "gaining focus did not check";
    EXPECT_EQ(lines, std::vector<std::string>{kElsewhereLine});
    EXPECT_FALSE(has_cookie());
}

TEST_F(Watcher, ThreadEndsOnceTheWindowIsGone) {
    auto watcher = std::async(std::launch::async, sh::watch_signed_out_elsewhere, main_, kStartAddress);
    page_->pump_for(1800ms);  // at least one tick on a live window
    EXPECT_EQ(watcher.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(main_.close());
    EXPECT_TRUE(page_->pump_until([&] { return watcher.wait_for(0s) == std::future_status::ready; }, 4s));
}

}  // namespace
}  // namespace korva::test
