// The basic URL parser's entry: cleans the input, runs the states, and finishes the href.
//
// A parse writes the serialisation straight into the result's href and records component
// offsets as it goes, so it allocates only the href itself (plus scratch for inputs with
// tabs/newlines or non-ASCII hosts). The states follow the Standard's state machine; runs of
// ordinary characters within a component are handled in bulk rather than one state step per
// code point. The states live in parser_*.cpp, one file per group.
#include <cstring>

#include "parser_state.hpp"

namespace weburl {

std::expected<Url, ParseError> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

namespace {

// Offsets are 32-bit and encoding can triple a component.
constexpr std::size_t kMaxInput = 256u << 20;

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

}  // namespace

std::expected<Url, ParseError> Parser::run(std::string_view input, const Url* base) {
    // Leading and trailing C0 control or space are stripped; tab and newline removed anywhere.
    {
        std::size_t b = 0, e = input.size();
        while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
        input = input.substr(b, e - b);
    }
    if (input.size() > kMaxInput) return std::unexpected(ParseError{ParseErrorCode::InputTooLong});
    std::string cleaned;
    if (has_blank(input)) {
        cleaned.reserve(input.size());
        for (char d : input)
            if (d != '\t' && d != '\n' && d != '\r') cleaned.push_back(d);
        input = cleaned;
    }

    Url url;
    std::string& out = url.href_;
    out.reserve(input.size() + 8 + (base ? base->href_.size() : 0));
    {
        Parser parser(input, base, url);
        if (!parser.scheme_start()) return std::unexpected(parser.error);
    }

    // A host-less URL whose path starts with "//" would read back as an authority.
    if (url.host_kind_ == HostKind::None && !url.opaque_path_ && out.size() >= url.path_start_ + 2u &&
        out[url.path_start_] == '/' && out[url.path_start_ + 1] == '/') {
        out.insert(url.path_start_, "/.");
        url.path_start_ += 2;
        if (url.query_start_ != npos) url.query_start_ += 2;
        if (url.fragment_start_ != npos) url.fragment_start_ += 2;
    }
    if (out.size() >= npos) return std::unexpected(ParseError{ParseErrorCode::InputTooLong});
    return url;
}

}  // namespace weburl
