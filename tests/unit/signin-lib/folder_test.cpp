// The sign-in folder as another local user or bad luck leaves it: folders of someone else, links,
// and stamp files that are links, FIFOs, devices or far too large.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "korva/signin/lock.hpp"
#include "temp_dir.hpp"

namespace ks = korva::signin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kOtherUid = 65534;  // nobody
const std::string kRefusedPrefix = "[korva-signin] sign-in folder refused: ";

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool is_root() { return ::geteuid() == 0; }

// A folder that another user made and gave the given mode.
void make_foreign_folder(const fs::path& dir, mode_t mode) {
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Runs `body` in a child process that alarm() ends after `limit` and whose address space may grow
// by 768 MiB at most (a reader gone wild must not take the machine's memory); true when it
// finished in time, exited 0 and its peak memory grew by less than 16 MiB.
template <typename F>
bool in_child_within(std::chrono::seconds limit, F body) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::alarm(static_cast<unsigned>(limit.count()));
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (768ull << 20);
        const rlimit as{cap, cap};
        ::setrlimit(RLIMIT_AS, &as);
        const long before = peak_rss_kib();
        const bool ok = body();
        ::_exit(ok && peak_rss_kib() - before < 16 * 1024 ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Folders the lock must not use: each is refused at once with one log line naming it and the
// reason, and is left exactly as it was (no 0700 on somebody else's folder).
TEST(SigninFolder, FoldersNotOursAreRefusedAndLeftAlone) {
    korva::test::TempDir t("signin-folder");
    const fs::path own = t.path() / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0755);
    fs::create_directory_symlink(own, t.path() / "link");
    write_file(t.path() / "file", "x");

    struct Case {
        std::string name;
        bool needs_root;
        mode_t foreign_mode;  // 0: not made here
        std::string reason;
    };
    const Case cases[] = {
        {"link", false, 0, "it is a link"},
        {"file", false, 0, "it is not a folder"},
        {"nobody-private", true, 0700, "it is owned by another user"},
        {"nobody-shared", true, 01777, "it is owned by another user"},
    };
    for (const Case& c : cases) {
        if (c.needs_root && !is_root()) continue;
        const fs::path dir = t.path() / c.name;
        if (c.foreign_mode != 0) make_foreign_folder(dir, c.foreign_mode);
        const mode_t before = mode_of(dir);
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = ks::acquire_device_lock(dir, 3s);
        const auto took = std::chrono::steady_clock::now() - t0;
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ks::LockNotTaken::Kind::Failed) << c.name;
        EXPECT_LT(took, 1s) << c.name;
        EXPECT_EQ(log, kRefusedPrefix + dir.string() + " (" + c.reason + ")\n") << c.name;
        EXPECT_EQ(mode_of(dir), before) << c.name;
        EXPECT_FALSE(fs::exists(dir / "device.lock")) << c.name;
    }
    EXPECT_EQ(mode_of(own), 0755u);  // the link's target was not made private either
}

// Our own folder is made private, also when it was open to everyone.
TEST(SigninFolder, OwnFolderIsMadePrivateEvenFromWorldWritable) {
    korva::test::TempDir t("signin-folder");
    const fs::path dir = t.path() / "own";
    fs::create_directory(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    auto r = ks::acquire_device_lock(dir, 0s);
    ASSERT_TRUE(r) << r.error().error;
    EXPECT_EQ(mode_of(dir), 0700u);
}

// A stamp is read only from a folder that would be used for the lock, and only from a regular
// file: a planted stamp in someone else's folder counts for nothing.
TEST(SigninFolder, StampInAFolderNotOursReadsAsNone) {
    if (!is_root()) GTEST_SKIP() << "needs root to act as a second user";
    korva::test::TempDir t("signin-folder");
    const fs::path dir = t.path() / "planted";
    fs::create_directory(dir);
    write_file(dir / "signed-out-at", "4102444800000\n");
    EXPECT_EQ(ks::read_signed_out_at(dir), 4102444800000);
    ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherUid), 0);
    EXPECT_EQ(ks::read_signed_out_at(dir), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ::chmod(dir.c_str(), 0777);
    EXPECT_EQ(ks::read_signed_out_at(dir), 0);  // others could have written it
}

// Whatever stands at the stamp's name, the reader neither hangs nor reads more than a stamp's
// worth: links (also to a device), FIFOs and huge files read as no stamp.
TEST(SigninFolder, StampReaderTakesOnlyASmallRegularFile) {
    korva::test::TempDir t("signin-folder");
    const fs::path dir = t.path() / "s";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    const fs::path stamp = dir / "signed-out-at";
    const fs::path elsewhere = t.path() / "elsewhere";
    write_file(elsewhere, "42\n");

    struct Case {
        std::string name;
        void (*make)(const fs::path& stamp, const fs::path& elsewhere);
        std::int64_t value;
    };
    const Case cases[] = {
        {"64 bytes", [](const fs::path& s, const fs::path&) { write_file(s, "5" + std::string(63, ' ')); }, 5},
        {"65 bytes", [](const fs::path& s, const fs::path&) { write_file(s, "5" + std::string(64, ' ')); }, 0},
        {"link to a stamp", [](const fs::path& s, const fs::path& e) { fs::create_symlink(e, s); }, 0},
        {"link to /dev/zero", [](const fs::path& s, const fs::path&) { fs::create_symlink("/dev/zero", s); }, 0},
        {"fifo", [](const fs::path& s, const fs::path&) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); }, 0},
        {"folder", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }, 0},
        {"200 MB",
         [](const fs::path& s, const fs::path&) {
             write_file(s, "7\n");
             ASSERT_EQ(::truncate(s.c_str(), 200'000'000), 0);
         },
         0},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(stamp, ec);
        c.make(stamp, elsewhere);
        const std::int64_t expected = c.value;
        EXPECT_TRUE(in_child_within(5s, [&] { return ks::read_signed_out_at(dir) == expected; })) << c.name;
    }
}

}  // namespace
