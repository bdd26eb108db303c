// percent_encode: no crash; the output holds only unreserved bytes and "%XX" triples (upper-case
// hex), and decoding it gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korva/signin/url.hpp"

namespace ks = korva::signin;

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = ks::percent_encode(text);
    std::string back;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '%') {
            if (i + 2 >= out.size()) std::abort();
            const int hi = hex(out[i + 1]), lo = hex(out[i + 2]);
            if (hi < 0 || lo < 0) std::abort();
            const char decoded = static_cast<char>(hi * 16 + lo);
            if (unreserved(decoded)) std::abort();  // unreserved bytes are never encoded
            back.push_back(decoded);
            i += 2;
        } else {
            if (!unreserved(out[i])) std::abort();
            back.push_back(out[i]);
        }
    }
    if (back != text) std::abort();
    return 0;
}
