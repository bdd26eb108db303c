// The sign-in HTTPS client against a real TLS server on 127.0.0.1 that trusts a throwaway CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korva/build_settings.hpp"
#include "korva/signin/sso.hpp"
#include "tls_test_server.hpp"

namespace ks = korva::signin;
using korva::test::ScriptedReply;
using korva::test::TlsTestServer;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

namespace {

const std::string kTicket16 = "TTTTTTTTTTTTTTTT";

class SigninHttp : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    }

    std::shared_ptr<ks::SigninHttpClient> client(Ms total = 5s, Ms connect = 4s) {
        ks::HttpClientOptions o;
        o.origin = server.origin();
        o.ca_file = server.ca_file();
        o.total_timeout = total;
        o.connect_timeout = connect;
        return ks::signin_http_client(o);
    }

    static std::shared_ptr<ks::SigninHttpClient> client_at(std::string origin, Ms total = 5s, Ms connect = 4s) {
        ks::HttpClientOptions o;
        o.origin = std::move(origin);
        o.total_timeout = total;
        o.connect_timeout = connect;
        return ks::signin_http_client(o);
    }

    TlsTestServer server;
};

template <typename F>
Ms timed(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t0);
}

TEST_F(SigninHttp, StatusDecidesBeforeTheBody) {
    struct Case {
        int status;
        std::string body;
        std::optional<ks::SsoError> error;
    };
    const std::string good = R"({"ticket":")" + kTicket16 + R"("})";
    const Case cases[] = {
        {200, good, std::nullopt},
        {201, good, std::nullopt},
        {401, good, ks::SsoError::Rejected},
        {403, good, ks::SsoError::Rejected},
        {400, good, ks::SsoError::Unreachable},
        {404, good, ks::SsoError::Unreachable},
        {429, good, ks::SsoError::Unreachable},
        {500, good, ks::SsoError::Unreachable},
        {302, good, ks::SsoError::Unreachable},
        {204, "", ks::SsoError::BadReply},
    };
    const auto c = client();
    for (const auto& k : cases) {
        ScriptedReply r{.status = k.status, .body = k.body};
        if (k.status == 302) r.headers = {{"Location", server.origin() + "/elsewhere"}};
        server.set_reply("/api/sso/ticket", r);
        const auto got = ks::sso_ticket(*c, "access");
        if (k.error) {
            ASSERT_FALSE(got) << k.status;
            EXPECT_EQ(got.error(), *k.error) << k.status;
        } else {
            ASSERT_TRUE(got) << k.status;
            EXPECT_EQ(*got, kTicket16);
        }
    }
    // One request per call: no retry, and the redirect was not followed.
    const auto seen = server.requests();
    EXPECT_EQ(seen.size(), std::size(cases));
    for (const auto& r : seen) EXPECT_EQ(r.path, "/api/sso/ticket");
}

TEST_F(SigninHttp, TicketReplyNeedsAStringOfSixteenBytes) {
    struct Case {
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {R"({"ticket":"abcdefghijklmnop"})", true},
        {R"({"ticket":"abcdefghijklmno"})", false},
        {R"({"ticket":1234567890123456})", false},
        {R"({"ticket":null})", false},
        {R"({"other":"abcdefghijklmnop"})", false},
        {R"(["abcdefghijklmnop"])", false},
        {R"( {"ticket":"abcdefghijklmnop","x":1} )", true},
        {"not json", false},
        {R"({"ticket":"abcdefghijklmnop"} trailing)", false},
    };
    const auto c = client();
    for (const auto& k : cases) {
        server.set_reply("/api/sso/ticket", {.status = 200, .body = k.body});
        const auto got = ks::sso_ticket(*c, "access");
        EXPECT_EQ(got.has_value(), k.ok) << k.body;
        if (!got) {
            EXPECT_EQ(got.error(), ks::SsoError::BadReply) << k.body;
        }
    }
}

