// Lookups in the generated Unicode tables, and NFC (decompose, order, compose) over them.
#include "unicode.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace weburl::detail {
namespace {

struct IdnaEntry {
    char32_t first;
    std::uint8_t status;
    std::uint8_t length;
    std::uint16_t offset;
};
struct PropEntry {
    char32_t first;
    std::uint16_t props;
};
struct CccEntry {
    char32_t first;
    std::uint8_t ccc;
};
struct DecompositionEntry {
    char32_t cp;
    std::uint16_t offset;
    std::uint8_t length;
};
struct CompositionEntry {
    char32_t first, second, composite;
};

#include "idna_tables.inc"

// The entry whose range holds c: the last entry starting at or before c.
template <class T, std::size_t N>
const T& range_entry(const T (&table)[N], char32_t c) {
    auto it =
        std::upper_bound(std::begin(table), std::end(table), c, [](char32_t v, const T& e) { return v < e.first; });
    return *(it - 1);  // the tables start at U+0000
}

std::uint8_t combining_class(char32_t c) { return c < 0x300 ? 0 : range_entry(ccc_entries, c).ccc; }

// Hangul syllables compose and decompose by arithmetic.
constexpr char32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr char32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

void decompose(char32_t c, std::u32string& out) {
    if (c >= kSBase && c < kSBase + kSCount) {
        char32_t s = c - kSBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
        return;
    }
    auto b = std::begin(decomposition_entries), e = std::end(decomposition_entries);
    auto it = std::lower_bound(b, e, c, [](const DecompositionEntry& d, char32_t v) { return d.cp < v; });
    if (it == e || it->cp != c) {
        out.push_back(c);
        return;
    }
    out.append(decomposition_pool + it->offset, it->length);
}

// The primary composite of a + b, or 0.
char32_t compose(char32_t a, char32_t b) {
    if (a >= kLBase && a < kLBase + kLCount && b >= kVBase && b < kVBase + kVCount)
        return kSBase + ((a - kLBase) * kVCount + (b - kVBase)) * kTCount;
    if (a >= kSBase && a < kSBase + kSCount && (a - kSBase) % kTCount == 0 && b > kTBase && b < kTBase + kTCount)
        return a + (b - kTBase);
    auto b0 = std::begin(composition_entries), e = std::end(composition_entries);
    auto it = std::lower_bound(b0, e, std::pair{a, b}, [](const CompositionEntry& x, std::pair<char32_t, char32_t> v) {
        return x.first != v.first ? x.first < v.first : x.second < v.second;
    });
    return it != e && it->first == a && it->second == b ? it->composite : 0;
}

}  // namespace

std::string_view unicode_version() { return idna_unicode_version; }

IdnaMapping idna_mapping(char32_t c) {
    const IdnaEntry& e = range_entry(idna_entries, c);
    return {static_cast<IdnaStatus>(e.status), std::u32string_view(idna_mapping_pool + e.offset, e.length)};
}

CharProps char_props(char32_t c) { return {range_entry(prop_entries, c).props}; }

void to_nfc(std::u32string& s) {
    if (std::none_of(s.begin(), s.end(), [](char32_t c) { return c >= 0x300 && char_props(c).may_change_in_nfc(); }))
        return;
    std::u32string d;
    d.reserve(s.size() + 8);
    for (char32_t c : s) decompose(c, d);
    // Canonical order: a stable sort of each run of non-starters by combining class (a sort,
    // not swaps, as a hostile run may be long).
    std::vector<std::pair<std::uint8_t, char32_t>> run;
    for (std::size_t i = 0; i < d.size();) {
        if (combining_class(d[i]) == 0) {
            ++i;
            continue;
        }
        run.clear();
        std::size_t j = i;
        for (; j < d.size(); ++j) {
            const std::uint8_t cc = combining_class(d[j]);
            if (cc == 0) break;
            run.emplace_back(cc, d[j]);
        }
        std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < run.size(); ++k) d[i + k] = run[k].second;
        i = j;
    }
    // Compose: each code point joins the last starter unless a code point between them blocks.
    s.clear();
    std::size_t starter = std::u32string::npos;
    std::uint8_t last_cc = 0;
    for (char32_t c : d) {
        std::uint8_t cc = combining_class(c);
        if (starter != std::u32string::npos && (s.size() == starter + 1 || (last_cc != 0 && last_cc < cc))) {
            if (char32_t composite = compose(s[starter], c)) {
                s[starter] = composite;
                continue;
            }
        }
        if (cc == 0) {
            starter = s.size();
            last_cc = 0;
        } else {
            last_cc = cc;
        }
        s.push_back(c);
    }
}

}  // namespace weburl::detail
