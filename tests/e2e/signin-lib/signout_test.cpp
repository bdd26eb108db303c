// Sign out everywhere against the real keyring, a real TLS auth server and the real lock file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korva/signin/signout.hpp"
#include "temp_dir.hpp"
#include "tls_test_server.hpp"
#include "stored_record.hpp"

namespace ks = korva::signin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using korva::test::kToken16;
using korva::test::stored;

// A file that is missing or cannot be opened gives "", so comparing with the expected text fails
// instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Gives each test its own server and temporary folder, while the vault entry under vault_key() is
// shared and has to be cleared around every test. The folder `dir` is only named here, so a test
// that writes into it first must create it.
class SignOut : public ::testing::Test {
protected:
    void SetUp() override {
        // With a proxy set in the environment, requests to the loopback server could be sent to
        // the proxy instead.
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
        // Removes what an interrupted run may have left. Deleting has to succeed when there is no
        // entry too, which is the usual case.
        ASSERT_TRUE(ks::vault_delete(ks::vault_key()));
    }
    void TearDown() override { (void)ks::vault_delete(ks::vault_key()); }

    // The origin is a parameter so that a test can aim at a port where nobody listens. The short
    // timeout keeps such tests from hanging.
    ks::SigninContext context(const std::string& origin) {
        ks::HttpClientOptions o;
        o.origin = origin;
        o.ca_file = server.ca_file();
        o.total_timeout = 2s;
        return ks::make_signin_context(dir, o);
    }
    // The raw bytes of the stamp file, for checks that the parsed value from read_signed_out_at()
    // cannot make, such as the trailing newline.
    std::string stamp_text() { return read_file(dir / "signed-out-at"); }

    korva::test::TlsTestServer server;
    korva::test::TempDir tmp{"signout"};
    // Members are initialised in the order of declaration: tmp has to come before base, and base
    // before dir.
    const fs::path base = tmp.path(), dir = base / "shared";
};