TEST_F(SigninHttp, RequestsCarryTheExactBodiesAndHeaders) {
    server.set_reply("/api/sso/ticket", {.body = R"({"ticket":")" + kTicket16 + R"("})"});
    server.set_reply("/api/sso/client-session", {.body = R"({"user":{"id":"u1"},"token":"acc","refreshToken":"ref"})"});
    server.set_reply("/api/auth/refresh", {.body = R"({"token":"t2","refreshToken":"r2"})"});
    server.set_reply("/api/auth/logout", {.status = 500});
    const auto c = client();
    ASSERT_TRUE(ks::sso_ticket(*c, "acc.ess-token"));
    ASSERT_TRUE(ks::sso_client_session(*c, "tick\"et"));
    ASSERT_TRUE(ks::auth_refresh(*c, "refresh/tok+en"));
    ks::auth_logout(*c, "refresh/tok+en");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    struct Want {
        const char* path;
        const char* body;
        bool bearer;
    };
    const Want want[] = {
        {"/api/sso/ticket", R"({"panel":"wemi-desktop"})", true},
        {"/api/sso/client-session", R"({"ticket":"tick\"et"})", false},
        {"/api/auth/refresh", R"({"refreshToken":"refresh/tok+en"})", false},
        {"/api/auth/logout", R"({"everywhere":true,"refreshToken":"refresh/tok+en"})", false},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& r = seen[i];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, want[i].path);
        EXPECT_EQ(r.body, want[i].body);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "KorvaDesktop-Signin/0.1.0");
        EXPECT_EQ(r.header_count("Content-Type"), 1u);
        if (want[i].bearer) {
            EXPECT_EQ(r.header("Authorization"), "Bearer acc.ess-token");
            EXPECT_EQ(r.header_count("Authorization"), 1u);
        } else {
            EXPECT_EQ(r.header_count("Authorization"), 0u) << r.path;
        }
    }
}

TEST_F(SigninHttp, ClientSessionNeedsUserIdTokenAndRefreshToken) {
    struct Case {
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {R"({"user":{"id":"u1","name":"n"},"token":"","refreshToken":"r","x":[]})", true},
        {R"({"user":{"id":""},"token":"t","refreshToken":"r"})", false},
        {R"({"user":{"id":7},"token":"t","refreshToken":"r"})", false},
        {R"({"user":"u1","token":"t","refreshToken":"r"})", false},
        {R"({"user":{"id":"u1"},"refreshToken":"r"})", false},
        {R"({"user":{"id":"u1"},"token":"t","refreshToken":1})", false},
        {R"({"user":{"id":"u1"},"token":"t","refresh_token":"r"})", false},
        {R"([])", false},
    };
    const auto c = client();
    for (const auto& k : cases) {
        server.set_reply("/api/sso/client-session", {.body = k.body});
        const auto got = ks::sso_client_session(*c, kTicket16);
        EXPECT_EQ(got.has_value(), k.ok) << k.body;
        if (got) {
            EXPECT_EQ(got->user_id, "u1");
            EXPECT_EQ(got->token, "");
            EXPECT_EQ(got->refresh_token, "r");
        } else {
            EXPECT_EQ(got.error(), ks::SsoError::BadReply) << k.body;
        }
    }
    server.set_reply("/api/sso/client-session", {.status = 401});
    EXPECT_EQ(ks::sso_client_session(*c, kTicket16).error(), ks::SsoError::Rejected);
}

TEST_F(SigninHttp, RefreshNeedsTwoStrings) {
    const auto c = client();
    server.set_reply("/api/auth/refresh", {.body = R"({"token":"t","refreshToken":"r"})"});
    const auto ok = ks::auth_refresh(*c, "r0");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->token, "t");
    EXPECT_EQ(ok->refresh_token, "r");
    for (const char* body : {R"({"token":1,"refreshToken":"r"})", R"({"token":"t"})", R"("t")"}) {
        server.set_reply("/api/auth/refresh", {.body = body});
        EXPECT_EQ(ks::auth_refresh(*c, "r0").error(), ks::SsoError::BadReply) << body;
    }
}

// CR or LF in a header value would split the header: refused before anything is sent.
TEST_F(SigninHttp, ControlCharactersInTheBearerAreNeverSent) {
    const auto c = client();
    server.set_reply("/api/sso/ticket", {.body = R"({"ticket":")" + kTicket16 + R"("})"});
    for (const std::string& token : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                                     std::string("a\x7f"), std::string("a\x01")}) {
        EXPECT_EQ(ks::sso_ticket(*c, token).error(), ks::SsoError::Unreachable);
    }
    EXPECT_TRUE(server.requests().empty());
    // Blanks and tabs are legal inside a header value.
    EXPECT_TRUE(ks::sso_ticket(*c, "a b\tc"));
}

TEST_F(SigninHttp, BodyIsCutOffTheTotalTimeOutAfterTheHead) {
    // 40 bytes, one every 100 ms: about 4 s of body against a 1 s bound.
    server.set_reply("/api/sso/ticket",
                     {.body = R"({"ticket":"abcdefghijklmnopqrstuvwxyz"})", .trickle_interval = 100ms});
    const auto c = client(1s);
    std::optional<std::expected<std::string, ks::SsoError>> got;
    const Ms took = timed([&] { got = ks::sso_ticket(*c, "access"); });
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), ks::SsoError::BadReply);
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(SigninHttp, BodyBoundIsCountedAfreshFromTheHead) {
    // Head after 700 ms, body over about 500 ms more: over 1 s in all, under 1 s after the head.
    server.set_reply("/api/sso/ticket", {.body = R"({"ticket":"abcdefghijklmnop"})",
                                         .head_delay = 700ms,
                                         .trickle_interval = 100ms,
                                         .trickle_bytes = 6});
    const auto c = client(1s);
    EXPECT_TRUE(ks::sso_ticket(*c, "access"));
}

