#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "korva/signin/lock.hpp"
#include "korva/signin/text.hpp"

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

bool read_whole_file(const std::filesystem::path& path, std::string& out) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    try {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) { out.append(buf, static_cast<std::size_t>(n)); continue; }
            if (n == 0) break;
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
    } catch (...) {
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::int64_t read_signed_out_at(const std::filesystem::path& dir) noexcept {
    std::string text;
    try {
        if (!read_whole_file(dir / stamp_file_name, text)) return 0;
    } catch (...) {
        return 0;
    }
    if (!is_valid_utf8(text)) return 0;
    std::int64_t value = 0;
    return parse_i64(trim_unicode_white_space(text), value) ? value : 0;
}

std::int64_t now_ms() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace korva::signin
