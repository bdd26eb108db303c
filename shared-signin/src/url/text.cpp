#include "korva/signin/text.hpp"

#include <cstddef>

namespace korva::signin {

bool is_unicode_white_space(char32_t c) noexcept {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Length of the white-space character that starts at `pos`, 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t pos) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t left = s.size() - pos;
    const unsigned char b0 = b(0);
    if (b0 < 0x80) return is_unicode_white_space(b0) ? 1 : 0;
    // Every non-ASCII White_Space code point has a two- or three-byte form.
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && (b(1) & 0xC0) == 0x80) {
        const char32_t c = (char32_t{b0} & 0x1F) << 6 | (b(1) & 0x3F);
        return is_unicode_white_space(c) ? 2 : 0;
    }
    if (b0 >= 0xE1 && b0 <= 0xE3 && left >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
        const char32_t c = (char32_t{b0} & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        return is_unicode_white_space(c) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character that ends just before `end`, 0 when none ends there.
std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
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
        const std::size_t n = white_space_before(text.substr(0, end), end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

}  // namespace korva::signin

namespace korva::signin {

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char b = at(i);
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!cont(i + 1)) return false;
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (!cont(i + 1) || !cont(i + 2)) return false;
            const unsigned char b1 = at(i + 1);
            if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) return false;
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
            const unsigned char b1 = at(i + 1);
            if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace korva::signin
