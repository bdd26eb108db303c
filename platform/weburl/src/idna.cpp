// Domain to ASCII: UTS #46 processing with the URL Standard's settings (non-transitional,
// CheckHyphens off, CheckBidi on, CheckJoiners on, UseSTD3ASCIIRules off, VerifyDnsLength
// off, IgnoreInvalidPunycode off), then Punycode for every non-ASCII label. Every error of
// the processing fails the whole domain, so the first one ends it.
#include <algorithm>
#include <string>
#include <vector>

#include "internal.hpp"
#include "unicode.hpp"

namespace weburl::detail {
namespace {

using E = ParseErrorCode;
std::unexpected<ParseError> fail(E code) { return std::unexpected(ParseError{code}); }

// --- Punycode (RFC 3492) ----------------------------------------------------------------
// Labels have no length limit here, so both directions avoid the textbook algorithm's
// quadratic steps: counts over positions and insertion places come from a Fenwick tree.

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

// Counts over positions 0..size-1, each 0 or 1.
class PositionCounts {
public:
    explicit PositionCounts(std::size_t size) : tree_(size + 1, 0) {}
    void add(std::size_t pos, int v) {
        for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += v;
    }
    // The number of set positions in [0, end).
    std::uint64_t prefix(std::size_t end) const {
        std::int64_t sum = 0;
        for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return static_cast<std::uint64_t>(sum);
    }
    // The position of the k-th set position (k from 1).
    std::size_t kth(std::uint64_t k) const {
        std::size_t pos = 0, step = 1;
        while (step * 2 < tree_.size()) step *= 2;
        for (; step > 0; step /= 2)
            if (pos + step < tree_.size() && static_cast<std::uint64_t>(tree_[pos + step]) < k) {
                pos += step;
                k -= static_cast<std::uint64_t>(tree_[pos]);
            }
        return pos;
    }

private:
    std::vector<std::int32_t> tree_;
};

std::uint32_t adapt(std::uint32_t delta, std::uint32_t numpoints, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

bool punycode_encode(std::u32string_view input, std::string& out) {
    constexpr std::uint64_t limit = 0xFFFFFFFF;
    // Positions of the code points still to encode, by value and then by position; the tree
    // marks the positions of the code points already encoded (those below the current n).
    std::vector<std::pair<char32_t, std::uint32_t>> pending;
    PositionCounts handled(input.size());
    std::size_t basic = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] < 0x80) {
            out.push_back(static_cast<char>(input[i]));
            handled.add(i, 1);
            ++basic;
        } else {
            pending.emplace_back(input[i], static_cast<std::uint32_t>(i));
        }
    }
    std::sort(pending.begin(), pending.end());
    if (basic > 0) out.push_back('-');
    std::uint64_t n = kInitialN, delta = 0, h = basic;
    std::uint32_t bias = kInitialBias;
    for (std::size_t k = 0; k < pending.size();) {
        const char32_t m = pending[k].first;
        delta += (m - n) * (h + 1);
        if (delta > limit) return false;
        n = m;
        std::size_t from = 0;  // the position after the last code point m seen in this round
        std::size_t j = k;
        for (; j < pending.size() && pending[j].first == m; ++j) {
            const std::size_t pos = pending[j].second;
            delta += handled.prefix(pos) - handled.prefix(from);
            if (delta > limit) return false;
            auto q = static_cast<std::uint32_t>(delta);
            for (std::uint32_t kk = kBase;; kk += kBase) {
                std::uint32_t t = kk <= bias ? kTmin : kk >= bias + kTmax ? kTmax : kk - bias;
                if (q < t) break;
                out.push_back(encode_digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(encode_digit(q));
            bias = adapt(static_cast<std::uint32_t>(delta), static_cast<std::uint32_t>(h + 1), h == basic);
            delta = 0;
            ++h;
            from = pos + 1;
        }
        delta += handled.prefix(input.size()) - handled.prefix(from) + 1;
        if (delta > limit) return false;
        for (std::size_t i = k; i < j; ++i) handled.add(pending[i].second, 1);
        ++n;
        k = j;
    }
    return true;
}

bool punycode_decode(std::string_view input, std::u32string& out) {
    out.clear();
    // Each code point with the index at which it is inserted; the final places are worked out
    // at the end, last insertion first.
    std::vector<std::pair<char32_t, std::uint32_t>> inserts;
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    std::size_t b = input.rfind('-');
    if (b == std::string_view::npos) b = 0;
    for (std::size_t j = 0; j < b; ++j) {
        if (static_cast<unsigned char>(input[j]) >= 0x80) return false;
        inserts.emplace_back(static_cast<unsigned char>(input[j]), static_cast<std::uint32_t>(j));
    }
    for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
        std::uint32_t oldi = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return false;
            char c = input[in++];
            std::uint32_t digit = (c >= '0' && c <= '9')   ? static_cast<std::uint32_t>(c - '0' + 26)
                                  : (c >= 'a' && c <= 'z') ? static_cast<std::uint32_t>(c - 'a')
                                  : (c >= 'A' && c <= 'Z') ? static_cast<std::uint32_t>(c - 'A')
                                                           : kBase;
            if (digit >= kBase) return false;
            if (digit > (0xFFFFFFFF - i) / w) return false;
            i += digit * w;
            std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
            if (digit < t) break;
            if (w > 0xFFFFFFFF / (kBase - t)) return false;
            w *= kBase - t;
        }
        if (inserts.size() + 1 > 0xFFFFFFFF) return false;
        auto len = static_cast<std::uint32_t>(inserts.size() + 1);
        bias = adapt(i - oldi, len, oldi == 0);
        if (i / len > 0x10FFFF - n) return false;
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
        inserts.emplace_back(static_cast<char32_t>(n), i);
        ++i;
    }
    // A code point inserted at index i lands in the (i+1)-th place still free once every later
    // insertion has taken its own.
    out.assign(inserts.size(), 0);
    PositionCounts free_places(inserts.size());
    for (std::size_t k = 0; k < inserts.size(); ++k) free_places.add(k, 1);
    for (std::size_t k = inserts.size(); k-- > 0;) {
        const std::size_t place = free_places.kth(inserts[k].second + 1u);
        out[place] = inserts[k].first;
        free_places.add(place, -1);
    }
    return true;
}

