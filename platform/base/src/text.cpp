// The shared text rules that do not fit in a line of the header.
#include "base/text.hpp"

namespace base {

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence seq = utf8_sequence_at(text, i);
        if (!seq.valid) return false;
        i += seq.length;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

namespace {

// Length of the White_Space character that starts at `pos`, 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t pos) noexcept {
    const Utf8Sequence seq = utf8_sequence_at(s, pos);
    return seq.valid && is_unicode_white_space(seq.scalar) ? seq.length : 0;
}

// Length of the White_Space character that ends just before `end`, 0 when none ends there.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
    // Every White_Space code point has a one-, two- or three-byte form.
    for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
        if (white_space_at(s.substr(0, end), end - n) == n) return n;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = white_space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t n = white_space_before(text, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

}  // namespace base
