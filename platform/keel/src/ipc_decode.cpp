// Decoding a page call's text: surrogate repair, the scheme channel's parts and long strings.
#include "ipc_internal.hpp"

#include <charconv>
#include <cstring>

namespace keel::detail {

namespace {
int hex4(std::string_view s) {
    if (s.size() < 4) return -1;
    int v = 0;
    for (char c : s.substr(0, 4)) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}
}  // namespace

// A lone surrogate escape ("\ud800" without its other half) becomes U+FFFD, as the engine does
// with a lone surrogate in a long string that travels as text: the two channels then read the
// same call alike. Backslashes stand only in strings, each starting one escape, so no string
// state is needed.
std::optional<std::string> well_formed(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (const char* at = static_cast<const char*>(std::memchr(text.data(), '\\', text.size())); at;) {
        std::size_t i = std::size_t(at - text.data());
        if (i + 1 >= text.size()) break;
        if (text[i + 1] != 'u') {
            i += 2;
        } else {
            const int v = hex4(text.substr(i + 2));
            bool pair = false;
            if (v >= 0xD800 && v <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
                const int low = hex4(text.substr(i + 8));
                pair = low >= 0xDC00 && low <= 0xDFFF;
            }
            if (pair) {
                i += 12;
            } else if (v < 0xD800 || v > 0xDFFF) {
                i += 6;
            } else {
                out.append(text.substr(copied, i - copied));
                out += "\\ufffd";
                copied = i + 6;
                i += 6;
            }
        }
        if (i >= text.size()) break;
        at = static_cast<const char*>(std::memchr(text.data() + i, '\\', text.size() - i));
    }
    if (copied == 0) return std::nullopt;  // nothing replaced (a replacement never starts at 0)
    out.append(text.substr(copied));
    return out;
}

std::optional<Json> parse_arguments(std::string_view text) {
    auto repaired = well_formed(text);
    Json v = repaired ? Json::parse(*repaired, nullptr, false) : Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

bool split_payload(std::string_view text, std::string& command, Json& args) {
    auto v = parse_arguments(text);
    if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string()) return false;
    command = (*v)[0].get<std::string>();
    args = std::move((*v)[1]);
    return !command.empty();
}

bool fill_segments(Json& j, std::vector<std::string>& segs) {
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (!s.starts_with(kSegmentMark)) return true;
        std::size_t index = 0;
        auto digits = std::string_view(s).substr(kSegmentMark.size());
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (ec != std::errc() || p != digits.data() + digits.size() || index >= segs.size()) return false;
        j = std::move(segs[index]);
        return true;
    }
    if (j.is_array() || j.is_object())
        for (auto& v : j)
            if (!fill_segments(v, segs)) return false;
    return true;
}

std::optional<std::vector<std::size_t>> segment_lengths(const std::optional<std::string>& query) {
    std::string_view q = query ? std::string_view(*query) : std::string_view();
    if (!q.starts_with("l=")) return std::nullopt;
    q.remove_prefix(2);
    std::vector<std::size_t> lens;
    while (!q.empty()) {
        std::size_t comma = q.find(',');
        std::string_view part = q.substr(0, comma);
        std::size_t n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || p != part.data() + part.size() || lens.size() >= 1u << 20) return std::nullopt;
        lens.push_back(n);
        if (comma == std::string_view::npos) break;
        q.remove_prefix(comma + 1);
    }
    if (lens.empty()) return std::nullopt;
    return lens;
}

// nullopt when the lengths do not add up to the text or a cut falls inside a character.
std::optional<std::vector<std::string_view>> split_utf16(std::string_view text, const std::vector<std::size_t>& lens) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (std::size_t units : lens) {
        std::size_t start = at;
        while (units > 0) {
            // ASCII runs, eight at a time: one unit per byte.
            while (units >= 8 && at + 8 <= text.size()) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + at, 8);
                if (word & 0x8080808080808080ull) break;
                at += 8;
                units -= 8;
            }
            if (units == 0) break;
            if (at >= text.size()) return std::nullopt;
            auto c = static_cast<unsigned char>(text[at]);
            std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::size_t weight = len == 4 ? 2 : 1;
            if (weight > units || at + len > text.size()) return std::nullopt;
            units -= weight;
            at += len;
        }
        parts.push_back(text.substr(start, at - start));
    }
    if (at != text.size()) return std::nullopt;
    return parts;
}

}  // namespace keel::detail
