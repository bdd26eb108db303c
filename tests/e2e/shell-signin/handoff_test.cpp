// The start hand-off against the real vault and a fake maker service on loopback TLS.
#include <nlohmann/json.hpp>

#include <korva/signin/url.hpp>

#include "signin/shell_signin.hpp"
#include "signin/start_handoff.hpp"
#include "signin_support.hpp"

namespace korva::test {
namespace {

using korva::signin_shell::run_start_handoff;
using korva::signin_shell::StartHandoffReason;
using namespace std::chrono_literals;

// The last test spells out this path and query again as its expected next value, so a change here
// has to be made there too.
const std::string kStartAddress = "https://app.example/app/tile-toggle?standalone=1&sv=1.0.0.2";
// At 28 characters this passes the length check that turns down the 15-character short-token-15c
// below. The Renewed case looks for it in the vault, so it must differ from the token
// sample_record stores.
const std::string kNewRefresh = "New-Refresh-Token-abcdefghij";
const std::string kNewAccess = "new-access-token";

std::string refresh_reply(const std::string& token, const std::string& refresh) {
    return nlohmann::json{{"token", token}, {"refreshToken", refresh}}.dump();
}

class StartHandoff : public SigninTest {};

TEST_F(StartHandoff, NoRecordSendsNothingAndLogsTheReason) {
    ::testing::internal::CaptureStderr();
    auto outcome = run_start_handoff(kStartAddress, settings());
    auto lines = signin_lines(::testing::internal::GetCapturedStderr());

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), StartHandoffReason::NoRecord);
    // Comparing the whole vector also pins the number of lines, so an extra sign-in line fails the
    // test as well as a wrong one.
    EXPECT_EQ(lines, std::vector<std::string>{"[korva-signin] start: own sign-in (no-record)"});
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

// What is left in the vault after a failed hand-off.
enum class Left { Unchanged, Deleted, Renewed };

TEST_F(StartHandoff, FailuresFallBackAndLeaveTheVaultAsTheyShould) {
    struct Case {
        const char* name;
        ScriptedReply refresh;
        std::optional<ScriptedReply> ticket;  // nullopt: the ticket must not be asked for
        // The word for the error, checked twice: against word(outcome.error()) and inside the
        // brackets of the log line.
        std::string reason;
        Left left;
    };
    // A refusal deletes the record at either call: refresh 401 or 403, ticket 403. The other
    // failures keep what the vault held by then, which is the old record until the refresh reply
    // has been accepted and the new one afterwards. So refresh 500 leaves Unchanged but ticket 500
    // leaves Renewed, which shows that the new refresh token is stored before the ticket is used.
    const Case cases[] = {
        {"refresh 401", {.status = 401}, std::nullopt, "refused", Left::Deleted},
        {"refresh 403", {.status = 403}, std::nullopt, "refused", Left::Deleted},
        {"refresh 500", {.status = 500}, std::nullopt, "offline", Left::Unchanged},
        {"token is a number",
         {.body = R"({"token":42,"refreshToken":")" + kNewRefresh + R"("})"},
         std::nullopt,
         "offline",
         Left::Unchanged},
        {"reply not an object", {.body = "[1,2]"}, std::nullopt, "offline", Left::Unchanged},
        {"new refresh token too short",
         {.body = refresh_reply(kNewAccess, "short-token-15c")},
         std::nullopt,
         "no-vault",
         Left::Unchanged},
        {"ticket 403 after refresh",
         {.body = refresh_reply(kNewAccess, kNewRefresh)},
         ScriptedReply{.status = 403},
         "refused",
         Left::Deleted},
        {"ticket 500 after refresh",
         {.body = refresh_reply(kNewAccess, kNewRefresh)},
         ScriptedReply{.status = 500},
         "offline",
         Left::Renewed},
        {"ticket too short",
         {.body = refresh_reply(kNewAccess, kNewRefresh)},
         ScriptedReply{.body = R"({"ticket":"fifteen-letters"})"},
         "offline",
         Left::Renewed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = sample_record();
        // Stored afresh for each row, because the row before may have deleted or renewed its
        // record.
        store_record(record);
        // Drops the earlier rows' requests, so that seen[0] below is this row's refresh call.
        server_.clear_requests();
        server_.set_reply("/api/auth/refresh", c.refresh);
        // Where no ticket call is expected the 599 is only a filler; a call made all the same
        // shows up in the request count below, 2 instead of 1.
        server_.set_reply("/api/sso/ticket", c.ticket.value_or(ScriptedReply{.status = 599}));

        ::testing::internal::CaptureStderr();
        auto outcome = run_start_handoff(kStartAddress, settings());
        auto lines = signin_lines(::testing::internal::GetCapturedStderr());

        // A failed ASSERT returns from the whole test, so the later rows do not run.
        ASSERT_FALSE(outcome);
        EXPECT_EQ(korva::signin_shell::word(outcome.error()), c.reason);
        EXPECT_EQ(lines, std::vector<std::string>{"[korva-signin] start: own sign-in (" + c.reason + ")"});

        auto seen = requests();
        // This has to be an ASSERT, since the lines below index seen[0] and must not run on an
        // empty list.
        ASSERT_GE(seen.size(), 1u);
        EXPECT_EQ(seen[0].path, "/api/auth/refresh");
        EXPECT_EQ(seen[0].body, R"({"refreshToken":")" + kGoodToken + R"("})");
        // The refresh token travels in the body; the bearer header belongs to the ticket call,
        // with the new access token.
        EXPECT_FALSE(seen[0].header("Authorization"));
        EXPECT_EQ(seen.size(), c.ticket ? 2u : 1u);

        auto left = stored_record();
        switch (c.left) {
            case Left::Unchanged:
                EXPECT_EQ(left, record);
                break;
            case Left::Deleted:
                EXPECT_FALSE(left);
                break;
            case Left::Renewed:
                ASSERT_TRUE(left);
                EXPECT_EQ(left->user_id, record.user_id);
                EXPECT_EQ(left->refresh_token, kNewRefresh);
                break;
        }
        EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
        (void)ks::vault_delete(ks::vault_key());
    }
}

TEST_F(StartHandoff, UnreachableServiceIsOffline) {
    const auto record = sample_record();
    store_record(record);
    korva::signin_shell::SigninSettings unreachable = settings();
    // A loopback port with no listener refuses the connection, so there is no HTTP status at all,
    // unlike the 500 rows above. The reason must still be Offline and the old record must stay.
    unreachable.http.origin = "https://127.0.0.1:" + std::to_string(closed_loopback_port());

    auto outcome = run_start_handoff(kStartAddress, unreachable);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), StartHandoffReason::Offline);
    EXPECT_EQ(stored_record(), record);
}