TEST_F(SignOut, WithoutRecordSendsNothingAndStillStamps) {
    server.set_reply("/api/auth/logout", {.status = 200, .body = "{}"});
    const auto before = ks::now_ms();
    const auto result = ks::sign_out_everywhere(context(server.origin()));
    ASSERT_TRUE(result);
    // The result holds a value because the sign-out succeeded; the value false says that there was
    // no record to remove.
    EXPECT_FALSE(*result);
    EXPECT_TRUE(server.requests().empty());
    const auto stamp = ks::read_signed_out_at(dir);
    // The clock is read before and after the call, so the stamp must lie between the two readings.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, ks::now_ms());
    EXPECT_EQ(stamp_text(), std::to_string(stamp) + "\n");
    EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

TEST_F(SignOut, WithRecordRevokesItsTokenDeletesAndStamps) {
    server.set_reply("/api/auth/logout", {.status = 204});
    const auto record = ks::SharedRecord::make("u_1", kToken16);
    ASSERT_TRUE(ks::vault_write(ks::vault_key(), record->to_json()));
    const auto result = ks::sign_out_everywhere(context(server.origin()));
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/auth/logout");
    // Compared as exact text, so the order of the keys and the absence of spaces count as well.
    EXPECT_EQ(seen[0].body, R"({"everywhere":true,"refreshToken":")" + kToken16 + R"("})");
    EXPECT_EQ(stored(ks::vault_key()), std::nullopt);
    EXPECT_GT(ks::read_signed_out_at(dir), 0);
}

// A sign-out must succeed locally even if the server cannot be told. The two origins cover a
// refused connection and an answer with status 500.
TEST_F(SignOut, AuthServiceDownOrFailingChangesNothingLocal) {
    server.set_reply("/api/auth/logout", {.status = 500});
    const std::string origins[] = {
        "https://127.0.0.1:" + std::to_string(korva::test::closed_loopback_port()),
        server.origin(),
    };
    for (const auto& origin : origins) {
        // The record is written again and the stamp removed in each round; otherwise the second
        // origin could pass on what the first one left behind.
        ASSERT_TRUE(ks::vault_write(ks::vault_key(), ks::SharedRecord::make("u_1", kToken16)->to_json()));
        fs::remove(dir / "signed-out-at");
        const auto result = ks::sign_out_everywhere(context(origin));
        ASSERT_TRUE(result) << origin;
        EXPECT_TRUE(*result) << origin;
        EXPECT_EQ(stored(ks::vault_key()), std::nullopt);
        EXPECT_GT(ks::read_signed_out_at(dir), 0);
    }
}

TEST_F(SignOut, InvalidStoredTextIsRemovedButCountsAsNoRecord) {
    // The text is JSON with the expected fields, but its token is not acceptable, so there is
    // nothing to revoke and no request may be sent.
    ASSERT_TRUE(ks::vault_write(ks::vault_key(), R"({"v":1,"user_id":"x","refresh_token":"short","updated_at":1})"));
    const auto result = ks::sign_out_everywhere(context(server.origin()));
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_TRUE(server.requests().empty());
    ASSERT_TRUE(ks::vault_write(ks::vault_key(), "x"));  // the entry was gone: this makes a new one
}

// The new stamp is the current time, or the previous stamp plus one if that is later. A stamp of
// 5000 lies far in the past and gives the current time; one a day ahead gives that value plus 1.
TEST_F(SignOut, StampAlwaysMovesForward) {
    struct Case {
        std::string stored;
        bool expect_previous_plus_one;
        std::int64_t previous;
    };
    // 86'400'000 ms are 24 hours, far enough ahead that the clock cannot catch up during the test.
    const std::int64_t future = ks::now_ms() + 86'400'000;
    const Case cases[] = {
        {"5000\n", false, 5000},
        {std::to_string(future) + "\n", true, future},
        {"9223372036854775807", false, 0},  // previous + 1 wraps below now
        {"garbage", false, 0},
    };
    fs::create_directories(dir);
    for (const auto& c : cases) {
        write_file(dir / "signed-out-at", c.stored);
        const auto before = ks::now_ms();
        ASSERT_TRUE(ks::sign_out_everywhere(context(server.origin())));
        const auto stamp = ks::read_signed_out_at(dir);
        if (c.expect_previous_plus_one) {
            EXPECT_EQ(stamp, c.previous + 1) << c.stored;
        } else {
            EXPECT_GE(stamp, before) << c.stored;
            EXPECT_LE(stamp, ks::now_ms()) << c.stored;
        }
    }
    // Two in a row within a millisecond still differ.
    ASSERT_TRUE(ks::sign_out_everywhere(context(server.origin())));
    // The last case left a stamp near the current time, so the clock alone might give the same
    // value twice here.
    const auto a = ks::read_signed_out_at(dir);
    ASSERT_TRUE(ks::sign_out_everywhere(context(server.origin())));
    EXPECT_GT(ks::read_signed_out_at(dir), a);
}

// Another process holds the lock for the whole wait: Busy, and nothing is read, sent or written.
TEST_F(SignOut, LockHeldElsewhereIsBusyAndTouchesNothing) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The lock is taken in a child because the test is about another process holding it. The child
    // keeps it while paused, until it is killed below.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto lock = ks::acquire_device_lock(dir, 0s);
        const char ok = lock ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has reported, so the sign-out cannot start before the lock is held.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    const auto record = ks::SharedRecord::make("u_1", kToken16);
    ASSERT_TRUE(ks::vault_write(ks::vault_key(), record->to_json()));
    write_file(dir / "signed-out-at", "1234\n");
    auto ctx = context(server.origin());
    // Shortens the wait for the lock, since the test sits through all of it.
    ctx.lock_wait = 500ms;
    const auto result = ks::sign_out_everywhere(ctx);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    // The holder has been killed and reaped by now, so a failing check from here on leaves no
    // process behind.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ks::SharedSigninError::busy());
    EXPECT_EQ(result.error().word(), "busy");
    EXPECT_EQ(stored(ks::vault_key()), record);
    // 1234 is far below the clock, so any new stamp would have changed this text.
    EXPECT_EQ(stamp_text(), "1234\n");
    EXPECT_TRUE(server.requests().empty());
}

