// The sign-in workers against the real vault and a fake maker service on loopback TLS.
#include <nlohmann/json.hpp>

#include <future>
#include <stdexcept>

#include <sys/stat.h>
#include <sys/time.h>

#include "signin/workers.hpp"
#include "signin_support.hpp"

namespace korva::test {
namespace {

namespace sh = korva::signin_shell;
using namespace std::chrono_literals;

// Sent by the mint tests as the bearer token; it must never show up in a log line. The refresh
// token below comes from the scripted session reply and is what ends up in the vault record, so it
// has to satisfy the record's own checks, which the value "short" further down does not.
const std::string kAccessToken = "page-access-token";
const std::string kSessionRefresh = "Session-Refresh-0123456789";

std::string ticket_reply(const std::string& ticket) { return nlohmann::json{{"ticket", ticket}}.dump(); }
// The user id and refreshToken are what the tests later find in the stored record; no test here
// looks for the "token" member afterwards.
std::string session_reply(const std::string& user, const std::string& refresh) {
    return nlohmann::json{{"user", {{"id", user}}}, {"token", "fresh-access"}, {"refreshToken", refresh}}.dump();
}

// Folds the three outcomes of a worker into one string so that a single comparison covers them: a
// value gives "true" or "false", an error gives its word, such as "busy".
std::string word_of(const sh::WorkerResult& r) { return r ? (*r ? "true" : "false") : std::string(r.error().word()); }

class Workers : public SigninTest {
protected:
    // Runs a worker and gives its result and its log lines.
    template <class F>
    std::pair<sh::WorkerResult, std::vector<std::string>> run(F worker) {
        ::testing::internal::CaptureStderr();
        // The worker runs to its end on this thread while stderr is captured. GoogleTest allows
        // one stderr capture at a time, so calls to run must not be nested.
        sh::WorkerResult result = worker();
        return {result, signin_lines(::testing::internal::GetCapturedStderr())};
    }
};

TEST_F(Workers, BlankTokenOrTicketFailsAtOnceWithoutLockOrRequest) {
    // Blank means more than ASCII white space: the last value is made of an ideographic space, a
    // plain space and a no-break space.
    for (const std::string blank : {"", "   ", "\t\n", "\u3000 \u00a0"}) {
        auto [mint, mint_log] = run([&] { return sh::mint_shared_record(blank, dir(), settings()); });
        EXPECT_EQ(word_of(mint), "bad-token");
        EXPECT_EQ(mint_log, std::vector<std::string>{"[korva-signin] mint: bad-token"});
        auto [adopt, adopt_log] = run([&] { return sh::adopt_shared_record(blank, dir(), settings()); });
        EXPECT_EQ(word_of(adopt), "bad-ticket");
        EXPECT_EQ(adopt_log, std::vector<std::string>{"[korva-signin] adopt: bad-ticket"});
    }
    EXPECT_TRUE(requests().empty());
    // SetUp only names this folder and does not create it, so its absence shows that all eight
    // runs ended before touching the disk there.
    EXPECT_FALSE(std::filesystem::exists(dir()));  // no lock attempt made the folder
}

TEST_F(Workers, MintExchangesTheTokenAsSentAndWritesTheRecord) {
    server_.set_reply("/api/sso/ticket", {.body = ticket_reply(kGoodTicket)});
    server_.set_reply("/api/sso/client-session", {.body = session_reply("user_42", kSessionRefresh)});

    // Two blanks lead the token here and one already follows "Bearer", hence the three spaces in
    // the header expected below.
    auto [result, log] = run([&] { return sh::mint_shared_record("  " + kAccessToken + " ", dir(), settings()); });

    EXPECT_EQ(word_of(result), "true");
    EXPECT_EQ(log, std::vector<std::string>{"[korva-signin] mint: shared record written"});
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/sso/ticket");
    // Blanks around the token are sent as they came (the server trims only the trailing one).
    EXPECT_TRUE(seen[0].header("Authorization").value_or("").starts_with("Bearer   " + kAccessToken));
    EXPECT_EQ(seen[1].path, "/api/sso/client-session");
    // Compared as exact text, so extra white space or another member in the request body would
    // fail the test. The ticket is the one handed out by the first reply, which ties the two
    // requests together.
    EXPECT_EQ(seen[1].body, R"({"ticket":")" + kGoodTicket + R"("})");
    auto stored = stored_record();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->user_id, "user_42");
    EXPECT_EQ(stored->refresh_token, kSessionRefresh);
    EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
    EXPECT_EQ(log[0].find(kAccessToken), std::string::npos);
}

TEST_F(Workers, AdoptRedeemsThePageTicketAsSent) {
    // Only the session path is scripted, since adopt starts from a ticket it already has and makes
    // one request where mint makes two.
    server_.set_reply("/api/sso/client-session", {.body = session_reply("u-9", kSessionRefresh)});
    const std::string ticket = " " + kGoodTicket;

    auto [result, log] = run([&] { return sh::adopt_shared_record(ticket, dir(), settings()); });

    EXPECT_EQ(word_of(result), "true");
    EXPECT_EQ(log, std::vector<std::string>{"[korva-signin] adopt: shared record written"});
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"ticket":")" + ticket + R"("})");
    ASSERT_TRUE(stored_record());
    EXPECT_EQ(stored_record()->user_id, "u-9");
}

