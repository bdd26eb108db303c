// keel/pattern.hpp: the two matchers of the access table, compiled once and matched many times.
// Both are immutable after compile(); matching is thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel {

// A window-label glob: every character stands for itself except "*", which matches any run of
// characters (none included, "/" included). Matching is against the whole label, case-sensitive.
class Glob {
public:
    // Never fails for a glob of this grammar; the expected form keeps it in line with UrlPattern.
    static std::expected<Glob, std::string> compile(std::string_view source);
    bool matches(std::string_view label) const noexcept;
    const std::string& source() const noexcept { return source_; }

private:
    std::string source_;
    std::vector<std::string> pieces_;  // the texts around the stars, empty ones included
    bool has_star_ = false;            // the glob has a star at all
};

// The components of a parsed URL, as the WHATWG URL getters give them without their delimiters
// (protocol "https", port "" for the default port, search without "?", hash without "#").
struct UrlParts {
    std::string protocol;
    std::string username;
    std::string password;
    std::string hostname;
    std::string port;
    std::string pathname;
    std::string search;
    std::string hash;
};

// Parses a URL text with the WHATWG parser into its components; nullopt when it does not parse.
std::optional<UrlParts> url_parts(std::string_view url);

// A URL pattern made from a constructor string of the URL Pattern standard, without base URL:
// "https://app.example.com", "https://*.example.com", "https://:sub.example.com/path/*".
// Per component: literal text, "*" (any run, dots and slashes included) and ":name" groups
// (one host label / one path segment). A hostname without a port gets the empty port (only the
// default port matches); a missing username, password, search or hash, and a missing, empty or
// "/" pathname, match anything. Regular-expression groups, "{...}" and modifiers are refused.
class UrlPattern {
public:
    static std::expected<UrlPattern, std::string> compile(std::string_view source);
    bool matches(const UrlParts& url) const noexcept;
    // Parses url first; a text that is no URL matches nothing.
    bool matches(std::string_view url) const;
    const std::string& source() const noexcept { return source_; }

    struct Token {
        enum class Kind { Literal, Any, Segment } kind;
        std::string text;
    };
    using Component = std::vector<Token>;

private:
    std::string source_;
    Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace keel
