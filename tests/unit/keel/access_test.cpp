// The access table's matchers and check, without a web view.
#include <keel/acl.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace keel;

// Tests the access check from its parts upward: label globs, then URL patterns, then
// check_access() on a small table. The helpers globs(), remote() and product_like() build that
// table, with local and remote entries under two command keys, and from() turns a URL into a
// call's origin. A call is admitted when an entry under its key fits both the origin and the
// window or webview label, and no denied entry fits.
TEST(Glob, MatchesWholeLabelsWithStars) {
    struct Case {
        const char* glob;
        const char* label;
        bool match;
    };
    // A star may stand for nothing, so korva-battle-* takes korva-battle- but not korva-battle,
    // which lacks the last dash. For *ab on abab the matcher must not settle for the first ab, as
    // the label does not end there. In a*a the single letter of the label cannot serve both ends.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "", false},
        {"korva-battle-*", "korva-battle-", true},
        {"korva-battle-*", "korva-battle-7", true},
        {"korva-battle-*", "korva-battle", false},
        {"private-*", "private-a/b", true},
        {"private-*", "private", false},
        {"private-*", "xprivate-a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "acb", false},
        {"*ab", "abab", true},
        {"a*a", "a", false},
        {"a**", "a", true},
        {"", "", true},
    };
    for (const Case& c : cases) {
        auto g = Glob::compile(c.glob);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->matches(c.label), c.match) << c.glob << " ~ " << c.label;
        EXPECT_EQ(g->source(), c.glob);
    }
}

TEST(UrlPattern, ProductPatternsMatchHttpsDefaultPortAnyPath) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    };
    // A pattern with no port means the scheme's default one, and with no path any path. So :443 on
    // an https URL or pattern changes nothing, while :8443 has to be named. User and password play
    // no part. The dot after a star is literal, which keeps out evilkorva.example and the bare
    // domain. A name like :sub fills one label: x fits, x.y does not.
    const Case cases[] = {
        {"https://app.korva.example", "https://app.korva.example/app/x?standalone=1#f", true},
        {"https://app.korva.example", "https://app.korva.example", true},
        {"https://app.korva.example", "https://APP.korva.example/", true},  // the parser lower-cases
        {"https://app.korva.example", "https://app.korva.example:443/", true},
        {"https://app.korva.example", "https://app.korva.example:8443/", false},
        {"https://app.korva.example", "http://app.korva.example/", false},
        {"https://app.korva.example", "https://app.korva.example.evil.example/", false},
        {"https://app.korva.example", "https://user:pw@app.korva.example/", true},
        {"https://*.korva.example", "https://a.korva.example/", true},
        {"https://*.korva.example", "https://a.b.korva.example/x", true},
        {"https://*.korva.example", "https://korva.example/", false},
        {"https://*.korva.example", "https://evilkorva.example/", false},
        {"https://*.korva.example", "https://a.korva.example.:443/", false},
        {"https://*.korva.example", "not a url", false},
        {"https://:sub.korva.example/p/*", "https://x.korva.example/p/q", true},
        {"https://:sub.korva.example/p/*", "https://x.y.korva.example/p/q", false},
        {"https://:sub.korva.example/p/*", "https://x.korva.example/other", false},
        {"https://app.korva.example:8443", "https://app.korva.example:8443/", true},
        {"https://app.korva.example:443", "https://app.korva.example/", true},
        {"*://app.korva.example", "http://app.korva.example/", true},
    };
    for (const Case& c : cases) {
        auto p = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern << ": " << p.error();
        EXPECT_EQ(p->matches(std::string_view(c.url)), c.match) << c.pattern << " ~ " << c.url;
    }
}

TEST(UrlPattern, SeveralWildcardsMatchExactlyAndWithoutBacktracking) {
    struct Case {
        std::string pattern;
        std::string url;
        bool match;
    };
    // Forty times *a and then b. A run of 5000 a's leaves a huge number of ways to place the
    // stars, and with no b at the end every one of them fails.
    const std::string many_stars = "https://x.example/" + [] {
        std::string p;
        for (int i = 0; i < 40; ++i) p += "*a";
        return p;
    }() + "b";
    const std::string long_a = "https://x.example/" + std::string(5000, 'a');
    const Case cases[] = {
        {"https://*.*.korva.example", "https://a.b.korva.example/", true},
        {"https://*.*.korva.example", "https://a.korva.example/", false},
        {"https://*.*.korva.example", "https://a.b.c.korva.example/", true},  // "*" may span dots
        {"https://x.example/*a*b*c", "https://x.example/zazbzc", true},
        {"https://x.example/*a*b*c", "https://x.example/zazcb", false},
        {"https://x.example/*ab", "https://x.example/aab", true},
        {"https://x.example/:p/*/:q", "https://x.example/one/two/three", true},
        {"https://x.example/:p/*/:q", "https://x.example/one/three", false},
        {"https://x.example/:p/*/:q", "https://x.example/one/a/b/three", true},
        {"https://x.example/:p/*/:q", "https://x.example/one/two/", false},  // a segment is never empty
        {"https://x.example/:p:q", "https://x.example/ab", true},
        {"https://x.example/:p:q", "https://x.example/a", false},
        // Exponential for a backtracking matcher: it would not finish.
        {many_stars, long_a, false},
        {many_stars, long_a + "b", true},
    };
    for (const Case& c : cases) {
        auto p = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern << ": " << p.error();
        EXPECT_EQ(p->matches(std::string_view(c.url)), c.match) << c.pattern << " ~ " << c.url.substr(0, 60);
    }
}

