// Window globs and URL patterns of the access table. Both are compiled once (context build) and
// matched per call; matching takes linear time and allocates nothing for patterns of usual length.
#include "keel/pattern.hpp"

#include "base/text.hpp"

#include <weburl/url.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace keel {

// ---- Glob -------------------------------------------------------------------------------

std::expected<Glob, std::string> Glob::compile(std::string_view source) {
    // Compiling always leaves at least one piece, which matches() relies on when it reads the
    // front and back. An empty source gives {""} and matches only the empty label; "*" gives {"",
    // ""} and matches every label.
    Glob g;
    g.source_ = std::string(source);
    // parts between stars, empty ones kept: "a*b*" -> {"a", "b", ""}
    std::size_t start = 0;
    for (;;) {
        std::size_t star = source.find('*', start);
        g.pieces_.emplace_back(
            source.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
    g.has_star_ = g.pieces_.size() > 1;  // has at least one star
    return g;
}

bool Glob::matches(std::string_view label) const noexcept {
    if (!has_star_) return label == pieces_[0];
    const std::string& head = pieces_.front();
    const std::string& tail = pieces_.back();
    // The size check keeps head and tail from sharing characters: "ab*ba" must not match "aba",
    // although that label starts with "ab" and ends with "ba".
    if (label.size() < head.size() + tail.size() || !label.starts_with(head) || !label.ends_with(tail)) return false;
    std::size_t pos = head.size();
    const std::size_t end = label.size() - tail.size();
    // Leftmost placement of each middle part is exact for globs whose only operator is "*".
    for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
        // The search stops where the tail begins, so a middle part cannot use up the tail's
        // characters: "a*b*b" fails on "ab". An empty part, as in "a**b", is found at pos and
        // moves nothing.
        std::size_t at = label.substr(0, end).find(pieces_[i], pos);
        if (at == std::string_view::npos) return false;
        pos = at + pieces_[i].size();
    }
    return true;
}

// ---- UrlPattern -------------------------------------------------------------------------

namespace {

using Token = UrlPattern::Token;
using Component = UrlPattern::Component;

// The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

enum class Which { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };

// Turns one component's text into tokens, joining neighbouring plain characters into one literal:
// "/:id/x" becomes literal "/", segment "id", literal "/x". Empty text gives no tokens, which
// matches only an empty component. Literal tokens are never empty, since one is created only to
// receive a character.
std::expected<Component, std::string> compile_component(std::string_view text, Which which) {
    Component out;
    auto add_literal = [&](char c) {
        if (out.empty() || out.back().kind != Token::Kind::Literal) out.push_back({Token::Kind::Literal, {}});
        out.back().text.push_back(c);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            // An escape takes the next character as it is, so "\*" is a literal star. With nothing
            // behind it there is no character to take, and the pattern is refused.
            if (i + 1 >= text.size()) return std::unexpected("URL pattern ends in an escape");
            add_literal(text[++i]);
        } else if (c == '*') {
            out.push_back({Token::Kind::Any, {}});
        } else if (c == ':' && i + 1 < text.size() && is_name_char(text[i + 1])) {
            std::size_t j = i + 1;
            while (j < text.size() && is_name_char(text[j])) ++j;
            out.push_back({Token::Kind::Segment, std::string(text.substr(i + 1, j - i - 1))});
            // The loop's own ++i then lands on the first character after the name.
            i = j - 1;
        } else if (c == '(' || c == ')' || c == '{' || c == '}') {
            // Syntax that is not handled is refused rather than read as plain text, so a pattern
            // cannot silently mean something else. An escaped bracket never gets here and stays
            // literal.
            return std::unexpected("URL pattern groups are not supported");
        } else if ((c == '+' || c == '?') && !out.empty() && out.back().kind != Token::Kind::Literal) {
            // "+" and "?" count as modifiers only right after a wildcard or a named segment; after
            // a literal, or at the start, they are plain characters.
            return std::unexpected("URL pattern modifiers are not supported");
        } else {
            add_literal(c);
        }
    }
    // Canonical literal forms, as the URL parser would give them.
    if (which == Which::Protocol || which == Which::Hostname)
        for (auto& t : out)
            if (t.kind == Token::Kind::Literal) t.text = base::ascii_lower(t.text);
    return out;
}

Component any_component() { return {Token{Token::Kind::Any, {}}}; }

// Matching runs the pattern as a set of states over the text, one character at a time, so it
// takes at most (text length x pattern length) steps however many wildcards the pattern has.
// States: one per literal character, one per "*" (it loops on any character), two per ":name"
// (its first character, then the rest, neither the delimiter).
struct State {
    enum class Kind : unsigned char { Chr, Any, SegFirst, SegRest } kind;
    char c = 0;
};

// Patterns with up to this many states are matched in stack arrays; longer ones take vectors from
// the heap on each match.
constexpr std::size_t kInlineStates = 128;

// The one place that expands tokens into states. match_tokens runs it twice, first to count and
// then to fill, so both passes must yield the same sequence.
template <class F>
void each_state(const Component& pat, F&& f) {
    for (const Token& t : pat) {
        switch (t.kind) {
            case Token::Kind::Literal:
                for (char c : t.text) f(State{State::Kind::Chr, c});
                break;
            case Token::Kind::Any:
                f(State{State::Kind::Any});
                break;
            case Token::Kind::Segment:
                f(State{State::Kind::SegFirst});
                f(State{State::Kind::SegRest});
                break;
        }
    }
}

// Adds what a state reaches without reading: past "*" and past a segment's rest. Forward only,
// so one pass in order is enough.
void close_over(const State* st, std::size_t n, unsigned char* set) {
    // The set has n + 1 entries, and entry n means the whole pattern is matched. Going upwards
    // lets one mark travel on: for "**", entry 0 marks 1, which marks 2.
    for (std::size_t i = 0; i < n; ++i)
        if (set[i] && (st[i].kind == State::Kind::Any || st[i].kind == State::Kind::SegRest)) set[i + 1] = 1;
}

// cur and next are scratch buffers of n + 1 bytes each; cur[i] says that states before i are
// satisfied and state i may read the next character. For "/:id" on "/ab", "/" leaves {1}, "a"
// leaves {2, 3} and "b" again {2, 3}; entry 3 is the end, so it matches. A delimiter of '\0' means
// that segments stop at no character.
bool run_states(const State* st, std::size_t n, std::string_view s, char delimiter, unsigned char* cur,
                unsigned char* next) {
    std::fill(cur, cur + n + 1, 0);
    cur[0] = 1;
    close_over(st, n, cur);
    for (char ch : s) {
        std::fill(next, next + n + 1, 0);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!cur[i]) continue;
            const bool not_delim = delimiter == '\0' || ch != delimiter;
            switch (st[i].kind) {
                case State::Kind::Chr:
                    if (st[i].c == ch) next[i + 1] = any = true;
                    break;
                case State::Kind::Any:
                    next[i] = any = true;
                    break;
                case State::Kind::SegFirst:
                    // Moving on only after reading a character is what makes a named segment at
                    // least one character long.
                    if (not_delim) next[i + 1] = any = true;
                    break;
                case State::Kind::SegRest:
                    if (not_delim) next[i] = any = true;
                    break;
            }
        }
        // With no state left, later characters cannot revive the match. This also ends texts that
        // run on after the pattern is complete, as entry n reads nothing.
        if (!any) return false;
        close_over(st, n, next);
        // Only the local pointers change places; the old set is cleared at the start of the next
        // turn.
        std::swap(cur, next);
    }
    return cur[n] != 0;
}

