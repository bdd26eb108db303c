// base/text.hpp: the text rules every room shares: one UTF-8 decoder, ASCII classes, and the
// Unicode White_Space property. Pure functions on UTF-8 bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// --- UTF-8 ---------------------------------------------------------------------------------

// The sequence that starts at s[i] (i < s.size()): its scalar and length when well-formed (no
// overlong form, surrogate or value past U+10FFFF). An ill-formed one has valid == false, scalar
// U+FFFD and as length its maximal subpart (at least 1), so a decoder that moves on by `length`
// replaces each broken sequence with one U+FFFD.
struct Utf8Sequence {
    char32_t scalar;
    std::uint8_t length;
    bool valid;
};

constexpr Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) return {b0, 1, true};
    const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    constexpr Utf8Sequence broken{0xFFFD, 1, false};
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(i + 1)) return broken;
        return {(char32_t{b0} & 0x1F) << 6 | (at(i + 1) & 0x3Fu), 2, true};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        if (!cont(i + 1, lo, hi)) return broken;
        if (!cont(i + 2)) return {0xFFFD, 2, false};
        return {(char32_t{b0} & 0x0F) << 12 | (at(i + 1) & 0x3Fu) << 6 | (at(i + 2) & 0x3Fu), 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (!cont(i + 1, lo, hi)) return broken;
        if (!cont(i + 2)) return {0xFFFD, 2, false};
        if (!cont(i + 3)) return {0xFFFD, 3, false};
        return {
            (char32_t{b0} & 0x07) << 18 | (at(i + 1) & 0x3Fu) << 12 | (at(i + 2) & 0x3Fu) << 6 | (at(i + 3) & 0x3Fu), 4,
            true};
    }
    return broken;
}

// Decodes the sequence at s[i] and moves i past it: the scalar, or U+FFFD for a broken sequence.
constexpr char32_t decode_utf8(std::string_view s, std::size_t& i) noexcept {
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    i += seq.length;
    return seq.scalar;
}

// Appends the UTF-8 form of a scalar value.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// True when `text` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text) noexcept;

// --- ASCII ---------------------------------------------------------------------------------

constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char c) noexcept {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }
// The value of a hex digit, -1 for any other byte.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// `s` with A-Z lowered; every other byte (UTF-8 included) as it stands.
std::string ascii_lower(std::string_view s);

// --- White_Space ---------------------------------------------------------------------------

// True for the 25 code points of the Unicode White_Space property.
constexpr bool is_unicode_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The part of `text` without White_Space characters at either end (a view into `text`). A broken
// sequence is never white space, so trimming stops at it and keeps it.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace base
