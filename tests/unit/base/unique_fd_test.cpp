// The descriptor owner closes exactly once, hands on by move and release, and reports a close.
#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The tests follow raw descriptor numbers through moves, reset, release and close, asking the
// kernel whether each is still open. F_GETFD fails on a closed number, but the kernel reuses freed
// numbers, so nothing may be opened between a close and its check.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnceWhenTheLastOwnerGoes) {
    int raw = -1;
    {
        base::UniqueFd fd(open_null());
        raw = fd.get();
        ASSERT_TRUE(is_open(raw));
        base::UniqueFd moved = std::move(fd);
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
        base::UniqueFd target(open_null());
        const int replaced = target.get();
        target = std::move(moved);
        EXPECT_FALSE(is_open(replaced)) << "move-assigning closes the descriptor it replaces";
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ResetAndReleaseHandTheDescriptorOn) {
    base::UniqueFd fd(open_null());
    const int first = fd.get();
    // The new descriptor is opened before reset() closes the old one, so it gets another number
    // and the check on first stays meaningful.
    fd.reset(open_null());
    EXPECT_FALSE(is_open(first));
    const int second = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(second));
    ::close(second);
    // Any negative number counts as empty here, not just -1.
    EXPECT_FALSE(base::UniqueFd(-5)) << "a failed open() is no descriptor";
}

TEST(UniqueFd, CloseReportsTheOutcome) {
    base::UniqueFd fd(open_null());
    const int raw = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(fd.close(), 0) << "closing nothing is no failure";

    // A descriptor someone else closed already: the close fails with EBADF.
    const int stolen = open_null();
    // close() returns the errno value itself. Nothing is opened after the raw close, or stale
    // would close a reused number and report 0.
    base::UniqueFd stale(stolen);
    ::close(stolen);
    EXPECT_EQ(stale.close(), EBADF);
}

}  // namespace
