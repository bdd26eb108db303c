// The shared sign-in folder, the device lock across processes and the sign-out stamp reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "korva/signin/lock.hpp"
#include "temp_dir.hpp"
#include "scoped_env.hpp"

namespace ks = korva::signin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using korva::test::ScopedEnv;
using korva::test::TempDir;

// The file is closed on return, so its bytes are in place before a caller reads it or sets its
// age. The write itself refreshes the modification time, which is why age_file has to come after
// this call.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// A missing file gives an empty string, so a comparison with the expected text fails instead of
// throwing.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Moves the file's modification time `age` into the past (negative: into the future).
void age_file(const fs::path& p, std::chrono::seconds age) {
    // File times are wall-clock times, so the shift starts from CLOCK_REALTIME, not from the
    // monotonic clock.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // With now at 1000 s, an age of 21 s gives 979 and an age of -3600 s gives 4600. The
    // nanoseconds are carried over unchanged.
    const timespec t{now.tv_sec - age.count(), now.tv_nsec};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The monotonic clock is common to the processes of one machine, so values taken in different
// forked children can be compared directly. Seconds are widened before the multiplication: 2 s and
// 5 ns give 2000000005.
std::int64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

using Ms = std::chrono::milliseconds;
// The result is cut to whole milliseconds, so 39.9 ms counts as 39 and still passes a bound of
// "less than 40ms".
template <typename F>
Ms timed(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
}

TEST(SigninDir, FollowsTheEnvironment) {
    // The first four members are the inputs for one row. The rows fix the order of preference:
    // KORVA_SIGNIN_DIR is taken as it stands, otherwise a korva-signin- folder goes under
    // XDG_RUNTIME_DIR, then TMPDIR, then /tmp. The suffix follows HOME alone: /home/user gives
    // 09ba673d under any of the three bases, and a HOME with a bad byte shares the suffix of a
    // HOME that is not given.
    struct Case {
        std::optional<std::string> signin_dir, runtime, tmpdir, home;
        std::string expected;
    };
    const Case cases[] = {
        {"/x/y", "/run/u", "/t", "/home/user", "/x/y"},
        {"", "/run/u", "/t", "/home/user", "/run/u/korva-signin-09ba673d"},
        {std::nullopt, "/run/u", "/t", "/root", "/run/u/korva-signin-d5b83f0a"},
        {std::nullopt, "", "/t", "/home/user", "/t/korva-signin-09ba673d"},
        {std::nullopt, std::nullopt, std::nullopt, "/home/user", "/tmp/korva-signin-09ba673d"},
        {std::nullopt, "/run/u", "/t", std::nullopt, "/run/u/korva-signin-84222325"},
        {std::nullopt, "/run/u", "/t", "/home/\xFF", "/run/u/korva-signin-84222325"},
        {"/raw/\xFF\xFE", "/run/u", "/t", "/root", "/raw/\xFF\xFE"},
        {std::nullopt, "/run/\xFF", "/t", "/root", "/run/\xFF/korva-signin-d5b83f0a"},
    };
    for (const auto& c : cases) {
        // All four variables are given for each row, so the result does not hang on the
        // environment the test runner was started with. The guards must outlive the call below.
        ScopedEnv a("KORVA_SIGNIN_DIR", c.signin_dir), b("XDG_RUNTIME_DIR", c.runtime), d("TMPDIR", c.tmpdir),
            e("HOME", c.home);
        // The native form compares raw bytes, so paths that are not valid UTF-8 must come through
        // unaltered.
        EXPECT_EQ(ks::signin_dir().native(), c.expected);
    }
}

TEST(DeviceLock, FreeLockIsTakenAtOnceWithPidLineAndPrivateFolder) {
    TempDir t("signinlib");
    // The folder is two levels deep, so taking the lock has to create the parent as well.
    const fs::path dir = t.path() / "a" / "b";
    // Declared outside the lambda so that the guard stays alive after the timing ends.
    std::optional<ks::DeviceLock> lock;
    const Ms took = timed([&] {
        auto r = ks::acquire_device_lock(dir, 3s);
        ASSERT_TRUE(r);
        lock.emplace(std::move(*r));
    });
    EXPECT_LT(took, 40ms);  // first attempt, no sleep
    EXPECT_TRUE(lock->armed());
    EXPECT_EQ(lock->path(), dir / "device.lock");
    EXPECT_EQ(read_file(lock->path()), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    lock->release();
    EXPECT_FALSE(lock->armed());
    EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

TEST(DeviceLock, ExistingFolderIsMadePrivate) {
    TempDir t("signinlib");
    ::chmod(t.path().c_str(), 0755);
    auto lock = ks::acquire_device_lock(t.path(), 0s);
    ASSERT_TRUE(lock);
    struct stat st {};
    ASSERT_EQ(::stat(t.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DeviceLock, HeldFreshLockTimesOutAfterTheWait) {
    TempDir t("signinlib");
    // A file just written has a current modification time, so it counts as held and not as stale.
    write_file(t.path() / "device.lock", "1\n");
    std::optional<ks::LockNotTaken> why;
    const Ms took = timed([&] {
        auto r = ks::acquire_device_lock(t.path(), 3s);
        ASSERT_FALSE(r);
        why = r.error();
    });
    EXPECT_EQ(why->kind, ks::LockNotTaken::Kind::TimedOut);
    EXPECT_GE(took, 3000ms);
    EXPECT_LT(took, 3500ms);                            // 76 attempts at most: 75 sleeps of 40 ms
    EXPECT_TRUE(fs::exists(t.path() / "device.lock"));  // nothing removed on failure
}

TEST(DeviceLock, ZeroWaitStillMakesOneAttempt) {
    TempDir t("signinlib");
    // The returned guard is a temporary that dies at the end of this statement and releases the
    // lock, so the file written next stands for a different holder.
    EXPECT_TRUE(ks::acquire_device_lock(t.path(), 0s));
    write_file(t.path() / "device.lock", "1\n");
    const Ms took = timed([&] { EXPECT_FALSE(ks::acquire_device_lock(t.path(), 0s)); });
    EXPECT_LT(took, 40ms);
}

TEST(DeviceLock, StaleOnlyWhenOlderThanTwentySeconds) {
    struct Case {
        std::chrono::seconds age;
        bool taken;
    };
    // 21 s and 19 s sit on either side of the limit. The refused case stays under it even after
    // the wait: 19 s plus 300 ms is 19.3 s. A time in the future counts as fresh. The file content
    // is the same in each case, so the age alone decides.
    for (const Case c : {Case{21s, true}, Case{19s, false}, Case{-3600s, false}}) {
        TempDir t("signinlib");
        const fs::path lock_file = t.path() / "device.lock";
        write_file(lock_file, "1\n");
        age_file(lock_file, c.age);
        std::optional<bool> taken;
        // Only the outcome is kept. The guard is dropped inside the lambda, so a taken lock is
        // already released here and the content is checked just for the refused cases.
        const Ms took = timed([&] { taken = ks::acquire_device_lock(t.path(), 300ms).has_value(); });
        EXPECT_EQ(*taken, c.taken) << c.age.count();
        if (c.taken)
            EXPECT_LT(took, 40ms) << "a stale file is broken without sleeping";
        else
            EXPECT_EQ(read_file(lock_file), "1\n");
    }
}

TEST(DeviceLock, FolderThatCannotBeMadeIsAnError) {
    TempDir t("signinlib");
    // A regular file stands where a parent folder is needed, so no folder can be created below it.
    // Waiting would not help, hence the kind Failed and not TimedOut.
    write_file(t.path() / "file", "x");
    auto r = ks::acquire_device_lock(t.path() / "file" / "sub", 3s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ks::LockNotTaken::Kind::Failed);
    EXPECT_FALSE(r.error().error.empty());
}

// A lock file in a folder this process cannot write, stale or not: such a folder belongs to
// another user, so it is refused at once (never an endless loop) and its lock file is left alone.
TEST(DeviceLock, UnwritableFolderIsRefusedNeverLoops) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // The base folder is opened to 0755 so that the child, running as another user, can reach the
    // folders inside it.
    TempDir base("signinlib", "/tmp");
    ::chmod(base.path().c_str(), 0755);
    for (const auto age : {0s, 3600s}) {
        const fs::path dir = base.path() / ("locked-" + std::to_string(age.count()));
        fs::create_directory(dir);
        write_file(dir / "device.lock", "1\n");
        age_file(dir / "device.lock", age);
        ::chmod(dir.c_str(), 0555);
        // The user change cannot be undone, so it happens in a child while the parent stays root
        // and can inspect the folder afterwards.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The group has to change first, because after setuid the process no longer has the
            // right to change it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const auto t0 = std::chrono::steady_clock::now();
            auto r = ks::acquire_device_lock(dir, 300ms);
            const auto took = std::chrono::steady_clock::now() - t0;
            // Exit codes carry the result to the parent: 3 for a failed user change, 4 for a lock
            // that was taken, 5 for the wrong kind of error, 6 for taking 2 s or more.
            if (r) ::_exit(4);
            if (r.error().kind != ks::LockNotTaken::Kind::Failed) ::_exit(5);
            ::_exit(took < 2s ? 0 : 6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code has a meaning only if the child ended by itself and not by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "age " << age.count();
        EXPECT_TRUE(fs::exists(dir / "device.lock"));
    }
}

TEST(DeviceLock, ReleaseRemovesOnlyItsOwnFileAndOnce) {
    TempDir t("signinlib");
    const fs::path lock_file = t.path() / "device.lock";
    auto first = ks::acquire_device_lock(t.path(), 0s);
    ASSERT_TRUE(first);
    first->release();
    EXPECT_FALSE(fs::exists(lock_file));
    // Another holder's file now lies at the same path, so a second release that went by path alone
    // would delete it.
    write_file(lock_file, "other\n");
    first->release();  // a second release touches nothing
    EXPECT_EQ(read_file(lock_file), "other\n");
}

// A holder whose lock went stale and was taken over must not remove the new holder's file.
TEST(DeviceLock, TakenOverHolderLeavesTheNewLockAlone) {
    TempDir t("signinlib");
    const fs::path lock_file = t.path() / "device.lock";
    auto old_holder = ks::acquire_device_lock(t.path(), 0s);
    ASSERT_TRUE(old_holder);
    // Backdating the held file makes it stale at once, without a real wait of over 20 s.
    age_file(lock_file, 21s);
    auto new_holder = ks::acquire_device_lock(t.path(), 0s);
    ASSERT_TRUE(new_holder);
    old_holder->release();
    EXPECT_TRUE(fs::exists(lock_file));
    // The file's presence is not enough: this attempt shows that it still shuts others out after
    // the old holder's release.
    EXPECT_FALSE(ks::acquire_device_lock(t.path(), 0s));
    new_holder->release();
    EXPECT_FALSE(fs::exists(lock_file));
}

TEST(DeviceLock, MovedGuardReleasesOnce) {
    TempDir t("signinlib");
    {
        auto r = ks::acquire_device_lock(t.path(), 0s);
        ASSERT_TRUE(r);
        // Both objects are destroyed at the end of the block, but only the moved-to guard is armed
        // and has a file to remove.
        ks::DeviceLock moved = std::move(*r);
        EXPECT_FALSE(r->armed());
        EXPECT_TRUE(moved.armed());
    }
    EXPECT_FALSE(fs::exists(t.path() / "device.lock"));
}

// 16 processes take and release the lock 50 times each, recording their hold intervals on the
// system-wide monotonic clock; no two intervals may overlap.
TEST(DeviceLock, ExcludesAcrossProcessesUnderStress) {
    constexpr int processes = 16, rounds = 50;
    TempDir t("signinlib");
    // The folder does not exist yet, so the first children also race to create it.
    const fs::path dir = t.path() / "shared";
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child writes a log of its own, outside the lock folder, so the logs cannot mix.
            std::ofstream log(t.path() / ("holds-" + std::to_string(p)));
            int failures = 0;
            for (int i = 0; i < rounds; ++i) {
                auto lock = ks::acquire_device_lock(dir, 60s);
                if (!lock) {
                    ++failures;
                    continue;
                }
                // The clock is read after the lock is taken and again before it is released, so
                // each interval lies inside the real hold. An overlap of two intervals therefore
                // proves two holders at once.
                const std::int64_t begin = mono_ns();
                ::usleep(300);
                const std::int64_t end = mono_ns();
                lock->release();
                log << begin << ' ' << end << ' ' << p << '\n';
                ::usleep(1000);  // let a waiter in, so holds change hands between processes
            }
            // The _exit below skips destructors and would lose buffered lines.
            log.flush();
            ::_exit(failures == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (const pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    struct Hold {
        std::int64_t begin, end;
        int process;
        bool operator<(const Hold& o) const { return begin < o.begin; }
    };
    std::vector<Hold> holds;
    for (int p = 0; p < processes; ++p) {
        std::ifstream in(t.path() / ("holds-" + std::to_string(p)));
        Hold h{};
        while (in >> h.begin >> h.end >> h.process) holds.push_back(h);
    }
    // 16 times 50 makes 800 holds. A lost or garbled log line would show up here as a smaller
    // count.
    ASSERT_EQ(holds.size(), std::size_t{processes * rounds});
    std::sort(holds.begin(), holds.end());
    int overlaps = 0, handovers = 0;
    for (std::size_t i = 1; i < holds.size(); ++i) {
        // After sorting by begin, comparing neighbours is enough: if any two holds overlap, some
        // adjacent pair does too. Holds 10 to 20 and 15 to 25 count as one overlap, while 10 to 20
        // and 20 to 30 count as none.
        overlaps += holds[i].begin < holds[i - 1].end ? 1 : 0;
        handovers += holds[i].process != holds[i - 1].process ? 1 : 0;
    }
    std::cout << "stress: " << processes << " processes x " << rounds << " acquisitions, overlaps " << overlaps
              << ", handovers between processes " << handovers << ", span "
              << (holds.back().end - holds.front().begin) / 1'000'000 << " ms\n";
    // If each process ran its 50 rounds in one go, there would be just 15 handovers.
    EXPECT_GT(handovers, processes);  // the lock really was contended
    EXPECT_EQ(overlaps, 0);
    EXPECT_FALSE(fs::exists(dir / "device.lock"));
}

// Several processes meet the same stale lock file at once: still one holder at a time.
TEST(DeviceLock, StaleFileBrokenByManyAtOnceStillExcludes) {
    constexpr int rounds = 10, processes = 8;
    TempDir t("signinlib");
    const fs::path dir = t.path() / "shared";
    fs::create_directories(dir);
    int overlaps = 0;
    for (int round = 0; round < rounds; ++round) {
        write_file(dir / "device.lock", "1\n");
        age_file(dir / "device.lock", 60s);
        // The pipe is a starting gate. A read sees end of file only when no write end is open, so
        // each child closes its own copy first and the parent's close then lets them all go.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> pids;
        for (int p = 0; p < processes; ++p) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char c;
                (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
                auto lock = ks::acquire_device_lock(dir, 10s);
                if (!lock) ::_exit(1);
                const std::int64_t begin = mono_ns();
                ::usleep(2000);
                const std::int64_t end = mono_ns();
                lock->release();
                // The temporary stream is closed at the end of this statement, so the line is
                // written out before _exit. Opening it truncates the file left by the round
                // before.
                std::ofstream(t.path() / ("hold-" + std::to_string(p))) << begin << ' ' << end << '\n';
                ::_exit(0);
            }
            pids.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (const pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::vector<std::pair<std::int64_t, std::int64_t>> holds;
        for (int p = 0; p < processes; ++p) {
            std::ifstream in(t.path() / ("hold-" + std::to_string(p)));
            std::int64_t b = 0, e = 0;
            if (in >> b >> e) holds.emplace_back(b, e);
        }
        ASSERT_EQ(holds.size(), std::size_t{processes});
        std::sort(holds.begin(), holds.end());
        for (std::size_t i = 1; i < holds.size(); ++i) overlaps += holds[i].first < holds[i - 1].second ? 1 : 0;
    }
    std::cout << "stale break: " << rounds << " rounds x " << processes << " processes, overlaps " << overlaps << "\n";
    EXPECT_EQ(overlaps, 0);
}

TEST(SignedOutAt, ReadsOnlyWellFormedNumbers) {
    struct Case {
        std::string text;
        std::int64_t value;
    };
    // Blanks around the number are dropped, Unicode ones included, and one sign is allowed. A text
    // that is not wholly a number reads as 0, and so does a value one past the 64-bit range, which
    // is not clamped. The split literals keep the digit 5 from being read as part of the hex
    // escape before it.
    const Case cases[] = {
        {"1700000000123\n", 1700000000123},
        {"  +42  ", 42},
        {"-7", -7},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"12a", 0},
        {"1 2", 0},
        {std::string(20, '9'), 0},
        {"9223372036854775807", 9223372036854775807},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"\xC2\xA0"
         "5\xE3\x80\x80\n",
         5},
        {"\xFF"
         "5",
         0},
        {"--5", 0},
        {"+-5", 0},
        {"0x10", 0},
        {"٣", 0},  // a non-ASCII digit
    };
    TempDir t("signinlib");
    for (const auto& c : cases) {
        write_file(t.path() / "signed-out-at", c.text);
        EXPECT_EQ(ks::read_signed_out_at(t.path()), c.value) << c.text;
    }
    // A missing file and a missing folder both read as 0, the same as malformed text.
    fs::remove(t.path() / "signed-out-at");
    EXPECT_EQ(ks::read_signed_out_at(t.path()), 0);
    EXPECT_EQ(ks::read_signed_out_at(t.path() / "missing"), 0);
}

TEST(NowMs, IsTheWallClockInMilliseconds) {
    // Both bounds are cut to milliseconds in the same way and all three readings may fall in one
    // millisecond, so equality has to pass.
    const auto before = std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto now = ks::now_ms();
    const auto after = std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
