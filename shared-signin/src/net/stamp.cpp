#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder.hpp"
#include "korva/signin/lock.hpp"
#include "base/text.hpp"

namespace korva::signin {

namespace {

// An optional single sign and one or more ASCII digits of a signed 64-bit number, nothing else.
bool parse_i64(std::string_view s, std::int64_t& out) noexcept {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    std::uint64_t magnitude = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    // Two's complement conversion in unsigned arithmetic: no overflow for the minimum.
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// A stamp is at most a sign and 19 digits; this leaves room for white space around it. Anything
// longer is no stamp, and is not read further.
constexpr std::size_t kStampReadLimit = 64;

// The stamp file's text when it is a regular file of at most `stamp_read_limit` bytes. Opened
// without following a link and without blocking (a FIFO would otherwise hang the caller).
bool read_stamp_text(const std::filesystem::path& dir, std::string& out) noexcept {
    const auto folder = detail::open_signin_folder(dir, detail::FolderUse::Read);
    if (!folder) return false;
    const detail::UniqueFd fd(
        ::openat(folder->get(), kStampFileName.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[kStampReadLimit + 1];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return false;
    }
    if (got > kStampReadLimit) return false;
    out.assign(buf, got);
    return true;
}

}  // namespace

std::int64_t read_signed_out_at(const std::filesystem::path& dir) noexcept {
    std::string text;  // fits the small-string buffer or one small allocation
    try {
        if (!read_stamp_text(dir, text)) return 0;
    } catch (...) {
        return 0;
    }
    if (!base::is_valid_utf8(text)) return 0;
    std::int64_t value = 0;
    return parse_i64(base::trim_unicode_white_space(text), value) ? value : 0;
}

std::int64_t now_ms() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace korva::signin
