// Context record helpers: version parsing and the embedded-asset reader.
#include "keel/context.hpp"

#include "base/text.hpp"

#include <brotli/decode.h>

#include <charconv>

namespace keel {

namespace {
// Reads version texts strictly into their parts and unpacks embedded assets on demand.
// SemVer::parse cuts the text from the back, first the build part and then the pre-release, until
// the three numbers are left; a number with a leading zero or beyond 64 bits makes the whole text
// invalid. Assets holds Brotli data by key, and get decompresses it again on each call.
std::optional<std::uint64_t> parse_numeric(std::string_view s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// With numeric_rule an all-digit identifier may not start with 0 unless it is just "0": "rc.01"
// fails as a pre-release but passes as a build part, and "01a" passes as both.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            bool alnum = base::is_ascii_alnum(c) || c == '-';
            if (!alnum) return false;
            if (c < '0' || c > '9') all_digits = false;
        }
        if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}
}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    auto fail = [&] { return std::unexpected("invalid version \"" + std::string(text) + "\""); };
    SemVer v;
    std::string_view rest = text;
    // The plus goes first because a build part may contain dashes: "1.0.0+a-b" has build "a-b" and
    // no pre-release.
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return fail();
        rest = rest.substr(0, plus);
    }
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return fail();
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return fail();
        auto n = parse_numeric(rest.substr(0, dot));
        if (!n) return fail();
        *parts[i] = *n;
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
    }
    return v;
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

void Assets::insert(std::string key, std::vector<std::uint8_t> brotli) { entries_[std::move(key)] = std::move(brotli); }

bool Assets::contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

std::vector<std::string> Assets::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : entries_) out.push_back(k);
    return out;
}

// Gives nullopt for an unknown key and for data that does not decode; an empty asset gives empty
// Bytes.
std::optional<Bytes> Assets::get(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    Bytes out;
    const std::uint8_t* in = it->second.data();
    std::size_t in_left = it->second.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buf[16384];
    // Each round refills buf from its start, and next_out marks how far it got: 40000 bytes take
    // at least three rounds.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t* next_out = buf;
        std::size_t out_left = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next_out, nullptr);
        out.insert(out.end(), buf, next_out);
    }
    BrotliDecoderDestroyInstance(st);
    // Truncated data ends the loop asking for more input, so it fails here too and the partial
    // output is dropped.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

}  // namespace keel
