// The five sign-in commands, called from real pages at the panel's origin in a real keel
// application, against the real vault and the fake maker service on loopback TLS.
#include <nlohmann/json.hpp>

#include <korva/build_settings.hpp>

#include "panel_fixture.hpp"
#include "signin/shell_signin.hpp"

namespace korva::test {
namespace {

namespace sh = korva::signin_shell;
using namespace std::chrono_literals;
using Json = keel::Json;

const std::string kPanelUrl{korva::settings::kPanelUrl};
const std::string kSessionRefresh = "Session-Refresh-0123456789";
// The main window's page: on the panel host (so the gate admits it), but not the panel address.
const std::string kStartPage = "https://" + std::string(korva::settings::kPanelHost) + "/app/start";

// Only the user id varies, so a case can make the session reply acceptable or not through that one
// field.
std::string session_reply(const std::string& user) {
    return Json{{"user", {{"id", user}}}, {"token", "t"}, {"refreshToken", kSessionRefresh}}.dump();
}

// What a page saw, in one comparable text: "true", "false", "{...}" or "error: <text>".
std::string seen(const PageAnswer& a) { return a.ok ? a.value.dump() : "error: " + a.error; }

// The page application is held in an optional because it needs settings() from the base fixture.
// It is created after the base SetUp and destroyed before the base TearDown, so it never runs
// without what the base provides.
class SigninCommands : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        page_.emplace(settings());
        main_ = page_->open_page("main", kStartPage);
    }
    void TearDown() override {
        page_.reset();
        SigninTest::TearDown();
    }

    std::string run(keel::Window& w, const std::string& command, const Json& args = Json::object()) {
        return seen(page_->call(w, command, args));
    }
    // Runs a call with stderr captured; gives the answer and the sign-in log lines.
    std::pair<std::string, std::vector<std::string>> logged(keel::Window& w, const std::string& command,
                                                            const Json& args = Json::object()) {
        ::testing::internal::CaptureStderr();
        // The call has to finish before the capture is closed. Lines logged after the answer are
        // therefore not in the list, which is why tests that wait for later effects capture stderr
        // themselves.
        std::string answer = run(w, command, args);
        return {answer, signin_lines(::testing::internal::GetCapturedStderr())};
    }
    bool page_has_cookie(const std::string& name) {
        auto names = page_->cookies_for(main_, kStartPage);
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // Setting the cookie from the page takes effect later, hence the wait. A failed assertion here
    // returns from this helper only, and the calling test goes on.
    void give_page_a_cookie() {
        page_->set_page_cookie(main_, "sid=abc; path=/; Secure");
        ASSERT_TRUE(page_->pump_until([&] { return page_has_cookie("sid"); }, 5s));
    }

    std::optional<PanelApp> page_;
    keel::Window main_;
};

TEST_F(SigninCommands, StateAnswersWhetherAValidRecordIsStored) {
    EXPECT_EQ(run(main_, "korva_signin_state"), R"({"signed_in":false})");
    store_record(sample_record());
    EXPECT_EQ(run(main_, "korva_signin_state"), R"({"signed_in":true})");
    // An entry is still present after this write, but its token has just five characters, so the
    // answer falls back to false. The command judges the record, not the presence of an entry.
    ASSERT_TRUE(ks::vault_write(ks::vault_key(), R"({"v":1,"user_id":"x","refresh_token":"short"})"));
    EXPECT_EQ(run(main_, "korva_signin_state"), R"({"signed_in":false})");
}

// The second window differs from the main one in its label and in being opened without the start
// address. Each gated command must answer the same bare "no" and leave no log line, no request and
// no change to the record.
TEST_F(SigninCommands, GateRefusesAllButForgetFromAnotherWindow) {
    store_record(sample_record());
    keel::Window other = page_->open_page("private-1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(other, "korva_signin_state"), "error: no");
    EXPECT_EQ(run(other, "korva_signin_mint", {{"access", "tok"}}), "error: no");
    EXPECT_EQ(run(other, "korva_signin_share", {{"ticket", "tic"}}), "error: no");
    EXPECT_EQ(run(other, "korva_signin_forget_here"), "error: no");
    EXPECT_TRUE(signin_lines(::testing::internal::GetCapturedStderr()).empty());
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(stored_record());

    // forget has no gate: the same call works from any window the access table admits.
    EXPECT_EQ(run(other, "korva_signin_forget"), "true");
    EXPECT_FALSE(stored_record());
}

// The value is written with a space before and a newline after the 0, and it still counts as off.
// A valid record is stored first, so each false below comes from the switch and not from an empty
// vault.
TEST_F(SigninCommands, SharedSigninOffAnswersFalseAndTouchesNothing) {
    store_record(sample_record());
    ::setenv("KORVA_SHARED_SIGNIN", " 0\n", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(main_, "korva_signin_state"), R"({"signed_in":false})");
    EXPECT_EQ(run(main_, "korva_signin_mint", {{"access", "   "}}), "false");  // no worker, so no bad-token
    EXPECT_EQ(run(main_, "korva_signin_share", {{"ticket", "tic"}}), "false");
    // False here does not mean that no record exists: the stored one is left alone, as the checks
    // below confirm.
    EXPECT_EQ(run(main_, "korva_signin_forget"), "false");
    EXPECT_TRUE(signin_lines(::testing::internal::GetCapturedStderr()).empty());
    EXPECT_TRUE(stored_record());
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir() / "signed-out-at"));