TEST_F(StartHandoff, SuccessRenewsTheRecordThenOpensTheHandOffAddress) {
    store_record(sample_record("user_7"));
    server_.set_reply("/api/auth/refresh", {.body = refresh_reply(kNewAccess, kNewRefresh)});
    server_.set_reply("/api/sso/ticket", {.body = R"({"ticket":")" + kGoodTicket + R"("})"});
    // The expected next value drops the scheme, host and port 8443 but keeps path, query and
    // fragment. It has to be percent-encoded as a whole: a bare & would end next after x=1, and a
    // bare # would cut the address off there.
    const std::string start = "https://app.example:8443/app/other?x=1&y=a b#frag";

    ::testing::internal::CaptureStderr();
    auto outcome = run_start_handoff(start, settings());
    auto lines = signin_lines(::testing::internal::GetCapturedStderr());

    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful outcome.
    ASSERT_TRUE(outcome) << korva::signin_shell::word(outcome.error());
    EXPECT_EQ(*outcome, server_.origin() + "/api/sso/session?ticket=" + ks::percent_encode(kGoodTicket) +
                            "&next=" + ks::percent_encode("/app/other?x=1&y=a b#frag"));
    EXPECT_EQ(lines, std::vector<std::string>{"[korva-signin] start: shared session → ticket hand-off"});

    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/api/sso/ticket");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + kNewAccess);
    auto left = stored_record();
    ASSERT_TRUE(left);
    // The refresh reply carries just the two tokens, so the user id has to be carried over from
    // the old record.
    EXPECT_EQ(left->user_id, "user_7");
    EXPECT_EQ(left->refresh_token, kNewRefresh);
    EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));

    // The new tokens and the ticket stay out of the log.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(kNewAccess), std::string::npos);
        EXPECT_EQ(line.find(kGoodTicket), std::string::npos);
    }
}

TEST_F(StartHandoff, BusyLockDelaysTheStartByTheWaitAndStillTakesTheBaseline) {
    store_record(sample_record());
    write_stamp(1234567);
    hold_device_lock();
    // This value outlives a single run and may hold an earlier stamp. With it zeroed first,
    // finding 1234567 below shows that this run read the stamp, although it never got the lock.
    korva::signin_shell::last_seen_signed_out_at().store(0);

    const auto t0 = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto outcome = run_start_handoff(kStartAddress, settings());
    auto lines = signin_lines(::testing::internal::GetCapturedStderr());
    const auto waited = since(t0);

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), StartHandoffReason::Busy);
    EXPECT_EQ(lines, std::vector<std::string>{"[korva-signin] start: own sign-in (busy)"});
    // The lower bound shows that the run waited for the lock instead of giving up at once, the
    // upper one that the wait ends by itself. The 1.6 s between them leaves room for a slow
    // machine.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 4500ms);
    EXPECT_EQ(korva::signin_shell::last_seen_signed_out_at().load(), 1234567);
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(std::filesystem::exists(dir() / "device.lock"));  // the other holder's file stays
}

TEST_F(StartHandoff, PublicEntryGivesTheAddressOrNothing) {
    // The public entry drops the reason and gives plain nullopt. No replies are scripted yet,
    // because an empty vault leads to no request.
    EXPECT_EQ(korva::signin_shell::start_handoff(kStartAddress, settings()), std::nullopt);
    store_record(sample_record());
    server_.set_reply("/api/auth/refresh", {.body = refresh_reply(kNewAccess, kNewRefresh)});
    server_.set_reply("/api/sso/ticket", {.body = R"({"ticket":")" + kGoodTicket + R"("})"});
    auto address = korva::signin_shell::start_handoff(kStartAddress, settings());
    ASSERT_TRUE(address);
    EXPECT_TRUE(address->ends_with("&next=" + ks::percent_encode("/app/tile-toggle?standalone=1&sv=1.0.0.2")));
}

}  // namespace
}  // namespace korva::test
