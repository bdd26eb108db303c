// The basic URL parser. It writes the serialisation straight into the result's href and
// records component offsets as it goes, so a parse allocates only the href itself (plus
// scratch for inputs with tabs/newlines or non-ASCII hosts).
//
// The states follow the Standard's state machine; runs of ordinary characters within a
// component are handled in bulk rather than one state step per code point.
#include <algorithm>
#include <array>
#include <cstring>

#include "internal.hpp"

namespace weburl {

using namespace detail;

class Parser {
 public:
  static std::expected<Url, ParseError> run(std::string_view input, const Url* base);
};

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  return Parser::run(input, base);
}

namespace {

using E = ParseErrorCode;
constexpr std::uint32_t npos = 0xffffffffu;
// Offsets are 32-bit and encoding can triple a component.
constexpr std::size_t max_input = 256u << 20;

std::uint8_t scheme_type_of(std::string_view s) {
  auto is = [&](const char* name) { return std::memcmp(s.data(), name, s.size()) == 0; };
  switch (s.size()) {
    case 2:
      if (is("ws")) return ws;
      break;
    case 3:
      if (is("wss")) return wss;
      if (is("ftp")) return ftp;
      break;
    case 4:
      if (is("http")) return http;
      if (is("file")) return file;
      break;
    case 5:
      if (is("https")) return https;
      break;
    default: break;
  }
  return other;
}

consteval std::array<bool, 256> make_scheme_chars() {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c)
    t[c] = is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.';
  return t;
}
constexpr std::array<bool, 256> scheme_chars = make_scheme_chars();
bool is_scheme_char(char c) { return scheme_chars[static_cast<unsigned char>(c)]; }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals_ascii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}
bool is_single_dot(std::string_view s) {
  return (s.size() == 1 && s[0] == '.') || iequals_ascii(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s[0] == '.' && s[1] == '.';
    case 4: return iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.");
    case 6: return iequals_ascii(s, "%2e%2e");
    default: return false;
  }
}

// Characters that end a run inside a component; one table load per character.
enum Stop : std::uint8_t {
  stop_path = 1,       // '/', '?', '#' ('\\' too for special URLs, checked apart)
  stop_authority = 2,  // path stops plus '@'
  stop_host = 4,       // path stops plus ':', '[' and ']'
  stop_backslash = 8,
  stop_blank = 16,  // tab, LF, CR: removed from the input
};
// The high byte of an entry holds the byte's domain classes (DomainByte), which the
// authority scan gathers for the host on the way.
consteval std::array<std::uint16_t, 256> make_stops() {
  std::array<std::uint16_t, 256> t{};
  for (char c : {'/', '?', '#'}) t[static_cast<unsigned char>(c)] |= stop_path | stop_authority | stop_host;
  t['@'] |= stop_authority;
  for (char c : {':', '[', ']'}) t[static_cast<unsigned char>(c)] |= stop_host;
  t['\\'] |= stop_backslash;
  for (char c : {'\t', '\n', '\r'}) t[static_cast<unsigned char>(c)] |= stop_blank;
  for (std::size_t c = 0; c < 256; ++c) t[c] = static_cast<std::uint16_t>(t[c] | domain_byte_classes[c] << 8);
  return t;
}
constexpr std::array<std::uint16_t, 256> stops = make_stops();