    // Asked on every call, not cached.
    ::unsetenv("KORVA_SHARED_SIGNIN");
    EXPECT_EQ(run(main_, "korva_signin_state"), R"({"signed_in":true})");
}

TEST_F(SigninCommands, MintAndShareAnswerTrueOrTheWorkersWord) {
    // Each case carries both server replies, even where the call ends before one of them would be
    // used. The expected answer is the exact text that seen() gives.
    struct Case {
        const char* name;
        const char* command;
        std::string text;
        ScriptedReply ticket;
        ScriptedReply session;
        std::string answer;
    };
    const ScriptedReply ticket_ok{.body = Json{{"ticket", kGoodTicket}}.dump()};
    const ScriptedReply session_ok{.body = session_reply("user_5")};
    // Server trouble maps to different words: status 403 on the ticket gives refused, 500 gives
    // unavailable, and a reply whose ticket is too short gives bad-reply. The user id "a.b"
    // arrives in an accepted session reply but cannot be stored, so it ends as no-vault. Text made
    // only of blanks counts as missing.
    const Case cases[] = {
        {"mint", "korva_signin_mint", "access-token", ticket_ok, session_ok, "true"},
        {"share", "korva_signin_share", kGoodTicket, ticket_ok, session_ok, "true"},
        {"blank token", "korva_signin_mint", " \t ", ticket_ok, session_ok, "error: bad-token"},
        {"blank ticket", "korva_signin_share", "", ticket_ok, session_ok, "error: bad-ticket"},
        {"ticket refused", "korva_signin_mint", "access-token", {.status = 403}, session_ok, "error: refused"},
        {"ticket 500", "korva_signin_mint", "access-token", {.status = 500}, session_ok, "error: unavailable"},
        {"short ticket",
         "korva_signin_mint",
         "access-token",
         {.body = R"({"ticket":"short"})"},
         session_ok,
         "error: bad-reply"},
        {"session refused", "korva_signin_share", kGoodTicket, ticket_ok, {.status = 401}, "error: refused"},
        {"bad user id",
         "korva_signin_share",
         kGoodTicket,
         ticket_ok,
         {.body = session_reply("a.b")},
         "error: no-vault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both replies are set again in every round, so that a refusal scripted for one case does
        // not leak into the next.
        server_.set_reply("/api/sso/ticket", c.ticket);
        server_.set_reply("/api/sso/client-session", c.session);
        const char* key = std::string_view(c.command) == "korva_signin_mint" ? "access" : "ticket";
        EXPECT_EQ(run(main_, c.command, {{key, c.text}}), c.answer);
        auto stored = stored_record();
        // A record is stored exactly when the page is told "true"; every error must leave the
        // vault empty. The deletion at the end of each round makes this hold for the next case as
        // well.
        EXPECT_EQ(stored.has_value(), c.answer == "true");
        if (stored) {
            EXPECT_EQ(stored->user_id, "user_5");
        }
        (void)ks::vault_delete(ks::vault_key());
    }
}

TEST_F(SigninCommands, BusyLockAnswersBusy) {
    hold_device_lock();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(main_, "korva_signin_share", {{"ticket", kGoodTicket}}), "error: busy");
    // The command waits for the lock before giving up. The bound sits a little under three seconds
    // to leave room for timer rounding.
    EXPECT_GE(since(t0), 2900ms);
}

