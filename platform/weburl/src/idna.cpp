// Domain to ASCII for domains with non-ASCII code points.
//
// libidn2 does the UTS #46 mapping and validation (non-transitional, no STD3 rules). Where
// its lookup is stricter than the URL Standard's settings or older than the mapping table
// the Standard uses, this file steps around it:
//  - CheckHyphens and VerifyDnsLength are off: a label refused only for hyphen positions is
//    wrapped in letters that move the hyphens off the checked places; a label refused only
//    for its length is mapped in pieces; the A-labels are then built here.
//  - Code points UTS #46 keeps but libidn2 refuses (symbols IDNA2008 disallows, code points
//    newer than its tables) are shown to libidn2 as a placeholder of the same bidi group and
//    put back afterwards; code points UTS #46 maps but libidn2 refuses are mapped first.
#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal.hpp"

namespace weburl::detail {
namespace {

using E = ParseErrorCode;
std::unexpected<ParseError> fail(E code) { return std::unexpected(ParseError{code}); }

struct Idn2Free {
  void operator()(uint8_t* p) const noexcept { idn2_free(p); }
};
using Idn2String = std::unique_ptr<uint8_t, Idn2Free>;

constexpr int idn2_flags = IDN2_NONTRANSITIONAL;

struct UtsValidRange {
  char32_t first, last;
  std::uint8_t group;  // 0 bidi L, 1 neutral, 2 R/AL
};
struct UtsMapping {
  char32_t cp;
  std::uint8_t length;
  char32_t to[6];
};
#include "uts46_overrides.inc"
static_assert(uts46_mapping_width <= 6);

// Changes of the current mapping table that the generated table predates: the exceptions
// kept for IDNA2003 (capital letters whose small letter came after Unicode 3.2, corrected
// compatibility ideographs) are now mapped, and deprecated format characters are ignored.
struct Amendment {
  char32_t first, last;
  char32_t to_first;  // 0: ignored; otherwise first + k maps to to_first + k
};
constexpr Amendment amendments[] = {
    {0x04C0, 0x04C0, 0x04CF},   {0x10A0, 0x10C5, 0x2D00},   {0x10C7, 0x10C7, 0x2D27},
    {0x10CD, 0x10CD, 0x2D2D},   {0x180E, 0x180E, 0},        {0x1E9E, 0x1E9E, 0x00DF},
    {0x206A, 0x206F, 0},        {0x2132, 0x2132, 0x214E},   {0x2183, 0x2183, 0x2184},
    {0x2F868, 0x2F868, 0x36FC}, {0x2F874, 0x2F874, 0x5F53}, {0x2F91F, 0x2F91F, 0x243AB},
    {0x2F95F, 0x2F95F, 0x7AEE}, {0x2F9BF, 0x2F9BF, 0x45D7},
};

// Stand-ins: caseless letters with no compatibility forms, valid for libidn2.
constexpr char32_t placeholder_ltr = 0x16A0;  // RUNIC LETTER FEHU FEOH FE F (bidi L)
constexpr char32_t placeholder_rtl = 0x0800;  // SAMARITAN LETTER ALAF (bidi R)

template <class T>
const T* find_range(const T* begin, const T* end, char32_t c) {
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const T& r) { return v < r.first; });
  if (it == begin) return nullptr;
  --it;
  return c <= it->last ? it : nullptr;
}
const UtsValidRange* find_valid_override(char32_t c) {
  return find_range(std::begin(uts46_valid_overrides), std::end(uts46_valid_overrides), c);
}
const Amendment* find_amendment(char32_t c) {
  return find_range(std::begin(amendments), std::end(amendments), c);
}
const UtsMapping* find_mapped_override(char32_t c) {
  auto b = std::begin(uts46_mapped_overrides), e = std::end(uts46_mapped_overrides);
  auto it = std::lower_bound(b, e, c, [](const UtsMapping& m, char32_t v) { return m.cp < v; });
  return it != e && it->cp == c ? it : nullptr;
}

// Blocks of right-to-left scripts: a domain with any of these is treated as a bidi domain.
bool in_rtl_block(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

// --- Punycode (RFC 3492) ----------------------------------------------------------------

constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700,
                        initial_bias = 72, initial_n = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t numpoints, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / numpoints;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); }