// Path and query bytes in one table: where a component stops, and which bytes it encodes, so
// that one pass over a run finds both.
enum RunByte : std::uint8_t {
  run_path_stop = 1,       // '/', '?', '#'
  run_backslash = 2,       // '\\': a path stop for special URLs
  run_path_encode = 4,     // in the path percent-encode set
  run_hash = 8,            // '#': ends the query
  run_query_encode = 16,   // in the query percent-encode set
  run_special_query_encode = 32,
};
consteval std::array<std::uint8_t, 256> make_run_bytes() {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    if (c == '/' || c == '?' || c == '#') v |= run_path_stop;
    if (c == '\\') v |= run_backslash;
    if (byte_classes[c] & path) v |= run_path_encode;
    if (c == '#') v |= run_hash;
    if (byte_classes[c] & query) v |= run_query_encode;
    if (byte_classes[c] & special_query) v |= run_special_query_encode;
    t[c] = v;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> run_bytes = make_run_bytes();

// Appends s[p..) up to the first byte in `stop` (or the end), percent-encoding the bytes in
// `encode`; returns the index of the stop.
inline std::size_t append_run(std::string& out, const char* s, std::size_t p, std::size_t n,
                              std::uint8_t stop, std::uint8_t encode, EncodeSet set) {
  const std::uint8_t ends = stop | encode;
  for (;;) {
    std::size_t q = p;
    // Four bytes a step while none of them ends the plain run.
    while (q + 4 <= n && !((run_bytes[static_cast<unsigned char>(s[q])] | run_bytes[static_cast<unsigned char>(s[q + 1])] |
                            run_bytes[static_cast<unsigned char>(s[q + 2])] | run_bytes[static_cast<unsigned char>(s[q + 3])]) &
                           ends))
      q += 4;
    while (q < n && !(run_bytes[static_cast<unsigned char>(s[q])] & ends)) ++q;
    out.append(s + p, q - p);
    if (q == n || (run_bytes[static_cast<unsigned char>(s[q])] & stop)) return q;
    // Bytes to encode: a run of them ends at an ASCII byte, so no UTF-8 sequence is cut.
    p = q;
    while (q < n && (run_bytes[static_cast<unsigned char>(s[q])] & ends) == encode) ++q;
    append_encoded(out, std::string_view(s + p, q - p), set);
    p = q;
  }
}

// Index of the first character at or after i in the class (or a backslash when special).
inline std::size_t scan(const char* s, std::size_t i, std::size_t n, std::uint8_t cls) {
  while (i < n && !(stops[static_cast<unsigned char>(s[i])] & cls)) ++i;
  return i;
}
// The same, OR-ing the entries of the bytes passed over into seen.
inline std::size_t scan_noting(const char* s, std::size_t i, std::size_t n, std::uint8_t cls,
                               std::uint16_t& seen) {
  // Four bytes a step while none of them stops the scan.
  for (; i + 4 <= n; i += 4) {
    const std::uint16_t t = stops[static_cast<unsigned char>(s[i])] | stops[static_cast<unsigned char>(s[i + 1])] |
                            stops[static_cast<unsigned char>(s[i + 2])] | stops[static_cast<unsigned char>(s[i + 3])];
    if (t & cls) break;
    seen |= t;
  }
  for (; i < n; ++i) {
    const std::uint16_t t = stops[static_cast<unsigned char>(s[i])];
    if (t & cls) break;
    seen |= t;
  }
  return i;
}

// Whether input holds a tab, LF or CR. Eight bytes per step look for any byte below 0x20
// (almost no input has one); only then is the input looked at byte by byte.
bool has_blank(std::string_view in) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const char* p = in.data();
  std::size_t i = 0;
  bool control = false;
  for (; i + 8 <= in.size() && !control; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    control = ((w - ones * 0x20) & ~w & highs) != 0;
  }
  if (control) i = 0;
  for (; i < in.size(); ++i)
    if (p[i] == '\t' || p[i] == '\n' || p[i] == '\r') return true;
  return false;
}

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
  done,
};

}  // namespace