// --- processing -------------------------------------------------------------------------

bool is_ascii(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}
bool starts_with_xn(std::u32string_view l) {
    return l.size() >= 4 && l[0] == 'x' && l[1] == 'n' && l[2] == '-' && l[3] == '-';
}

// CheckJoiners: the CONTEXTJ rules of RFC 5892, appendix A.1 and A.2.
bool joiners_allowed(std::u32string_view label) {
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char32_t c = label[i];
        if (c != 0x200C && c != 0x200D) continue;
        if (i > 0 && char_props(label[i - 1]).is_virama()) continue;
        if (c == 0x200D) return false;
        // Zero width non-joiner: (L|D) T* before it and T* (R|D) after it.
        std::size_t b = i;
        JoiningType before = JoiningType::None;
        while (b > 0) {
            before = char_props(label[--b]).joining();
            if (before != JoiningType::Transparent) break;
        }
        std::size_t a = i + 1;
        JoiningType after = JoiningType::None;
        for (; a < label.size(); ++a) {
            after = char_props(label[a]).joining();
            if (after != JoiningType::Transparent) break;
        }
        const bool left_ok = before == JoiningType::Left || before == JoiningType::Dual;
        const bool right_ok = after == JoiningType::Right || after == JoiningType::Dual;
        if (!left_ok || !right_ok) return false;
    }
    return true;
}

// The validity criteria of UTS #46 for these settings, except the bidi rule (which depends on
// the whole domain). The label is already mapped and in NFC.
bool label_valid(std::u32string_view label) {
    if (label.empty()) return true;
    if (starts_with_xn(label)) return false;  // CheckHyphens off still refuses "xn--"
    if (char_props(label[0]).is_mark()) return false;
    for (char32_t c : label) {
        if (c == '.') return false;
        if (c >= 0x80 && idna_mapping(c).status != IdnaStatus::Valid) return false;
    }
    return joiners_allowed(label);
}

// RFC 5893, section 2, on one label of a bidi domain.
bool bidi_rule_holds(std::u32string_view label) {
    if (label.empty()) return true;
    using B = BidiClass;
    const B first = char_props(label[0]).bidi();
    if (first != B::L && first != B::R && first != B::AL) return false;
    const bool rtl = first != B::L;
    bool en = false, an = false;
    B last = first;  // the last class that is not NSM
    for (char32_t c : label) {
        const B b = char_props(c).bidi();
        switch (b) {
            case B::L:
                if (rtl) return false;
                break;
            case B::R:
            case B::AL:
                if (!rtl) return false;
                break;
            case B::AN:
                if (!rtl) return false;
                an = true;
                break;
            case B::EN:
                en = true;
                break;
            case B::ES:
            case B::CS:
            case B::ET:
            case B::ON:
            case B::BN:
            case B::NSM:
                break;
            case B::Other:
                return false;
        }
        if (b != B::NSM) last = b;
    }
    if (rtl) return (last == B::R || last == B::AL || last == B::EN || last == B::AN) && !(en && an);
    return last == B::L || last == B::EN;
}

