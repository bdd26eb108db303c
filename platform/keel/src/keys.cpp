// The invoke key and the per-run names: random bytes from the kernel, Z85-encoded.
#include "internal.hpp"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace keel::detail {

namespace {
// A character's position is its digit value, 0 to 84, so the order of this table fixes the
// encoding.
constexpr char kZ85[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

void fill_random(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // getrandom may give fewer bytes than asked for, so each turn requests the rest behind
        // what is already filled.
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Without randomness there is no key worth having.
            std::fprintf(stderr, "keel: the system's random generator failed\n");
            std::abort();
        }
        got += static_cast<std::size_t>(r);
    }
}
}  // namespace

// Every 4 bytes, read big-endian, become 5 base-85 digits, so 16 bytes give 20 characters. A
// remainder of one to three bytes is not encoded.
std::string z85_encode(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size / 4 * 5);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t v = (std::uint32_t{data[i]} << 24) | (std::uint32_t{data[i + 1]} << 16) |
                          (std::uint32_t{data[i + 2]} << 8) | std::uint32_t{data[i + 3]};
        char block[5];
        // Digits come out lowest first, so the block fills from its end: bytes 0, 0, 0, 86 give
        // "00011".
        for (int k = 4; k >= 0; --k) {
            block[k] = kZ85[v % 85];
            v /= 85;
        }
        out.append(block, 5);
    }
    return out;
}

std::string make_invoke_key() {
    std::uint8_t bytes[16];
    fill_random(bytes, sizeof bytes);
    std::string key = z85_encode(bytes, sizeof bytes);
    std::fill(std::begin(bytes), std::end(bytes), 0);
    return key;
}

// n counts bytes, so the text has 2n characters.
std::string random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    fill_random(bytes.data(), n);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // the length is no secret: every key has 20 characters
    volatile unsigned char diff = 0;
    // The differences are gathered over the whole length, with no exit at the first mismatch, so
    // the loop's length does not tell where the texts differ.
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace keel::detail
