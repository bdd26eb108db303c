// The shared sign-in folder, the device lock file and the sign-out stamp.
// None of these starts a thread or takes an in-process lock; exclusion between processes (and
// threads) rests on exclusive creation of `device.lock`. Only the removal of a lock file (a stale
// break or a release) is serialised with flock on the folder, so that no remover deletes a fresh
// lock made in between; where flock itself fails (file systems without it), removal goes on
// without that guard. Any thread; acquire_device_lock blocks its caller (40 ms sleeps) for up
// to `wait`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korva::signin {

inline constexpr std::string_view kLockFileName = "device.lock";
inline constexpr std::string_view kStampFileName = "signed-out-at";
inline constexpr std::chrono::seconds kDefaultLockWait{3};

// KORVA_SIGNIN_DIR (raw bytes, unchanged) when set and non-empty; else
// ($XDG_RUNTIME_DIR or $TMPDIR or /tmp) / "korva-signin-" + 8 hex digits of FNV-1a(HOME).
// Never fails, touches no file, reads the environment on every call.
std::filesystem::path signin_dir();

// A held device lock. Releasing (also on destruction) removes the lock file when this guard
// created it and the file at `path` is still that same file (device, inode and modification
// time): a holder whose
// lock was taken over as stale never removes the new holder's file. Move-only; never fails.
class DeviceLock {
public:
    DeviceLock(DeviceLock&& other) noexcept;
    DeviceLock& operator=(DeviceLock&& other) noexcept;
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;
    ~DeviceLock();

    void release() noexcept;

    const std::filesystem::path& path() const noexcept { return path_; }
    bool armed() const noexcept { return armed_; }

private:
    friend struct DeviceLockAccess;
    DeviceLock(std::filesystem::path path, dev_t dev, ino_t ino, std::int64_t mtime_ns) noexcept;

    std::filesystem::path path_;
    bool armed_ = false;
    // Identity of the file this guard created.
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::int64_t mtime_ns_ = 0;
};

// Why the lock was not obtained: the wait ran out, or the folder or file could not be made
// (`error` holds the operating system's message then; it holds no secret).
struct LockNotTaken {
    enum class Kind { TimedOut, Failed };
    Kind kind = Kind::TimedOut;
    std::string error;
};

// Creates `dir` (parents too, 0777 before umask) once; uses it only when it is a real directory
// (not a link) owned by this user, sets it to 0700, and refuses it when it is still writable by
// others (Failed, with one sign-in log line naming the folder and the reason). Then tries to
// create `dir`/device.lock exclusively holding "<pid>\n". An existing lock file older
// than 20 s (wall clock, strictly) is removed and retried at once; otherwise it polls every 40 ms
// until `wait` has passed on the monotonic clock. The first attempt comes before any sleep.
std::expected<DeviceLock, LockNotTaken> acquire_device_lock(const std::filesystem::path& dir,
                                                            std::chrono::nanoseconds wait);

// The stamp in `dir`/signed-out-at: optional sign and decimal digits of a signed 64-bit number,
// white space around it ignored; 0 for a missing, unreadable or malformed file. Only a regular
// file (not a link, FIFO or device) of at most 64 bytes in a folder that passes the checks of
// acquire_device_lock is read; anything else reads as 0. Never blocks on the file.
std::int64_t read_signed_out_at(const std::filesystem::path& dir) noexcept;

// Wall-clock milliseconds since the epoch, rounded down; 0 before the epoch.
std::int64_t now_ms() noexcept;

}  // namespace korva::signin