bool in_bidi_domain(std::u32string_view label) {
    return std::any_of(label.begin(), label.end(), [](char32_t c) {
        if (c < 0x80) return false;
        BidiClass b = char_props(c).bidi();
        return b == BidiClass::R || b == BidiClass::AL || b == BidiClass::AN;
    });
}

// Maps the domain's code points (step 1 of the processing) and puts it in NFC (step 2).
std::expected<std::u32string, ParseError> map_domain(std::string_view domain) {
    std::u32string mapped;
    mapped.reserve(domain.size());
    for (std::size_t i = 0; i < domain.size();) {
        const char32_t c = decode_utf8(domain, i);
        if (c < 0x80) {
            mapped.push_back(static_cast<char32_t>(ascii_lower(static_cast<char>(c))));
            continue;
        }
        const IdnaMapping m = idna_mapping(c);
        switch (m.status) {
            case IdnaStatus::Valid:
                mapped.push_back(c);
                break;
            case IdnaStatus::Mapped:
                mapped.append(m.to);
                break;
            case IdnaStatus::Ignored:
                break;
            case IdnaStatus::Disallowed:
                return fail(E::DomainToAscii);
        }
    }
    to_nfc(mapped);
    return mapped;
}

// Step 4 for one label: an A-label is decoded and must decode to a valid, NFC, non-ASCII label.
std::expected<std::u32string, ParseError> process_label(std::u32string_view label) {
    if (!starts_with_xn(label)) {
        if (!label_valid(label)) return fail(E::DomainToAscii);
        return std::u32string(label);
    }
    std::string ascii;
    for (char32_t c : label.substr(4)) {
        if (c >= 0x80) return fail(E::DomainToAscii);
        ascii.push_back(static_cast<char>(c));
    }
    std::u32string decoded;
    if (!punycode_decode(ascii, decoded) || decoded.empty() || is_ascii(decoded)) return fail(E::DomainToAscii);
    std::u32string normal = decoded;
    to_nfc(normal);
    if (normal != decoded || !label_valid(decoded)) return fail(E::DomainToAscii);
    return decoded;
}

}  // namespace

std::expected<void, ParseError> domain_to_ascii_into(std::string_view domain, std::string& out) {
    const std::size_t start = out.size();
    if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // The URL Standard lower-cases an ASCII domain and nothing more, A-labels included.
        if (domain.empty()) return fail(E::DomainToAscii);
        for (char c : domain)
            if (in_set(static_cast<unsigned char>(c), forbidden_domain)) return fail(E::DomainInvalidCodePoint);
        for (char c : domain) out.push_back(ascii_lower(c));
        return {};
    }
    auto mapped = map_domain(domain);
    if (!mapped) return std::unexpected(mapped.error());
    std::u32string_view text = *mapped;

    std::vector<std::u32string> labels;
    bool bidi = false;
    for (std::size_t i = 0;;) {
        std::size_t dot = text.find(U'.', i);
        std::u32string_view label = text.substr(i, dot == std::u32string_view::npos ? dot : dot - i);
        auto processed = process_label(label);
        if (!processed) return std::unexpected(processed.error());
        bidi = bidi || in_bidi_domain(*processed);
        labels.push_back(std::move(*processed));
        if (dot == std::u32string_view::npos) break;
        i = dot + 1;
    }
    if (bidi && !std::all_of(labels.begin(), labels.end(), [](const std::u32string& l) { return bidi_rule_holds(l); }))
        return fail(E::DomainToAscii);

    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (k > 0) out.push_back('.');
        const std::u32string& label = labels[k];
        if (is_ascii(label)) {
            for (char32_t c : label) out.push_back(static_cast<char>(c));
            continue;
        }
        out.append("xn--");
        if (!punycode_encode(label, out)) {
            out.resize(start);
            return fail(E::DomainToAscii);
        }
    }
    std::string_view result(out.data() + start, out.size() - start);
    if (result.empty()) return fail(E::DomainToAscii);
    for (char c : result)
        if (in_set(static_cast<unsigned char>(c), forbidden_domain)) {
            out.resize(start);
            return fail(E::DomainInvalidCodePoint);
        }
    return {};
}

}  // namespace weburl::detail

namespace weburl {

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    std::string out;
    auto r = detail::domain_to_ascii_into(domain, out);
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace weburl
