// base/unique_fd.hpp: the owner of one file descriptor. Every descriptor we open sits in a
// UniqueFd; nobody writes a close path by hand. Move-only; one owner per thread at a time.
#pragma once

#include <utility>

namespace base {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes over `fd` (a negative value is "none", as open() reports a failure).
    explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor to the caller, who closes it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes over `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now, for callers that must know the outcome (a write is only sure once its close
    // succeeded): 0, or the errno of the failed close. The descriptor is gone either way, so a
    // failed close is never retried (Linux frees it even on EINTR).
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace base