std::expected<Url, ParseError> Parser::run(std::string_view input, const Url* base) {
  auto fail = [](E code) { return std::unexpected(ParseError{code}); };

  // Leading and trailing C0 control or space are stripped; tab and newline removed anywhere.
  {
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    input = input.substr(b, e - b);
  }
  if (input.size() > max_input) return fail(E::input_too_long);
  std::string cleaned;
  {
    if (has_blank(input)) {
      cleaned.reserve(input.size());
      for (char d : input)
        if (d != '\t' && d != '\n' && d != '\r') cleaned.push_back(d);
      input = cleaned;
    }
  }

  const char* const s = input.data();
  const std::size_t n = input.size();
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> int { return k < n ? static_cast<unsigned char>(s[k]) : -1; };

  Url url;
  std::string& out = url.href_;
  out.reserve(n + 8 + (base ? base->href_.size() : 0));
  bool path_started = false;
  std::uint32_t host_end_hint = npos;  // set by the authority state when it found the host's end
  std::uint8_t host_classes = 0;       // with the host's DomainByte classes

  // Helpers that act on url/out.
  auto set_scheme_from = [&](const Url& b) {
    out.assign(b.href_, 0, b.scheme_end_ + 1);
    url.scheme_end_ = b.scheme_end_;
    url.scheme_type_ = b.scheme_type_;
    url.special_ = b.special_;
    url.username_end_ = url.host_start_ = url.host_end_ = b.scheme_end_ + 1;
  };
  // Copies "//userinfo@host:port" of b; out holds the same scheme as b.
  auto copy_authority = [&](const Url& b) {
    if (!b.has_host()) return;
    out.append(b.href_, b.scheme_end_ + 1, b.path_start_ - b.scheme_end_ - 1);
    url.username_end_ = b.username_end_;
    url.host_start_ = b.host_start_;
    url.host_end_ = b.host_end_;
    url.port_ = b.port_;
    url.host_kind_ = b.host_kind_;
  };
  auto start_path = [&] {
    url.path_start_ = static_cast<std::uint32_t>(out.size());
    path_started = true;
  };
  auto copy_path = [&](const Url& b) {
    start_path();
    auto path = b.pathname();
    out.append(path.data(), path.size());
  };
  auto copy_query = [&](const Url& b) {
    if (b.query_start_ == npos) return;
    url.query_start_ = static_cast<std::uint32_t>(out.size());
    std::uint32_t end =
        b.fragment_start_ != npos ? b.fragment_start_ : static_cast<std::uint32_t>(b.href_.size());
    out.append(b.href_, b.query_start_, end - b.query_start_);
  };
  auto begin_query = [&] {
    url.query_start_ = static_cast<std::uint32_t>(out.size());
    out.push_back('?');
  };
  auto begin_fragment = [&] {
    url.fragment_start_ = static_cast<std::uint32_t>(out.size());
    out.push_back('#');
  };
  // Where a path ends: '?' starts the query, '#' the fragment, anything else ends the input.
  auto query_fragment_or_done = [&](int c) -> State {
    if (c == '?') {
      begin_query();
      ++p;
      return State::query;
    }
    if (c == '#') {
      begin_fragment();
      ++p;
      return State::fragment;
    }
    return State::done;
  };
  auto set_empty_host = [&] {
    out.append("//");
    url.username_end_ = url.host_start_ = url.host_end_ = static_cast<std::uint32_t>(out.size());
    url.host_kind_ = HostKind::empty;
  };
  // Removes the last path segment, keeping a lone normalised drive letter of a file URL.
  auto shorten_path = [&] {
    std::string_view path(out.data() + url.path_start_, out.size() - url.path_start_);
    if (path.empty()) return;
    if (url.scheme_type_ == file && path.size() == 3 &&
        is_normalized_windows_drive_letter(path.substr(1)))
      return;
    out.resize(url.path_start_ + path.rfind('/'));
  };

  State state = State::scheme_start;
  while (state != State::done) {
    switch (state) {
      case State::scheme_start:
        state = (n > 0 && is_ascii_alpha(s[0])) ? State::scheme : State::no_scheme;
        break;

      case State::scheme: {
        std::size_t q = 0;
        while (q < n && is_scheme_char(s[q])) ++q;
        if (q == n || s[q] != ':') {
          state = State::no_scheme;
          p = 0;
          break;
        }
        out.append(s, q + 1);  // with the ':'
        // Digits, '+', '-' and '.' have bit 0x20 set already: or-ing it lower-cases a scheme.
        for (std::size_t i = 0; i < q; ++i) out[i] = static_cast<char>(out[i] | 0x20);
        url.scheme_end_ = static_cast<std::uint32_t>(q);
        url.scheme_type_ = scheme_type_of(std::string_view(out.data(), q));
        url.special_ = url.scheme_type_ != other;
        url.username_end_ = url.host_start_ = url.host_end_ = url.scheme_end_ + 1;
        p = q + 1;
        if (url.scheme_type_ == file) {
          state = State::file;
        } else if (url.special_ && base && base->scheme_type_ == url.scheme_type_) {
          state = State::special_relative_or_authority;
        } else if (url.special_) {
          goto special_authority_slashes;
        } else if (at(p) == '/') {
          state = State::path_or_authority;
          ++p;
        } else {
          url.opaque_path_ = true;
          start_path();
          state = State::opaque_path;
        }
        break;
      }

      case State::no_scheme: {
        int c = at(p);
        if (!base || (base->opaque_path_ && c != '#'))
          return fail(E::missing_scheme_non_relative_url);
        if (base->opaque_path_) {
          std::uint32_t end = base->fragment_start_ != npos
                                  ? base->fragment_start_
                                  : static_cast<std::uint32_t>(base->href_.size());
          out.assign(base->href_, 0, end);
          url.scheme_end_ = base->scheme_end_;
          url.scheme_type_ = base->scheme_type_;
          url.special_ = base->special_;
          url.username_end_ = base->username_end_;
          url.host_start_ = base->host_start_;
          url.host_end_ = base->host_end_;
          url.port_ = base->port_;
          url.host_kind_ = base->host_kind_;
          url.path_start_ = base->path_start_;
          url.query_start_ = base->query_start_;
          url.opaque_path_ = true;
          path_started = true;
          begin_fragment();
          ++p;
          state = State::fragment;
        } else {
          set_scheme_from(*base);
          state = base->scheme_type_ == file ? State::file : State::relative;
        }
        break;
      }

      case State::special_relative_or_authority:
        if (at(p) == '/' && at(p + 1) == '/') {
          p += 2;
          state = State::special_authority_ignore_slashes;
        } else {
          state = State::relative;
        }
        break;

      case State::path_or_authority:
        if (at(p) == '/') {
          ++p;
          state = State::authority;
        } else {
          start_path();
          state = State::path;
        }
        break;

      case State::relative: {
        int c = at(p);
        if (c == '/' || (url.special_ && c == '\\')) {
          ++p;
          state = State::relative_slash;
          break;
        }
        copy_authority(*base);
        copy_path(*base);
        if (c == '?') {
          begin_query();
          ++p;
          state = State::query;
        } else if (c == '#') {
          copy_query(*base);
          begin_fragment();
          ++p;
          state = State::fragment;
        } else if (c != -1) {
          shorten_path();
          state = State::path;
        } else {
          copy_query(*base);
          state = State::done;
        }
        break;
      }

      case State::relative_slash: {
        int c = at(p);
        if (url.special_ && (c == '/' || c == '\\')) {
          ++p;
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          ++p;
          state = State::authority;
        } else {
          copy_authority(*base);
          start_path();
          state = State::path;
        }
        break;
      }

      // The common path through the states (special scheme, authority, host, path, query)
      // falls through or jumps from state to state instead of going round the loop.
      case State::special_authority_slashes:
      special_authority_slashes:
        if (at(p) == '/' && at(p + 1) == '/') p += 2;
        [[fallthrough]];

      case State::special_authority_ignore_slashes:
        while (p < n && (s[p] == '/' || s[p] == '\\')) ++p;
        [[fallthrough]];

      case State::authority: {
        out.append("//");
        // Everything before the last '@' of the authority is user information; earlier
        // '@'s are encoded with it.
        // The same pass notes whether the host part holds ':', '[' or ']': without them the
        // host ends where the authority does, and the host state need not look again.
        const std::uint8_t cls = stop_authority | stop_host | (url.special_ ? stop_backslash : 0);
        std::size_t end = p;
        std::size_t at_sign = std::string_view::npos;
        bool host_delimiters = false;
        std::uint16_t seen = 0;
        for (;;) {
          end = scan_noting(s, end, n, cls, seen);
          if (end == n) break;
          const char ch = s[end];
          if (ch == '@') {
            at_sign = end++;
            host_delimiters = false;
            seen = 0;
          } else if (ch == ':' || ch == '[' || ch == ']') {
            host_delimiters = true;
            ++end;
          } else {
            break;
          }
        }
        host_end_hint = host_delimiters ? npos : static_cast<std::uint32_t>(end);
        host_classes = static_cast<std::uint8_t>(seen >> 8);
        if (at_sign != std::string_view::npos) {
          std::string_view info(s + p, at_sign - p);
          std::size_t colon = info.find(':');
          append_encoded(out, info.substr(0, colon), userinfo);
          url.username_end_ = static_cast<std::uint32_t>(out.size());
          if (colon != std::string_view::npos) {
            out.push_back(':');
            append_encoded(out, info.substr(colon + 1), userinfo);
            if (out.size() == url.username_end_ + 1u) out.pop_back();
          }
          if (out.size() > url.scheme_end_ + 3u) out.push_back('@');
          p = at_sign + 1;
          if (p == end) return fail(E::host_missing);
        } else {
          url.username_end_ = static_cast<std::uint32_t>(out.size());
        }
        url.host_start_ = static_cast<std::uint32_t>(out.size());
        [[fallthrough]];
      }

      case State::host: {
        const std::uint8_t cls = stop_host | (url.special_ ? stop_backslash : 0);
        std::size_t q = host_end_hint != npos ? host_end_hint : p;
        bool brackets = false;
        for (; host_end_hint == npos; ++q) {
          q = scan(s, q, n, cls);
          if (q == n) break;
          char ch = s[q];
          if (ch == '[') {
            brackets = true;
          } else if (ch == ']') {
            brackets = false;
          } else if (ch != ':' || !brackets) {
            break;
          }
        }
        std::string_view buf(s + p, q - p);
        bool colon = q < n && s[q] == ':';
        if (buf.empty() && (colon || url.special_)) return fail(E::host_missing);
        auto kind = host_end_hint != npos ? parse_host(buf, !url.special_, out, host_classes)
                                          : parse_host(buf, !url.special_, out);
        if (!kind) return std::unexpected(kind.error());
        url.host_kind_ = *kind;
        url.host_end_ = static_cast<std::uint32_t>(out.size());
        p = colon ? q + 1 : q;
        if (!colon) goto path_start;
        state = State::port;
        break;
      }

      case State::port: {
        std::size_t q = p;
        std::uint32_t value = 0;
        while (q < n && is_ascii_digit(s[q])) {
          value = value * 10 + static_cast<std::uint32_t>(s[q] - '0');
          if (value > 65535) value = 65536;  // saturate; rejected below
          ++q;
        }
        if (q < n) {
          char ch = s[q];
          if (!(ch == '/' || ch == '?' || ch == '#' || (url.special_ && ch == '\\')))
            return fail(E::port_invalid);
        }
        if (q > p) {
          if (value > 65535) return fail(E::port_out_of_range);
          if (static_cast<int>(value) != default_port(url.scheme_type_)) {
            url.port_ = static_cast<std::int32_t>(value);
            char buf[8];
            int len = 0;
            do {
              buf[len++] = static_cast<char>('0' + value % 10);
              value /= 10;
            } while (value);
            out.push_back(':');
            while (len) out.push_back(buf[--len]);
          }
        }
        p = q;
        state = State::path_start;
        break;
      }

      case State::file: {
        int c = at(p);
        if (c == '/' || c == '\\') {
          ++p;
          state = State::file_slash;
          break;
        }
        if (base && base->scheme_type_ == file) {
          copy_authority(*base);
          copy_path(*base);
          if (c == '?') {
            begin_query();
            ++p;
            state = State::query;
          } else if (c == '#') {
            copy_query(*base);
            begin_fragment();
            ++p;
            state = State::fragment;
          } else if (c != -1) {
            if (!starts_with_windows_drive_letter(input.substr(p)))
              shorten_path();
            else
              out.resize(url.path_start_);
            state = State::path;
          } else {
            copy_query(*base);
            state = State::done;
          }
        } else {
          set_empty_host();
          start_path();
          state = State::path;
        }
        break;
      }

      case State::file_slash: {
        int c = at(p);
        if (c == '/' || c == '\\') {
          ++p;
          state = State::file_host;
          break;
        }
        if (base && base->scheme_type_ == file) {
          copy_authority(*base);
          start_path();
          if (!starts_with_windows_drive_letter(input.substr(p))) {
            auto bp = base->pathname();
            if (bp.size() >= 3 && is_normalized_windows_drive_letter(bp.substr(1, 2)) &&
                (bp.size() == 3 || bp[3] == '/'))
              out.append(bp.substr(0, 3));
          }
        } else {
          set_empty_host();
          start_path();
        }
        state = State::path;
        break;
      }

      case State::file_host: {
        std::size_t q = p;
        while (q < n && s[q] != '/' && s[q] != '\\' && s[q] != '?' && s[q] != '#') ++q;
        std::string_view buf(s + p, q - p);
        set_empty_host();
        if (is_windows_drive_letter(buf)) {
          // "file://C|/": the drive letter is the first path segment, not a host.
          start_path();
          state = State::path;
          break;
        }
        if (!buf.empty()) {
          auto kind = parse_host(buf, false, out);
          if (!kind) return std::unexpected(kind.error());
          std::string_view h(out.data() + url.host_start_, out.size() - url.host_start_);
          if (h == "localhost") {
            out.resize(url.host_start_);
          } else {
            url.host_kind_ = *kind;
          }
          url.host_end_ = static_cast<std::uint32_t>(out.size());
        }
        p = q;
        state = State::path_start;
        break;
      }

      case State::path_start:
      path_start: {
        if (!path_started) start_path();
        int c = at(p);
        if (url.special_) {
          if (c == '/' || c == '\\') ++p;
          state = State::path;
        } else if (c != -1 && c != '?' && c != '#') {
          if (c == '/') ++p;
          state = State::path;
        } else {
          state = query_fragment_or_done(c);
          break;
        }
        [[fallthrough]];
      }

      case State::path: {
        if (!path_started) start_path();
        const bool special = url.special_;
        const bool is_file = url.scheme_type_ == file;
        for (;;) {
          out.push_back('/');
          const std::size_t seg = out.size();
          p = append_run(out, s, p, n, run_path_stop | (special ? run_backslash : 0),
                         run_path_encode, detail::path);
          int c = at(p);
          bool slash = c == '/' || (special && c == '\\');
          std::string_view segment(out.data() + seg, out.size() - seg);
          if (segment.size() <= 6 && is_double_dot(segment)) {
            out.resize(seg - 1);
            shorten_path();
            if (!slash) out.push_back('/');
          } else if (segment.size() <= 3 && is_single_dot(segment)) {
            out.resize(seg - 1);
            if (!slash) out.push_back('/');
          } else if (is_file && seg - 1 == url.path_start_ && is_windows_drive_letter(segment)) {
            out[seg + 1] = ':';
          }
          if (!slash) break;
          ++p;
        }
        state = query_fragment_or_done(at(p));
        if (state == State::query) goto query;
        break;
      }

      case State::opaque_path: {
        std::size_t q = p;
        while (q < n && s[q] != '?' && s[q] != '#') ++q;
        append_encoded(out, std::string_view(s + p, q - p), c0_control);
        p = q;
        int c = at(p);
        if (c != -1 && out.size() > url.path_start_ && out.back() == ' ') {
          // A space right before '?' or '#' would be lost when the query or fragment is
          // later removed, so it is kept encoded.
          out.pop_back();
          out.append("%20");
        }
        state = query_fragment_or_done(c);
        break;
      }

      case State::query:
      query: {
        p = url.special_
                ? append_run(out, s, p, n, run_hash, run_special_query_encode, special_query)
                : append_run(out, s, p, n, run_hash, run_query_encode, detail::query);
        if (p < n) {
          begin_fragment();
          ++p;
          state = State::fragment;
        } else {
          state = State::done;
        }
        break;
      }

      case State::fragment:
        append_encoded(out, std::string_view(s + p, n - p), detail::fragment);
        p = n;
        state = State::done;
        break;

      case State::done: break;
    }
  }

  // A host-less URL whose path starts with "//" would read back as an authority.
  if (url.host_kind_ == HostKind::none && !url.opaque_path_ &&
      out.size() >= url.path_start_ + 2u && out[url.path_start_] == '/' &&
      out[url.path_start_ + 1] == '/') {
    out.insert(url.path_start_, "/.");
    url.path_start_ += 2;
    if (url.query_start_ != npos) url.query_start_ += 2;
    if (url.fragment_start_ != npos) url.fragment_start_ += 2;
  }
  if (out.size() >= npos) return fail(E::input_too_long);
  return url;
}

}  // namespace weburl