bool punycode_encode(std::u32string_view input, std::string& out) {
  std::uint32_t n = initial_n, delta = 0, bias = initial_bias;
  std::size_t basic = 0;
  for (char32_t c : input)
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  std::size_t h = basic;
  if (basic > 0) out.push_back('-');
  while (h < input.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    if ((m - n) > (0xFFFFFFFF - delta) / (h + 1)) return false;
    delta += (m - n) * static_cast<std::uint32_t>(h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return false;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = base;; k += base) {
          std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
          if (q < t) break;
          out.push_back(encode_digit(t + (q - t) % (base - t)));
          q = (q - t) / (base - t);
        }
        out.push_back(encode_digit(q));
        bias = adapt(delta, static_cast<std::uint32_t>(h + 1), h == basic);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return true;
}

bool punycode_decode(std::string_view input, std::u32string& out) {
  out.clear();
  std::uint32_t n = initial_n, i = 0, bias = initial_bias;
  std::size_t b = input.rfind('-');
  if (b == std::string_view::npos) b = 0;
  for (std::size_t j = 0; j < b; ++j) {
    if (static_cast<unsigned char>(input[j]) >= 0x80) return false;
    out.push_back(static_cast<unsigned char>(input[j]));
  }
  for (std::size_t in = b > 0 ? b + 1 : 0; in < input.size();) {
    std::uint32_t oldi = i, w = 1;
    for (std::uint32_t k = base;; k += base) {
      if (in >= input.size()) return false;
      char c = input[in++];
      std::uint32_t digit = (c >= '0' && c <= '9')   ? static_cast<std::uint32_t>(c - '0' + 26)
                            : (c >= 'a' && c <= 'z') ? static_cast<std::uint32_t>(c - 'a')
                            : (c >= 'A' && c <= 'Z') ? static_cast<std::uint32_t>(c - 'A')
                                                     : base;
      if (digit >= base) return false;
      if (digit > (0xFFFFFFFF - i) / w) return false;
      i += digit * w;
      std::uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
      if (digit < t) break;
      if (w > 0xFFFFFFFF / (base - t)) return false;
      w *= base - t;
    }
    auto len = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - oldi, len, oldi == 0);
    if (i / len > 0x10FFFF - n) return false;
    n += i / len;
    i %= len;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// --- label processing -------------------------------------------------------------------

std::u32string to_u32(std::string_view s) {
  std::u32string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) r.push_back(decode_utf8(s, i));
  return r;
}
std::string to_u8(std::u32string_view s) {
  std::string r;
  for (char32_t c : s) append_utf8(r, c);
  return r;
}
bool is_ascii(std::u32string_view s) {
  for (char32_t c : s)
    if (c >= 0x80) return false;
  return true;
}
bool is_label_separator(char32_t c) {
  return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}
bool is_ascii_alnum(char32_t c) {
  return c < 0x80 && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)));
}
bool starts_with_xn(std::u32string_view l) {
  return l.size() >= 4 && (l[0] | 0x20) == 'x' && (l[1] | 0x20) == 'n' && l[2] == '-' && l[3] == '-';
}

// Decodes a libidn2 lookup result (ASCII labels and A-labels) into Unicode.
bool decode_lookup_result(std::string_view a, std::u32string& mapped) {
  mapped.clear();
  std::size_t i = 0;
  for (;;) {
    std::size_t dot = a.find('.', i);
    std::string_view label = a.substr(i, dot == std::string_view::npos ? dot : dot - i);
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      std::u32string decoded;
      if (!punycode_decode(label.substr(4), decoded)) return false;
      mapped.append(decoded);
    } else {
      for (char c : label) mapped.push_back(static_cast<unsigned char>(c));
    }
    if (dot == std::string_view::npos) return true;
    mapped.push_back('.');
    i = dot + 1;
  }
}

int lookup(std::u32string_view text, std::u32string& mapped) {
  std::string u8 = to_u8(text);
  uint8_t* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(u8.c_str()), &raw, idn2_flags);
  Idn2String result(raw);
  if (rc != IDN2_OK) return rc;
  if (!decode_lookup_result(reinterpret_cast<const char*>(raw), mapped))
    return IDN2_PUNYCODE_BAD_INPUT;
  return IDN2_OK;
}

bool is_length_refusal(int rc) {
  return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}
bool is_hyphen_refusal(int rc) { return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND; }