TEST(UrlPattern, RefusesWhatItCannotCompile) {
    // In turn: no scheme, no host, a regular expression group, a brace group, a + after a star,
    // and a backslash with nothing to escape.
    for (const char* bad : {"app.korva.example", "https://", "https://(a|b).example", "https://{a}.example",
                            "https://*+.example", "https://x.example/\\"}) {
        auto p = UrlPattern::compile(bad);
        EXPECT_FALSE(p) << bad;
        if (!p) {
            EXPECT_FALSE(p.error().empty());
        }
    }
}

// Callers must pass globs that compile; the result is dereferenced directly.
std::vector<Glob> globs(std::initializer_list<const char*> list) {
    std::vector<Glob> out;
    for (const char* g : list) out.push_back(*Glob::compile(g));
    return out;
}

// The webview globs stay empty, so such an entry is matched by window label alone.
ResolvedEntry remote(const char* pattern) {
    ResolvedEntry e;
    e.context = ExecutionContext::remote(*UrlPattern::compile(pattern));
    e.windows = globs({"main", "korva-battle-*", "private-*"});
    return e;
}

RuntimeAuthority product_like() {
    RuntimeAuthority a;
    ResolvedEntry local;
    local.windows = globs({"main", "korva-battle-*", "private-*"});
    // Both keys get the same four entries, in an order the admission test relies on: local, app
    // host, api host, any subdomain.
    for (const char* key : {"korva_window_ctl", "plugin:window|is_focused"})
        a.allowed_commands[key] = {local, remote("https://app.korva.example"), remote("https://api.korva.example"),
                                   remote("https://*.korva.example")};
    return a;
}

CallOrigin from(const char* url) { return CallOrigin::remote(*url_parts(url)); }

TEST(AccessCheck, AdmitsListedWindowsOnListedOriginsInEntryOrder) {
    const RuntimeAuthority a = product_like();
    auto r = check_access(a, "korva_window_ctl", "main", "main", from("https://app.korva.example/app"));
    ASSERT_TRUE(r);
    // Entry 2 (web-app host) and entry 4 (any host under the domain) both admit it, in order.
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]->context.pattern->source(), "https://app.korva.example");
    EXPECT_EQ((*r)[1]->context.pattern->source(), "https://*.korva.example");

    // A local call matches only the first entry: the other three need a remote URL.
    auto local = check_access(a, "plugin:window|is_focused", "private-x", "private-x", CallOrigin::local());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->size(), 1u);
    EXPECT_EQ((*local)[0]->context.kind, ExecutionContext::Kind::Local);
}

TEST(AccessCheck, RefusesWithTheKeyInTheText) {
    const RuntimeAuthority a = product_like();
    struct Case {
        const char* key;
        const char* label;
        CallOrigin origin;
    };
    // Each row misses in one respect: a label no glob takes, letter case, scheme, the bare domain,
    // the port, and then keys the table does not have. The text is the same for all and names the
    // key, not the cause.
    const Case cases[] = {
        {"korva_window_ctl", "korva-game", from("https://app.korva.example/")},
        {"korva_window_ctl", "Main", from("https://app.korva.example/")},
        {"korva_window_ctl", "main", from("http://app.korva.example/")},
        {"korva_window_ctl", "main", from("https://korva.example/")},
        {"korva_window_ctl", "main", from("https://app.korva.example:8443/")},
        {"plugin:window|set_size", "main", from("https://app.korva.example/")},
        {"unknown", "main", CallOrigin::local()},
    };
    for (const Case& c : cases) {
        auto r = check_access(a, c.key, c.label, c.label, c.origin);
        ASSERT_FALSE(r) << c.key << " " << c.label;
        EXPECT_EQ(r.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
}

TEST(AccessCheck, DeniedEntriesWinAndWebviewGlobsCount) {
    RuntimeAuthority a = product_like();
    // The table also allows this host, by its own entry and by the wildcard one, yet the denied
    // entry decides. The app host is still admitted because the denied pattern does not cover it.
    ResolvedEntry deny = remote("https://api.korva.example");
    a.denied_commands["korva_window_ctl"] = {deny};
    EXPECT_FALSE(check_access(a, "korva_window_ctl", "main", "main", from("https://api.korva.example/")));
    EXPECT_TRUE(check_access(a, "korva_window_ctl", "main", "main", from("https://app.korva.example/")));

    ResolvedEntry by_webview;
    by_webview.webviews = globs({"inner-*"});
    a.allowed_commands["only_webview"] = {by_webview};
    // The window label comes first, the webview label second. Swapped, the same two labels are
    // refused, so webview globs are not tried on the window's label.
    EXPECT_TRUE(check_access(a, "only_webview", "outer", "inner-1", CallOrigin::local()));
    EXPECT_FALSE(check_access(a, "only_webview", "inner-1", "outer", CallOrigin::local()));
}

TEST(AccessCheck, Texts) {
    EXPECT_EQ(not_allowed_text("k"), "Command k not allowed by ACL");
    EXPECT_EQ(not_found_text("wemi_devtools"), "Command wemi_devtools not found");
}

}  // namespace
