#include "korva/signin/lock.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "folder.hpp"

namespace korva::signin {

namespace {

constexpr std::chrono::seconds kStaleAge{20};
constexpr std::chrono::milliseconds kPollInterval{40};

std::int64_t mtime_ns_of(const struct stat& st) noexcept {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && mtime_ns_of(a) == mtime_ns_of(b);
}

// Stale: modification time known and strictly more than 20 s in the past (wall clock).
bool is_stale(const struct stat& st) noexcept {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const __int128 now_ns = static_cast<__int128>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const __int128 age_ns = now_ns - mtime_ns_of(st);
    return age_ns > static_cast<__int128>(std::chrono::nanoseconds(kStaleAge).count());
}

std::string os_message(int err) { return std::system_category().message(err); }

// Serialises the removal of lock files among processes: the check that the file is still the one
// meant and its unlink happen under flock on the folder. Without it, two processes breaking the
// same stale file could each remove it, and the second would remove the fresh lock the first had
// made in between (both would then hold the lock). The lock itself stays the file alone; this
// only guards the removal step, and the kernel drops it if its holder dies. When the folder
// cannot be opened, or flock itself fails (ENOLCK, EBADF: file systems without it), removal
// goes on unguarded; only a guard that another process holds for `tries` ms counts as busy.
class RemovalGuard {
public:
    RemovalGuard(const std::filesystem::path& dir, int tries) noexcept
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
        if (!fd_) return;
        for (int i = 0; i < tries; ++i) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                // No guard to be had here: a stale lock must still be breakable.
                fd_.reset();
                return;
            }
            ::usleep(1000);
        }
    }
    bool busy() const noexcept { return fd_ && !held_; }

private:
    base::UniqueFd fd_;  // closing it drops the flock
    bool held_ = false;
};

constexpr int kBreakGuardTries = 20;
constexpr int kReleaseGuardTries = 1000;

}  // namespace

struct DeviceLockAccess {
    static DeviceLock make(std::filesystem::path path, const struct stat& st) noexcept {
        return DeviceLock(std::move(path), st.st_dev, st.st_ino, mtime_ns_of(st));
    }
};

DeviceLock::DeviceLock(std::filesystem::path path, dev_t dev, ino_t ino, std::int64_t mtime_ns) noexcept
    : path_(std::move(path)), armed_(true), dev_(dev), ino_(ino), mtime_ns_(mtime_ns) {}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : path_(std::move(other.path_)),
      armed_(other.armed_),
      dev_(other.dev_),
      ino_(other.ino_),
      mtime_ns_(other.mtime_ns_) {
    other.armed_ = false;
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        armed_ = other.armed_;
        dev_ = other.dev_;
        ino_ = other.ino_;
        mtime_ns_ = other.mtime_ns_;
        other.armed_ = false;
    }
    return *this;
}

DeviceLock::~DeviceLock() { release(); }

void DeviceLock::release() noexcept {
    if (!armed_) return;
    armed_ = false;
    // Remove only our own file: after a stale take-over the path names the new holder's lock.
    const RemovalGuard guard(path_.parent_path(), kReleaseGuardTries);
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    if (st.st_dev != dev_ || st.st_ino != ino_ || mtime_ns_of(st) != mtime_ns_) return;
    (void)::unlink(path_.c_str());
}

std::expected<DeviceLock, LockNotTaken> acquire_device_lock(const std::filesystem::path& dir,
                                                            std::chrono::nanoseconds wait) {
    auto folder = detail::open_signin_folder(dir, detail::FolderUse::Prepare);
    if (!folder) {
        detail::log_folder_refused(dir, folder.error());
        return std::unexpected(LockNotTaken{LockNotTaken::Kind::Failed, std::move(folder.error())});
    }
    const int dfd = folder->get();
    const char* const name = kLockFileName.data();

    const std::filesystem::path path = dir / kLockFileName;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const base::UniqueFd fd(::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd) {
            const std::string pid_line = std::to_string(::getpid()) + "\n";
            (void)!::write(fd.get(), pid_line.data(), pid_line.size());
            struct stat st {};
            const bool known = ::fstat(fd.get(), &st) == 0;
            if (!known) {
                // Without its identity the guard could not tell its file from a successor's.
                const int err = errno;
                (void)::unlinkat(dfd, name, 0);
                return std::unexpected(LockNotTaken{LockNotTaken::Kind::Failed, os_message(err)});
            }
            return DeviceLockAccess::make(path, st);
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EEXIST) return std::unexpected(LockNotTaken{LockNotTaken::Kind::Failed, os_message(err)});

        struct stat st {};
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_stale(st)) {
            // Under the guard, look again: another breaker may have replaced the stale file with
            // its own fresh lock already, and that one must be left alone.
            const RemovalGuard guard(dir, kBreakGuardTries);
            struct stat again {};
            if (!guard.busy() && ::fstatat(dfd, name, &again, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, again) &&
                ::unlinkat(dfd, name, 0) == 0) {
                continue;  // straight back to the attempt, outside the wait budget
            }
            if (!guard.busy() && ::fstatat(dfd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
                continue;  // another breaker removed it: try to create at once
            }
        }

        if (std::chrono::steady_clock::now() - start >= wait) {
            return std::unexpected(LockNotTaken{LockNotTaken::Kind::TimedOut, {}});
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace korva::signin
