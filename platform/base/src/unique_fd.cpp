// The file descriptor owner's closing paths.
#include "base/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) ::close(old);
}

int UniqueFd::close() noexcept {
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace base