TEST_F(Workers, ServiceFailuresAreWordedAndLeaveTheVaultAlone) {
    struct Case {
        const char* name;
        ScriptedReply ticket;
        ScriptedReply session;
        std::string mint;   // word of the mint worker
        std::string adopt;  // word of the adopt worker (the ticket reply does not matter to it)
    };
    const ScriptedReply ticket_ok{.body = ticket_reply(kGoodTicket)};
    const ScriptedReply session_ok{.body = session_reply("user_1", kSessionRefresh)};
    // In the first five rows the ticket step fails, which stops mint but not adopt, as adopt never
    // asks for a ticket. In the other six the session step fails and both workers give the same
    // word. Statuses 401 and 403 read as "refused", 429 and 500 as "unavailable". A well-formed
    // reply whose values cannot form a record gives "no-vault", not "bad-reply".
    const Case cases[] = {
        {"ticket 403", {.status = 403}, session_ok, "refused", "true"},
        {"ticket 401", {.status = 401}, session_ok, "refused", "true"},
        {"ticket 500", {.status = 500}, session_ok, "unavailable", "true"},
        {"ticket of 15 bytes", {.body = ticket_reply("fifteen-letters")}, session_ok, "bad-reply", "true"},
        {"ticket as a number", {.body = R"({"ticket":12345678901234567890})"}, session_ok, "bad-reply", "true"},
        {"session 401", ticket_ok, {.status = 401}, "refused", "refused"},
        {"session 429", ticket_ok, {.status = 429}, "unavailable", "unavailable"},
        {"session not JSON", ticket_ok, {.body = "<html>"}, "bad-reply", "bad-reply"},
        {"session without user id",
         ticket_ok,
         {.body = R"({"user":{},"token":"","refreshToken":"x"})"},
         "bad-reply",
         "bad-reply"},
        {"user id outside the alphabet",
         ticket_ok,
         {.body = session_reply("a@b", kSessionRefresh)},
         "no-vault",
         "no-vault"},
        {"refresh token too short", ticket_ok, {.body = session_reply("user_1", "short")}, "no-vault", "no-vault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.set_reply("/api/sso/ticket", c.ticket);
        server_.set_reply("/api/sso/client-session", c.session);

        auto [mint, mint_log] = run([&] { return sh::mint_shared_record(kAccessToken, dir(), settings()); });
        EXPECT_EQ(word_of(mint), c.mint);
        if (!mint) {
            EXPECT_EQ(mint_log, std::vector<std::string>{"[korva-signin] mint: " + c.mint});
            EXPECT_FALSE(stored_record());
        }
        // The lock must be released on failure too; a file left here would make the adopt run
        // below end as "busy".
        EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
        (void)ks::vault_delete(ks::vault_key());

        // The vault was emptied just before, so a record found after a failed adopt can only come
        // from adopt itself.
        auto [adopt, adopt_log] = run([&] { return sh::adopt_shared_record(kGoodTicket, dir(), settings()); });
        EXPECT_EQ(word_of(adopt), c.adopt);
        // False for the first five rows, where adopt succeeds and does store a record.
        if (!adopt) {
            EXPECT_EQ(adopt_log, std::vector<std::string>{"[korva-signin] adopt: " + c.adopt});
            EXPECT_FALSE(stored_record());
        }
        (void)ks::vault_delete(ks::vault_key());
    }
}

TEST_F(Workers, UnreachableServiceIsUnavailable) {
    auto unreachable = settings();
    // Changes a copy of the settings: nothing listens on that port, so the connection itself fails
    // and no HTTP status is involved.
    unreachable.http.origin = "https://127.0.0.1:" + std::to_string(closed_loopback_port());
    EXPECT_EQ(word_of(sh::mint_shared_record(kAccessToken, dir(), unreachable)), "unavailable");
    EXPECT_EQ(word_of(sh::adopt_shared_record(kGoodTicket, dir(), unreachable)), "unavailable");
}

TEST_F(Workers, HeldLockGivesBusyAfterTheWaitAndAStaleOneIsTakenOver) {
    hold_device_lock();
    const auto t0 = std::chrono::steady_clock::now();
    auto [busy, log] = run([&] { return sh::mint_shared_record(kAccessToken, dir(), settings()); });
    const auto waited = since(t0);
    EXPECT_EQ(word_of(busy), "busy");
    EXPECT_EQ(log, std::vector<std::string>{"[korva-signin] mint: busy"});
    // The wait for a held lock is about three seconds; the bounds leave a little room below and
    // more above for a slow machine.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 4500ms);
    // The lock comes before the first request, so a busy mint never reaches the service.
    EXPECT_TRUE(requests().empty());

    // The same file, 21 s old: a holder that died; it is taken over at once.
    const struct timeval old[2] = {{::time(nullptr) - 21, 0}, {::time(nullptr) - 21, 0}};
    ASSERT_EQ(::utimes((dir() / "device.lock").c_str(), old), 0);
    server_.set_reply("/api/sso/client-session", {.body = session_reply("user_1", kSessionRefresh)});
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(word_of(sh::adopt_shared_record(kGoodTicket, dir(), settings())), "true");
    // Well under the three-second wait, so the old lock was taken over and not waited out.
    EXPECT_LT(since(t1), 2000ms);
    EXPECT_FALSE(std::filesystem::exists(dir() / "device.lock"));
}

TEST_F(Workers, ForgetSaysWhetherARecordWasRemoved) {
    auto [none, none_log] = run([&] { return sh::forget_shared_record(dir(), settings()); });
    EXPECT_EQ(word_of(none), "false");
    EXPECT_EQ(none_log, std::vector<std::string>{"[korva-signin] forget: no record"});
    EXPECT_TRUE(requests().empty());
    // Even without a record, forget writes the signed-out stamp.
    const auto first_stamp = ks::read_signed_out_at(dir());
    EXPECT_GT(first_stamp, 0);

    store_record(sample_record());
    auto [removed, removed_log] = run([&] { return sh::forget_shared_record(dir(), settings()); });
    EXPECT_EQ(word_of(removed), "true");
    EXPECT_EQ(removed_log, std::vector<std::string>{"[korva-signin] forget: record removed"});
    EXPECT_FALSE(stored_record());
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/auth/logout");
    // The stamp has to grow strictly, because the watcher in other shells ignores one that is
    // equal to or smaller than the last it saw.
    EXPECT_GT(ks::read_signed_out_at(dir()), first_stamp);

    hold_device_lock();
    auto [busy, busy_log] = run([&] { return sh::forget_shared_record(dir(), settings()); });
    EXPECT_EQ(word_of(busy), "busy");
    EXPECT_EQ(busy_log, std::vector<std::string>{"[korva-signin] forget: busy"});
}

// What the page sees of a worker run: the outcome, or "worker" when the job ended without one.
TEST(RunWorker, AnswersTheOutcomeOrWorkerWhenTheJobEndsWithoutOne) {
    struct Case {
        const char* name;
        // A move-only callable cannot be copied, so the loop below takes each case by non-const
        // reference and moves the job out; each job can run once.
        std::move_only_function<sh::WorkerResult()> job;
        std::string seen;
    } cases[] = {
        {"true", [] { return sh::WorkerResult(true); }, "true"},
        {"false", [] { return sh::WorkerResult(false); }, "false"},
        {"busy", [] { return sh::WorkerResult(std::unexpected(ks::SharedSigninError::busy())); }, "error: busy"},
        {"threw", []() -> sh::WorkerResult { throw std::runtime_error("worker fault for the test"); }, "error: worker"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback holds this promise by reference, so it has to answer before the round ends.
        // It must also answer only once, as a second set_value would throw.
        std::promise<std::string> seen;
        sh::run_worker(std::move(c.job), [&seen](sh::WorkerAnswer answer) {
            seen.set_value(answer ? (*answer ? "true" : "false") : "error: " + answer.error());
        });
        auto future = seen.get_future();
        // The bounded wait turns a callback that never comes into a test failure, where a bare get
        // would block forever.
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(future.get(), c.seen);
    }
}

}  // namespace
}  // namespace korva::test