bool match_tokens(const Component& pat, std::string_view s, char delimiter) {
    std::size_t n = 0;
    each_state(pat, [&](State) { ++n; });
    if (n <= kInlineStates) {
        State st[kInlineStates];
        // One entry more than the states, for the end of the pattern.
        unsigned char a[kInlineStates + 1], b[kInlineStates + 1];
        std::size_t i = 0;
        each_state(pat, [&](State x) { st[i++] = x; });
        return run_states(st, n, s, delimiter, a, b);
    }
    std::vector<State> st;
    st.reserve(n);
    each_state(pat, [&](State x) { st.push_back(x); });
    std::vector<unsigned char> a(n + 1), b(n + 1);
    return run_states(st.data(), n, s, delimiter, a.data(), b.data());
}

// The empty result for other schemes equals no literal port, so compile() keeps an explicit port
// there.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "ftp") return "21";
    return {};
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view source) {
    UrlPattern p;
    p.source_ = std::string(source);
    std::string_view rest = source;

    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::unexpected("URL pattern \"" + std::string(source) + "\" has no protocol");
    std::string_view protocol = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
    bool authority = rest.starts_with("//");
    if (authority) rest.remove_prefix(2);

    // Parts that a pattern leaves out match anything, except the port: it stays empty and then
    // matches only a URL whose port is empty.
    std::string_view username = "*", password = "*", hostname, port, pathname, search = "*", hash = "*";
    bool have_host = false;
    if (authority) {
        std::size_t end = rest.find_first_of("/?#");
        std::string_view auth = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        // The last "@" ends the credentials, so an earlier one belongs to them. A username without
        // ":" leaves the password open.
        if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
            std::string_view cred = auth.substr(0, at);
            auth.remove_prefix(at + 1);
            std::size_t c = cred.find(':');
            username = cred.substr(0, c);
            password = c == std::string_view::npos ? std::string_view("*") : cred.substr(c + 1);
        }
        std::size_t port_colon = std::string_view::npos;
        if (auth.starts_with("[")) {
            std::size_t close = auth.find(']');
            if (close == std::string_view::npos) return std::unexpected("URL pattern has an unclosed IPv6 host");
            if (close + 1 < auth.size() && auth[close + 1] == ':') port_colon = close + 1;
        } else {
            // A ":" followed by a name is a named group, not a port.
            for (std::size_t i = 0; i < auth.size(); ++i) {
                if (auth[i] == '\\') {
                    ++i;
                    continue;
                }
                // "host:8080", "host:*" and a trailing "host:" have a port; in "host.:tld" the
                // colon opens a named segment and stays in the host.
                if (auth[i] == ':' && (i + 1 >= auth.size() || std::isdigit(static_cast<unsigned char>(auth[i + 1])) ||
                                       auth[i + 1] == '*')) {
                    port_colon = i;
                    break;
                }
            }
        }
        hostname = auth.substr(0, port_colon);
        port = port_colon == std::string_view::npos ? std::string_view() : auth.substr(port_colon + 1);
        have_host = true;
        if (hostname.empty()) return std::unexpected("URL pattern \"" + std::string(source) + "\" has no host");
    }
    std::size_t q = rest.find('?');
    std::size_t h = rest.find('#');
    if (h != std::string_view::npos && q != std::string_view::npos && q > h) q = std::string_view::npos;
    // npos is the largest value, so min picks whichever mark exists, or the whole rest when
    // neither does.
    pathname = rest.substr(0, std::min(q, h));
    if (q != std::string_view::npos)
        search = rest.substr(q + 1, h == std::string_view::npos ? std::string_view::npos : h - q - 1);
    if (h != std::string_view::npos) hash = rest.substr(h + 1);
    if (search.empty()) search = "*";
    if (hash.empty()) hash = "*";
    if (pathname.empty() || pathname == "/") pathname = "*";
    (void)have_host;

    auto set = [&](Component& dst, std::string_view text, Which which) -> std::expected<void, std::string> {
        auto c = compile_component(text, which);
        if (!c) return std::unexpected(c.error() + " in \"" + std::string(source) + "\"");
        dst = std::move(*c);
        return {};
    };
    struct Slot {
        Component* dst;
        std::string_view text;
        Which which;
    };
    const Slot slots[] = {{&p.protocol_, protocol, Which::Protocol},
                          {&p.username_, username, Which::Username},
                          {&p.password_, password, Which::Password},
                          {&p.hostname_, hostname, Which::Hostname},
                          {&p.port_, port, Which::Port},
                          {&p.pathname_, pathname, Which::Pathname},
                          {&p.search_, search, Which::Search},
                          {&p.hash_, hash, Which::Hash}};
    for (const Slot& slot : slots)
        if (auto r = set(*slot.dst, slot.text, slot.which); !r) return std::unexpected(r.error());
    // An explicit default port is the empty port, as in a parsed URL.
    if (p.protocol_.size() == 1 && p.protocol_[0].kind == Token::Kind::Literal && p.port_.size() == 1 &&
        p.port_[0].kind == Token::Kind::Literal && p.port_[0].text == default_port(p.protocol_[0].text))
        p.port_.clear();
    // Without "//" the pattern says nothing about a host, so "data:*" must not demand an empty
    // host or port.
    if (!authority) p.hostname_ = any_component(), p.port_ = any_component();
    return p;
}

