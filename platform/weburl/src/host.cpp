// Host parsing: IPv6, opaque hosts, domains (with the ASCII fast path) and IPv4.
#include <cstring>

#include "internal.hpp"

namespace weburl::detail {
namespace {

using E = ParseErrorCode;
std::unexpected<ParseError> fail(E code) { return std::unexpected(ParseError{code}); }

// --- IPv4 -------------------------------------------------------------------------------

// IPv4 number parser. Returns false on failure; values above 2^32 saturate (they fail later).
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
    if (s.empty()) return false;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    value = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return false;
        // Accumulation stops once the value passes 32 bits, so it stays below 2^36 and cannot
        // wrap; the remaining digits are still checked for validity.
        if (value <= 0xFFFFFFFFull) value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    }
    return true;
}

// "Ends in a number": the last non-empty label is all digits or an IPv4 number.
bool ends_in_number(std::string_view s) {
    // Only one trailing dot is dropped. "a.1." is judged by its label "1", but "1.." leaves an
    // empty last label and is not a number.
    if (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
        if (s.empty()) return false;
    }
    std::size_t dot = s.rfind('.');
    std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    // Both forms start with a digit ("0x" included), which rules out almost every domain at once.
    if (last.empty() || !is_ascii_digit(last[0])) return false;
    bool all_digits = true;
    for (char c : last)
        if (!is_ascii_digit(c)) {
            all_digits = false;
            break;
        }
    // All digits is enough even when the label is no valid number: "a.08" answers true here, so
    // finish_domain sends it to parse_ipv4, which rejects it instead of letting it through as a
    // domain.
    if (all_digits) return true;
    std::uint64_t v;
    return parse_ipv4_number(last, v);
}

// Accepts one to four parts, where the last part fills all the bytes the earlier ones leave free.
// "1.256" therefore gives 1 * 2^24 + 256, which is 1.0.1.0.
std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // one trailing dot is allowed
    std::uint64_t numbers[4];
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Tested before the write, since numbers has room for four parts only.
        if (count == 4) return fail(E::Ipv4TooManyParts);
        if (!parse_ipv4_number(part, numbers[count])) return fail(E::Ipv4NonNumericPart);
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return fail(E::Ipv4OutOfRangePart);
    std::uint64_t last = numbers[count - 1];
    // The last part has 5 - count bytes to itself: below 2^32 when it stands alone, below 256 when
    // it is the fourth. A saturated value is at least 2^32 and so fails here or in the loop above.
    if (last >= (1ull << (8 * (5 - count)))) return fail(E::Ipv4OutOfRangePart);
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

void serialize_ipv4(std::uint32_t a, std::string& out) {
    char buf[16];
    char* p = buf;
    for (int i = 3; i >= 0; --i) {
        unsigned v = (a >> (8 * i)) & 0xFF;
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        // The test is on the whole value, so the inner zero of 105 is kept.
        if (v >= 10) *p++ = static_cast<char>('0' + (v / 10) % 10);
        *p++ = static_cast<char>('0' + v % 10);
        if (i) *p++ = '.';
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
}

// --- IPv6 -------------------------------------------------------------------------------

std::expected<void, ParseError> parse_ipv6(std::string_view in, std::uint16_t (&addr)[8]) {
    std::memset(addr, 0, sizeof addr);
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(in[k]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail(E::Ipv6InvalidCompression);
        p += 2;
        // The compression takes up a piece of its own, which stays zero; compress is the index
        // just after it.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return fail(E::Ipv6TooManyPieces);
        // The colon after a piece is consumed along with that piece, so a colon seen here is the
        // second one of "::".
        if (at(p) == ':') {
            if (compress != -1) return fail(E::Ipv6MultipleCompression);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four digits are taken; a fifth is neither '.' nor ':' and ends in the invalid
        // code point error below.
        while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail(E::Ipv4InIpv6InvalidCodePoint);
            // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them
            // again as decimal.
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return fail(E::Ipv4InIpv6TooManyPieces);
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail(E::Ipv4InIpv6InvalidCodePoint);
                    }
                }
                if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p))))
                    return fail(E::Ipv4InIpv6InvalidCodePoint);
                while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        return fail(E::Ipv4InIpv6InvalidCodePoint);
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return fail(E::Ipv4InIpv6OutOfRangePart);
                    ++p;
                }
                // Two decimal parts share one piece: 192.168 becomes 192 * 256 + 168, or 0xC0A8.
                // That is why piece advances after the second and fourth parts only.
                addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail(E::Ipv4InIpv6TooFewParts);
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon may not end the address; "1::" passes because its second colon is
            // still unread at this point.
            if (at(p) == -1) return fail(E::Ipv6InvalidCodePoint);
        } else if (at(p) != -1) {
            return fail(E::Ipv6InvalidCodePoint);
        }
        addr[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the right end, last one first. For "1::2", compress
        // is 2 and piece is 3, so one swap exchanges addr[2] with addr[7] and leaves zeros
        // between.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(addr[piece], addr[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(E::Ipv6TooFewPieces);
    }
    return {};
}

