// next_path: no crash; the result always begins with exactly one "/" and is a tail of the
// trimmed input (or "/" in front of one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "korva/signin/url.hpp"

namespace ks = korva::signin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = ks::next_path(text);
    if (path.empty() || path[0] != '/') std::abort();
    if (path.size() > 1 && path[1] == '/') std::abort();
    // Either a tail of the trimmed input, or "/" put in front of one.
    const std::string_view trimmed = base::trim_unicode_white_space(text);
    const std::string_view p = path;
    if (path != "/" && !trimmed.ends_with(p) && !trimmed.ends_with(p.substr(1))) std::abort();
    return 0;
}