// All eight components must match. Named segments end at "." in the host and at "/" in the path;
// elsewhere they take any character.
bool UrlPattern::matches(const UrlParts& u) const noexcept {
    return match_tokens(protocol_, u.protocol, '\0') && match_tokens(username_, u.username, '\0') &&
           match_tokens(password_, u.password, '\0') && match_tokens(hostname_, u.hostname, '.') &&
           match_tokens(port_, u.port, '\0') && match_tokens(pathname_, u.pathname, '/') &&
           match_tokens(search_, u.search, '\0') && match_tokens(hash_, u.hash, '\0');
}

bool UrlPattern::matches(std::string_view url) const {
    // A URL that does not parse matches no pattern, not even one made of wildcards.
    auto parts = url_parts(url);
    return parts && matches(*parts);
}

std::optional<UrlParts> url_parts(std::string_view url) {
    auto parsed = weburl::parse(url);
    if (!parsed) return std::nullopt;
    // Patterns keep search and hash without their leading mark, so the parts must drop it too:
    // "?a=1" becomes "a=1". Only one mark is removed, and an empty part stays empty.
    auto strip = [](std::string_view v, char c) { return v.starts_with(c) ? v.substr(1) : v; };
    UrlParts p;
    p.protocol = std::string(parsed->scheme());
    p.username = std::string(parsed->username());
    p.password = std::string(parsed->password());
    p.hostname = std::string(parsed->hostname());
    p.port = std::string(parsed->port());
    p.pathname = std::string(parsed->pathname());
    p.search = std::string(strip(parsed->search(), '?'));
    p.hash = std::string(strip(parsed->hash(), '#'));
    return p;
}

}  // namespace keel