TEST_F(SigninCommands, ForgetAnswersWhetherARecordWasRemoved) {
    auto [none, none_log] = logged(main_, "korva_signin_forget");
    EXPECT_EQ(none, "false");
    EXPECT_EQ(none_log, std::vector<std::string>{"[korva-signin] forget: no record"});

    store_record(sample_record());
    auto [removed, removed_log] = logged(main_, "korva_signin_forget");
    EXPECT_EQ(removed, "true");
    EXPECT_EQ(removed_log, std::vector<std::string>{"[korva-signin] forget: record removed"});
    EXPECT_FALSE(stored_record());
    // One request after two calls shows that the forget without a record sent no logout. It is an
    // assertion that stops the test because the next line indexes the list.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].path, "/api/auth/logout");
}

TEST_F(SigninCommands, ForgetHereSignsOutThenClearsAndReturnsToThePanel) {
    store_record(sample_record());
    give_page_a_cookie();
    // Armed before the sign-out, so that a watcher that wrongly reacts to this application's own
    // stamp would add a log line and a second panel load, and fail the exact comparisons below.
    page_->arm_signed_out_watcher(main_, kStartPage);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(main_, "korva_signin_forget_here"), "true");
    // Long enough for two watcher ticks: the stamp this sign-out wrote must not fire the watcher.
    page_->pump_for(3300ms);
    auto lines = signin_lines(::testing::internal::GetCapturedStderr());

    // The order counts too: the record is removed before the cookies are cleared.
    EXPECT_EQ(lines, (std::vector<std::string>{"[korva-signin] forget: record removed",
                                               "[korva-signin] forget: this app clears its cookies now"}));
    EXPECT_FALSE(stored_record());
    // The stamp on disk is already noted as seen in this process, so the watcher finds nothing new
    // at its next tick.
    EXPECT_EQ(sh::last_seen_signed_out_at().load(), ks::read_signed_out_at(dir()));
    EXPECT_FALSE(page_has_cookie("sid"));
    // The built-in panel address, not the start address, loaded once (through the proxy).
    EXPECT_EQ(page_->loads_started("main"), (std::vector<std::string>{kStartPage, kPanelUrl}));
    EXPECT_FALSE(page_->proxy().request_lines().empty());
}

// Switched off, the sign-out part does nothing and answers false, yet the clearing of cookies and
// the return to the panel still follow. A plain false does not hold them back, unlike the error in
// the next test.
TEST_F(SigninCommands, ForgetHereFollowsUpAlsoWhenSharedSigninIsOff) {
    store_record(sample_record());
    give_page_a_cookie();
    ::setenv("KORVA_SHARED_SIGNIN", "0", 1);
    auto [answer, lines] = logged(main_, "korva_signin_forget_here");
    EXPECT_EQ(answer, "false");
    EXPECT_EQ(lines, std::vector<std::string>{"[korva-signin] forget: this app clears its cookies now"});
    EXPECT_TRUE(stored_record());
    EXPECT_FALSE(page_has_cookie("sid"));
    // The load may start after the answer has reached the page, so it is waited for and not
    // checked at once.
    EXPECT_TRUE(page_->wait_for_load("main", kPanelUrl, 5s));
}

// The follow-up depends on the sign-out not failing. With the lock held, the user keeps the
// record, the cookie and the current page.
TEST_F(SigninCommands, ForgetHereThatFailsLeavesCookiesAndPage) {
    store_record(sample_record());
    give_page_a_cookie();
    hold_device_lock();
    auto [answer, lines] = logged(main_, "korva_signin_forget_here");
    EXPECT_EQ(answer, "error: busy");
    EXPECT_EQ(lines, std::vector<std::string>{"[korva-signin] forget: busy"});
    EXPECT_TRUE(stored_record());
    EXPECT_TRUE(page_has_cookie("sid"));
    // Gives a follow-up started by mistake time to show itself; without this pause the check of
    // the loads could pass too early.
    page_->pump_for(300ms);
    EXPECT_EQ(page_->loads_started("main"), std::vector<std::string>{kStartPage});
}

}  // namespace
}  // namespace korva::test