// Eight processes sign out at once from a stamp ahead of the clock: each must read the previous
// one's stamp under the lock, so they end exactly eight steps further on.
TEST_F(SignOut, EightAtOnceLeaveEightDistinctStamps) {
    fs::create_directories(dir);
    const std::int64_t future = ks::now_ms() + 86'400'000;
    write_file(dir / "signed-out-at", std::to_string(future) + "\n");
    // SetUp emptied the vault, so no token has to be revoked; the helper still needs an origin as
    // its second argument.
    const std::string origin = "https://127.0.0.1:" + std::to_string(korva::test::closed_loopback_port());
    std::vector<pid_t> pids;
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl(KORVA_SIGNOUT_HELPER, KORVA_SIGNOUT_HELPER, dir.c_str(), origin.c_str(), nullptr);
            ::_exit(127);
        }
        // All eight are started before the first is waited for, so that they can overlap.
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Catches a helper that reported an error (2) or could not be started (127), not only a
        // crash.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // With the clock a day behind, each sign-out adds exactly 1: future + 1, future + 2, up to
    // future + 8. Two that read the same previous stamp would leave a lower total.
    EXPECT_EQ(ks::read_signed_out_at(dir), future + 8);
}

// A reader in another process, polling while sign-outs follow each other, sees the old stamp or
// the new one, never an empty or partial file.
TEST_F(SignOut, ReadersNeverSeeAPartialStamp) {
    constexpr int sign_outs = 150;
    fs::create_directories(dir);
    write_file(dir / "signed-out-at", std::to_string(ks::now_ms()) + "\n");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Taken before the fork, so the child can tell when its parent has changed and stop polling if
    // the test process dies.
    const pid_t parent = ::getpid();
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(report[0]);
        long reads = 0, bad = 0;
        std::int64_t last = 0;
        while (::getppid() == parent) {
            const std::int64_t now = ks::read_signed_out_at(dir);
            ++reads;
            // A stamp was written before the fork, so 0 means that a read found no usable one. A
            // value below the last one means that the stamp moved back.
            if (now == 0 || now < last) ++bad;
            last = now;
            // Checked after the read, so at least one read is counted. The marker lies in base,
            // outside the shared folder being tested.
            if (fs::exists(base / "done")) break;
        }
        const std::string line = std::to_string(reads) + " " + std::to_string(bad) + "\n";
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(report[1]);
    const auto c = context("https://127.0.0.1:" + std::to_string(korva::test::closed_loopback_port()));
    for (int i = 0; i < sign_outs; ++i) ASSERT_TRUE(ks::sign_out_everywhere(c));
    write_file(base / "done", "");
    char buf[64] = {};
    // The parent has closed its own write end, so a reader that dies without reporting gives 0
    // here and fails the check instead of blocking. One byte of the zeroed buffer is kept free to
    // end the text for sscanf.
    ASSERT_GT(::read(report[0], buf, sizeof buf - 1), 0);
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    long reads = 0, bad = 0;
    std::sscanf(buf, "%ld %ld", &reads, &bad);
    std::cout << "stamp readers: " << reads << " reads during " << sign_outs << " sign-outs, " << bad << " bad\n";
    // Requires more reads than sign-outs; with only a few reads, finding no bad one would prove
    // little.
    EXPECT_GT(reads, sign_outs);
    EXPECT_EQ(bad, 0);
}

// Pins the exact words, such as the one signout_helper prints when a sign-out fails, and checks
// that two different errors do not compare equal.
TEST(SharedSigninError, Words) {
    using E = ks::SharedSigninError;
    EXPECT_EQ(E::busy().word(), "busy");
    EXPECT_EQ(E::refused().word(), "refused");
    EXPECT_EQ(E::no_vault().word(), "no-vault");
    EXPECT_EQ(E::code(E::CodeText::BadToken).word(), "bad-token");
    EXPECT_EQ(E::code(E::CodeText::BadTicket).word(), "bad-ticket");
    EXPECT_EQ(E::code(E::CodeText::Unavailable).word(), "unavailable");
    EXPECT_EQ(E::code(E::CodeText::BadReply).word(), "bad-reply");
    EXPECT_NE(E::busy(), E::no_vault());
}

}  // namespace