// Maps and validates one label with CheckHyphens and VerifyDnsLength off. bidi_domain: some
// label of the domain is right-to-left, so the bidi rule applies to every label.
std::expected<std::u32string, ParseError> map_label(std::u32string_view label, bool bidi_domain) {
  std::u32string mapped;
  int rc = lookup(label, mapped);
  if (rc == IDN2_OK) return mapped;
  if (is_hyphen_refusal(rc)) {
    // Two letters before and one after take the hyphens off the checked places; letters of
    // the label's own direction keep the bidi rule's outcome.
    const bool rtl = std::any_of(label.begin(), label.end(), in_rtl_block);
    const char32_t w = rtl ? 0x05D0 : U'z';  // HEBREW LETTER ALEF or z
    std::u32string wrapped{w, w};
    wrapped.append(label);
    wrapped.push_back(w);
    rc = lookup(wrapped, mapped);
    if (rc == IDN2_OK) {
      // A letter that composed with the label's first code point (a leading mark) is gone.
      if (mapped.size() < 3 || mapped[0] != w || mapped[1] != w || mapped.back() != w)
        return fail(E::domain_to_ascii);
      mapped = mapped.substr(2, mapped.size() - 3);
      // The wrapping hid the bidi rule's first and last code point: a hyphen there fails.
      if (bidi_domain && !mapped.empty() && (mapped.front() == U'-' || mapped.back() == U'-'))
        return fail(E::domain_to_ascii);
      return mapped;
    }
  }
  if (is_length_refusal(rc) && starts_with_xn(label)) {
    // Too long for libidn2 to check: decode here; the label must already be in its mapped
    // form and must not be plain ASCII.
    std::string ascii;
    for (char32_t c : label.substr(4)) {
      if (c >= 0x80) return fail(E::domain_to_ascii);
      ascii.push_back(static_cast<char>(c));
    }
    std::u32string decoded;
    if (!punycode_decode(ascii, decoded) || decoded.empty() || is_ascii(decoded))
      return fail(E::domain_to_ascii);
    auto m = map_label(decoded, bidi_domain);
    if (!m || *m != decoded) return fail(E::domain_to_ascii);
    return decoded;
  }
  if (is_length_refusal(rc)) {
    // Map in pieces cut between two ASCII letters or digits: nothing composes, joins or
    // changes direction across such a cut.
    std::u32string result;
    std::size_t begin = 0;
    bool cut = false;
    for (std::size_t i = 1; i <= label.size(); ++i) {
      if (i < label.size() && !(is_ascii_alnum(label[i - 1]) && is_ascii_alnum(label[i]))) continue;
      if (i < label.size()) cut = true;
      std::u32string_view piece = label.substr(begin, i - begin);
      if (is_ascii(piece)) {
        for (char32_t c : piece) result.push_back(static_cast<char32_t>(ascii_lower(static_cast<char>(c))));
      } else if (i == label.size() && !cut) {
        return fail(E::domain_to_ascii);  // no place to cut: too long for libidn2 at all
      } else {
        auto m = map_label(piece, bidi_domain);
        if (!m) return m;
        result.append(*m);
      }
      begin = i;
    }
    return result;
  }
  return fail(E::domain_to_ascii);
}

// The domain as libidn2 is shown it, with the originals behind each placeholder.
struct Prepared {
  std::u32string text;
  std::vector<char32_t> hidden;  // per placeholder occurrence: the original, or 0 if genuine
  bool any_hidden = false;
};

std::expected<Prepared, ParseError> prepare(std::u32string_view cps) {
  Prepared p;
  p.text.reserve(cps.size());
  bool neutral_hidden = false, bidi = false;
  auto keep = [&](char32_t c) {
    if (c >= 0x80) {
      if (in_rtl_block(c)) bidi = true;
      if (auto v = find_valid_override(c)) {
        p.hidden.push_back(c);
        p.any_hidden = true;
        if (v->group == 1) neutral_hidden = true;
        c = v->group == 2 ? placeholder_rtl : placeholder_ltr;
      } else if (c == placeholder_ltr || c == placeholder_rtl) {
        p.hidden.push_back(0);
      }
    }
    p.text.push_back(c);
  };
  for (char32_t c : cps) {
    if (c < 0x80) {
      p.text.push_back(c);
    } else if (auto a = find_amendment(c)) {
      if (a->to_first != 0) keep(a->to_first + (c - a->first));
    } else if (auto m = find_mapped_override(c)) {
      for (std::size_t k = 0; k < m->length; ++k) keep(m->to[k]);
    } else {
      keep(c);
    }
  }
  // A neutral stand-in would change the outcome of the bidi rule in a bidi domain.
  if (neutral_hidden && bidi) return fail(E::domain_to_ascii);
  return p;
}

bool restore(std::u32string& mapped, const Prepared& p) {
  std::size_t k = 0;
  for (char32_t& c : mapped) {
    if (c != placeholder_ltr && c != placeholder_rtl) continue;
    if (k == p.hidden.size()) return false;
    if (p.hidden[k] != 0) c = p.hidden[k];
    ++k;
  }
  return k == p.hidden.size();
}

bool encode_domain(std::u32string_view mapped, std::string& out) {
  std::size_t i = 0;
  for (;;) {
    std::size_t dot = mapped.find(U'.', i);
    std::u32string_view label = mapped.substr(i, dot == std::u32string_view::npos ? dot : dot - i);
    if (is_ascii(label)) {
      for (char32_t c : label) out.push_back(ascii_lower(static_cast<char>(c)));
    } else {
      out.append("xn--");
      if (!punycode_encode(label, out)) return false;
    }
    if (dot == std::u32string_view::npos) return true;
    out.push_back('.');
    i = dot + 1;
  }
}

