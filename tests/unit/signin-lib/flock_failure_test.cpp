// The device lock where flock does not work (ENOLCK, EBADF: file systems without it). This
// program's own flock stands in front of the C library's and fails as told, so the library's
// calls meet the failure for real.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "korva/signin/lock.hpp"
#include "temp_dir.hpp"

namespace {
std::atomic<int> forced_flock_errno{0};
std::atomic<int> flock_calls{0};
}  // namespace

extern "C" int flock(int fd, int operation) {
    flock_calls.fetch_add(1);
    if (const int err = forced_flock_errno.load()) {
        errno = err;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace ks = korva::signin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void leave_stale_lock(const fs::path& dir, std::chrono::seconds age) {
    fs::create_directories(dir);
    std::ofstream(dir / "device.lock") << "4711\n";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec t{now.tv_sec - age.count(), now.tv_nsec};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "device.lock").c_str(), times, 0), 0);
}

// A crashed holder's lock is broken at once and a release removes the file, although every flock
// fails; a live lock still holds.
TEST(DeviceLockWithoutFlock, StaleLockIsStillBrokenAndReleased) {
    for (const int err : {ENOLCK, EBADF, EINVAL}) {
        korva::test::TempDir t("signin-flock");
        const fs::path dir = t.path() / "shared";
        leave_stale_lock(dir, 21s);
        forced_flock_errno = err;
        flock_calls = 0;
        const auto t0 = std::chrono::steady_clock::now();
        auto lock = ks::acquire_device_lock(dir, 3s);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(lock) << "errno " << err;
        EXPECT_LT(took, 1s) << "errno " << err;
        EXPECT_GT(flock_calls.load(), 0) << "the guard was not tried";
        EXPECT_FALSE(ks::acquire_device_lock(dir, 100ms)) << "errno " << err;
        lock->release();
        EXPECT_FALSE(fs::exists(dir / "device.lock")) << "errno " << err;
        forced_flock_errno = 0;
    }
}

}  // namespace