void serialize_ipv6(const std::uint16_t (&addr)[8], std::string& out) {
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (addr[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && addr[j] == 0) ++j;
        // Starting from a length of 1 leaves a lone zero piece uncompressed, and the strict
        // comparison keeps the earlier of two equal runs.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('[');
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && addr[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece before the run has already written its own colon, so one more completes
            // "::"; at index 0 both are needed.
            out.append(i == 0 ? "::" : ":");
            ignore0 = true;
            continue;
        }
        unsigned v = addr[i];
        char buf[4];
        int len = 0;
        do {
            buf[len++] = hex[v & 15];
            v >>= 4;
        } while (v);
        while (len) out.push_back(buf[--len]);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
}

// Opaque host: reject forbidden host code points, percent-encode C0 controls and non-ASCII.
std::expected<HostKind, ParseError> parse_opaque_host(std::string_view in, std::string& out) {
    // The whole input is checked before anything is appended, so a rejected host leaves out
    // unchanged.
    for (char c : in)
        if (in_set(static_cast<unsigned char>(c), forbidden_host)) return fail(E::HostInvalidCodePoint);
    append_encoded(out, in, c0_control);
    return in.empty() ? HostKind::Empty : HostKind::Opaque;
}

// Finishes a domain already appended at out[start..]: a domain ending in a number is IPv4.
std::expected<HostKind, ParseError> finish_domain(std::string& out, std::size_t start) {
    std::string_view d(out.data() + start, out.size() - start);
    if (!ends_in_number(d)) return HostKind::Domain;
    auto v4 = parse_ipv4(d);
    if (!v4) return std::unexpected(v4.error());
    out.resize(start);
    serialize_ipv4(*v4, out);
    return HostKind::Ipv4;
}

}  // namespace

// Gathers the byte classes for callers that have not already done so while scanning.
std::expected<HostKind, ParseError> parse_host(std::string_view in, bool is_opaque, std::string& out) {
    std::uint8_t classes = 0;
    for (char c : in) classes |= kDomainByteClasses[static_cast<unsigned char>(c)];
    return parse_host(in, is_opaque, out, classes);
}

// Appends the serialised host to out and returns its kind. classes must be the OR of the table
// entries for every byte of in, because the fast path relies on it instead of looking at the bytes
// again.
std::expected<HostKind, ParseError> parse_host(std::string_view in, bool is_opaque, std::string& out,
                                               std::uint8_t classes) {
    // Comes before the opaque test, so a bracketed host is parsed as IPv6 for either kind of
    // scheme.
    if (!in.empty() && in[0] == '[') {
        if (in.back() != ']' || in.size() < 2) return fail(E::Ipv6Unclosed);
        std::uint16_t addr[8];
        auto r = parse_ipv6(in.substr(1, in.size() - 2), addr);
        if (!r) return std::unexpected(r.error());
        serialize_ipv6(addr, out);
        return HostKind::Ipv6;
    }
    if (is_opaque) return parse_opaque_host(in, out);

    const std::size_t start = out.size();
    // Fast path: plain ASCII without percent signs is only lower-cased.
    if (!(classes & domain_complex)) {
        if (classes & domain_forbidden) return fail(E::DomainInvalidCodePoint);
        if (classes & domain_upper) {
            for (char c : in) out.push_back(ascii_lower(c));
        } else {
            out.append(in);
        }
        // Without a digit it cannot end in a number.
        if (!(classes & domain_digit)) return HostKind::Domain;
        return finish_domain(out, start);
    }

    // Percent-decode, then domain to ASCII.
    std::string decoded;
    decoded.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // A '%' without two hex digits after it is copied as it stands.
        if (c == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
            c = static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        }
        decoded.push_back(c);
    }
    // Forbidden code points are checked in this call, after decoding, so that escaped ones are
    // caught too.
    auto r = domain_to_ascii_into(decoded, out);
    if (!r) return std::unexpected(r.error());
    return finish_domain(out, start);
}

}  // namespace weburl::detail