// libidn2 applies the bidi rule only inside labels that hold right-to-left code points; in
// a bidi domain UTS #46 applies it to every label. Checks the left-to-right labels' ends
// where they are ASCII (a letter first; a letter or digit last).
bool ltr_labels_pass_bidi_rule(std::string_view ascii_domain) {
  std::size_t i = 0;
  for (;;) {
    std::size_t dot = ascii_domain.find('.', i);
    std::string_view label = ascii_domain.substr(i, dot == std::string_view::npos ? dot : dot - i);
    std::u32string cps;
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      if (!punycode_decode(label.substr(4), cps)) return false;
    } else {
      for (char c : label) cps.push_back(static_cast<unsigned char>(c));
    }
    if (!cps.empty() && std::none_of(cps.begin(), cps.end(), in_rtl_block)) {
      char32_t first = cps.front(), last = cps.back();
      if (first < 0x80 && !is_ascii_alpha(static_cast<char>(first))) return false;
      if (last < 0x80 && !is_ascii_alnum(last)) return false;
    }
    if (dot == std::string_view::npos) return true;
    i = dot + 1;
  }
}

std::expected<void, ParseError> map_domain(std::string_view domain, std::string& out) {
  // NUL cannot reach libidn2 (C strings) and no mapping removes it.
  if (domain.find('\0') != std::string_view::npos) return fail(E::domain_invalid_code_point);
  std::u32string cps = to_u32(domain);
  auto prepared = prepare(cps);
  if (!prepared) return std::unexpected(prepared.error());

  // Whole domain first: the common case, and libidn2 sees every label together.
  std::string u8 = to_u8(prepared->text);
  uint8_t* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(u8.c_str()), &raw, idn2_flags);
  Idn2String result(raw);
  std::u32string mapped;
  const std::size_t start = out.size();
  const bool bidi = std::any_of(prepared->text.begin(), prepared->text.end(), in_rtl_block);
  auto bidi_checked = [&]() -> std::expected<void, ParseError> {
    if (bidi && !ltr_labels_pass_bidi_rule(std::string_view(out).substr(start)))
      return fail(E::domain_to_ascii);
    return {};
  };
  if (rc == IDN2_OK) {
    if (!prepared->any_hidden) {
      out.append(reinterpret_cast<const char*>(raw));
      return bidi_checked();
    }
    if (!decode_lookup_result(reinterpret_cast<const char*>(raw), mapped))
      return fail(E::domain_to_ascii);
  } else if (is_hyphen_refusal(rc) || is_length_refusal(rc)) {
    // Label by label, so that only the rules the Standard switches off are stepped around.
    std::u32string_view text = prepared->text;
    std::size_t i = 0;
    for (;;) {
      std::size_t j = i;
      while (j < text.size() && !is_label_separator(text[j])) ++j;
      std::u32string_view label = text.substr(i, j - i);
      if (is_ascii(label) && !starts_with_xn(label)) {
        for (char32_t c : label) mapped.push_back(static_cast<char32_t>(ascii_lower(static_cast<char>(c))));
      } else {
        auto m = map_label(label, bidi);
        if (!m) return std::unexpected(m.error());
        mapped.append(*m);
      }
      if (j == text.size()) break;
      mapped.push_back('.');
      i = j + 1;
    }
  } else {
    return fail(E::domain_to_ascii);
  }
  if (!restore(mapped, *prepared) || !encode_domain(mapped, out)) return fail(E::domain_to_ascii);
  return bidi_checked();
}

}  // namespace

std::expected<void, ParseError> domain_to_ascii_unicode(std::string_view domain,
                                                        std::string& out) {
  const std::size_t start = out.size();
  auto r = map_domain(domain, out);
  if (!r) {
    out.resize(start);
    return r;
  }
  std::string_view result(out.data() + start, out.size() - start);
  if (result.empty()) return fail(E::domain_to_ascii);
  for (char c : result)
    if (in_set(static_cast<unsigned char>(c), forbidden_domain)) {
      out.resize(start);
      return fail(E::domain_invalid_code_point);
    }
  return {};
}

}  // namespace weburl::detail

namespace weburl {

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  std::string out;
  bool ascii = true;
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) {
    auto r = detail::domain_to_ascii_unicode(domain, out);
    if (!r) return std::unexpected(r.error());
    return out;
  }
  if (domain.empty()) return std::unexpected(ParseError{ParseErrorCode::domain_to_ascii});
  for (char c : domain) {
    if (detail::in_set(static_cast<unsigned char>(c), detail::forbidden_domain))
      return std::unexpected(ParseError{ParseErrorCode::domain_invalid_code_point});
    out.push_back(detail::ascii_lower(c));
  }
  return out;
}

}  // namespace weburl
