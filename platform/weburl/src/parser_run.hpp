// Copying a run of path or query bytes in bulk: where the component stops, and which bytes it
// percent-encodes, found in one pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal.hpp"

namespace weburl::detail {

// Path and query bytes in one table: where a component stops, and which bytes it encodes.
enum RunByte : std::uint8_t {
    run_path_stop = 1,      // '/', '?', '#'
    run_backslash = 2,      // '\\': a path stop for special URLs
    run_path_encode = 4,    // in the path percent-encode set
    run_hash = 8,           // '#': ends the query
    run_query_encode = 16,  // in the query percent-encode set
    run_special_query_encode = 32,
};
consteval std::array<std::uint8_t, 256> make_run_bytes() {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t c = 0; c < 256; ++c) {
        std::uint8_t v = 0;
        if (c == '/' || c == '?' || c == '#') v |= run_path_stop;
        if (c == '\\') v |= run_backslash;
        if (kByteClasses[c] & path) v |= run_path_encode;
        if (c == '#') v |= run_hash;
        if (kByteClasses[c] & query) v |= run_query_encode;
        if (kByteClasses[c] & special_query) v |= run_special_query_encode;
        t[c] = v;
    }
    return t;
}
inline constexpr std::array<std::uint8_t, 256> kRunBytes = make_run_bytes();

// Appends s[p..) up to the first byte in `stop` (or the end), percent-encoding the bytes in
// `encode`; returns the index of the stop.
inline std::size_t append_run(std::string& out, const char* s, std::size_t p, std::size_t n, std::uint8_t stop,
                              std::uint8_t encode, EncodeSet set) {
    const std::uint8_t ends = stop | encode;
    for (;;) {
        std::size_t q = p;
        // Four bytes a step while none of them ends the plain run.
        while (q + 4 <= n &&
               !((kRunBytes[static_cast<unsigned char>(s[q])] | kRunBytes[static_cast<unsigned char>(s[q + 1])] |
                  kRunBytes[static_cast<unsigned char>(s[q + 2])] | kRunBytes[static_cast<unsigned char>(s[q + 3])]) &
                 ends))
            q += 4;
        while (q < n && !(kRunBytes[static_cast<unsigned char>(s[q])] & ends)) ++q;
        out.append(s + p, q - p);
        if (q == n || (kRunBytes[static_cast<unsigned char>(s[q])] & stop)) return q;
        // Bytes to encode: a run of them ends at an ASCII byte, so no UTF-8 sequence is cut.
        p = q;
        while (q < n && (kRunBytes[static_cast<unsigned char>(s[q])] & ends) == encode) ++q;
        append_encoded(out, std::string_view(s + p, q - p), set);
        p = q;
    }
}

}  // namespace weburl::detail