// A reply body is capped at 1 MiB: one byte more is a bad reply, and an endless body ends the call
// as soon as it passes the cap, long before the time-out, without being buffered.
TEST_F(SigninHttp, BodiesPastOneMebibyteAreBadRepliesAndNotReadOn) {
    constexpr std::size_t cap = std::size_t{1} << 20;
    const std::string json = R"({"ticket":")" + kTicket16 + R"("})";
    struct Case {
        std::string name;
        korva::test::ScriptedReply reply;
        bool ok;
    };
    const Case cases[] = {
        {"exactly 1 MiB", {.body = json + std::string(cap - json.size(), ' ')}, true},
        {"1 MiB and a byte", {.body = json + std::string(cap + 1 - json.size(), ' ')}, false},
        {"endless", {.endless_body = true}, false},
    };
    const auto c = client(8s);
    for (const Case& k : cases) {
        server.set_reply("/api/sso/ticket", k.reply);
        std::optional<std::expected<std::string, ks::SsoError>> got;
        const Ms took = timed([&] { got = ks::sso_ticket(*c, "access"); });
        EXPECT_EQ(got->has_value(), k.ok) << k.name;
        if (!k.ok && !got->has_value()) {
            EXPECT_EQ(got->error(), ks::SsoError::BadReply) << k.name;
        }
        EXPECT_LT(took, 4000ms) << k.name;
    }
}

TEST_F(SigninHttp, ServerThatNeverAnswersIsUnreachableAfterTheTimeOut) {
    server.set_reply("/api/sso/ticket", {.never_answer = true});
    const auto c = client(1s);
    std::optional<std::expected<std::string, ks::SsoError>> got;
    const Ms took = timed([&] { got = ks::sso_ticket(*c, "access"); });
    EXPECT_EQ(got->error(), ks::SsoError::Unreachable);
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 2000ms);
}

TEST_F(SigninHttp, RefusedConnectionIsUnreachable) {
    const auto c = client_at("https://127.0.0.1:" + std::to_string(korva::test::closed_loopback_port()));
    std::optional<ks::SsoError> err;
    const Ms took = timed([&] { err = ks::sso_client_session(*c, kTicket16).error(); });
    EXPECT_EQ(*err, ks::SsoError::Unreachable);
    EXPECT_LT(took, 1000ms);
}

// A listener that accepts TCP but never speaks TLS: the connect time-out ends it.
TEST_F(SigninHttp, StalledHandshakeEndsAtTheConnectTimeOut) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const auto c = client_at("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 5s, 500ms);
    std::optional<ks::SsoError> err;
    const Ms took = timed([&] { err = ks::sso_ticket(*c, "access").error(); });
    ::close(fd);
    EXPECT_EQ(*err, ks::SsoError::Unreachable);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 1500ms);
}

// Without the test CA the server's certificate is not trusted, and nothing reaches it.
TEST_F(SigninHttp, VerifiesTheServerCertificate) {
    server.set_reply("/api/sso/ticket", {.body = R"({"ticket":")" + kTicket16 + R"("})"});
    const auto c = client_at(server.origin());
    EXPECT_EQ(ks::sso_ticket(*c, "access").error(), ks::SsoError::Unreachable);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SigninHttp, OnlyHttpsIsSpoken) {
    const auto c = client_at("http://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(ks::sso_ticket(*c, "access").error(), ks::SsoError::Unreachable);
    EXPECT_TRUE(server.requests().empty());
}

TEST(SigninHttpClient, DefaultsAndFallback) {
    const auto d = ks::signin_http_client();
    EXPECT_EQ(d->options().origin, korva::settings::kApiOrigin);
    EXPECT_EQ(d->options().connect_timeout, Ms(4000));
    EXPECT_EQ(d->options().total_timeout, Ms(8000));
    EXPECT_EQ(d->options().user_agent, "KorvaDesktop-Signin/0.1.0");
    EXPECT_FALSE(d->options().ca_file);

    ks::HttpClientOptions bad;
    bad.origin = "https://127.0.0.1:1";
    bad.total_timeout = Ms(0);
    const auto f = ks::signin_http_client(bad);
    EXPECT_EQ(f->options().origin, "https://127.0.0.1:1");
    EXPECT_FALSE(f->options().connect_timeout);
    EXPECT_FALSE(f->options().user_agent);
    EXPECT_EQ(f->options().total_timeout, Ms(30000));
}

}  // namespace
