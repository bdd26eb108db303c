// The blocking HTTPS client of the shared sign-in and its four calls to the maker's SSO and auth
// endpoints (libcurl over OpenSSL). Each call makes exactly one POST with a compact JSON body
// (members in ascending name order), Content-Type application/json and the user agent; only the
// ticket call carries "Authorization: Bearer ...". TLS verification is always on, only https is
// spoken and redirects are not followed (a 3xx is Unreachable). A header value holding a control
// character (other than tab) is refused before anything is sent (Unreachable, no traffic).
// Tokens, tickets and bodies never appear in a log line or error.
//
// Threads: every call blocks its caller, bounded by the connect time-out plus the head time-out
// plus the body time-out; a client may be shared by threads (it holds no per-call state).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korva/build_settings.hpp"

namespace korva::signin {

enum class SsoError {
    Rejected,     // HTTP 401 or 403
    Unreachable,  // not sent, no reply in time, TLS, refused header, or another non-2xx status
    BadReply,     // 2xx, but the body could not be read in time, is not JSON, or lacks a member
};

inline constexpr std::string_view kSigninUserAgent = "KorvaDesktop-Signin/0.1.0";

struct HttpClientOptions {
    // The sign-in API origin: "https://host[:port]" with no trailing slash; paths are appended.
    std::string origin{korva::settings::kApiOrigin};
    // Trust only this CA file; nullopt trusts the system store.
    std::optional<std::filesystem::path> ca_file;
    // nullopt: no bound.
    std::optional<std::chrono::milliseconds> connect_timeout{std::chrono::seconds{4}};
    // Bounds the wait for the reply head from the start of a request, and the body read afresh
    // from the moment the head arrived. nullopt: no bound.
    std::optional<std::chrono::milliseconds> total_timeout{std::chrono::seconds{8}};
    // nullopt: no User-Agent header.
    std::optional<std::string> user_agent{std::string{kSigninUserAgent}};
};

class SigninHttpClient {
public:
    explicit SigninHttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    const HttpClientOptions& options() const noexcept { return options_; }

private:
    HttpClientOptions options_;
};

// Never fails: when the options cannot be used (the HTTP library cannot start, or a time-out
// that is not positive) it falls back to the defaults of a bare client: no connect time-out,
// no user agent, a total time-out of 30 s, the same origin and CA file.
std::shared_ptr<SigninHttpClient> signin_http_client(HttpClientOptions options = {});

// A reply whose head has arrived; the body is read only by read_json_reply. Move-only.
class HttpReply {
public:
    struct Transfer;
    explicit HttpReply(std::unique_ptr<Transfer> transfer) noexcept;
    HttpReply(HttpReply&&) noexcept;
    HttpReply& operator=(HttpReply&&) noexcept;
    ~HttpReply();

    long status() const noexcept;

private:
    friend std::expected<nlohmann::json, SsoError> read_json_reply(HttpReply reply);
    std::unique_ptr<Transfer> transfer_;
};

// POSTs `body` (written compactly) to origin + path and waits for the reply head. `bearer`, when
// given, goes out as "Authorization: Bearer " + bearer. Any failure to send or to get a head in
// time is Unreachable.
std::expected<HttpReply, SsoError> post_json(const SigninHttpClient& client, std::string_view path,
                                             const nlohmann::json& body,
                                             std::optional<std::string_view> bearer = std::nullopt);

// 401/403: Rejected; any other non-2xx: Unreachable (body unread); 2xx: the body, read within the
// total time-out counted from the head, parsed as one JSON value, else BadReply. A body of more
// than 1 MiB is BadReply as soon as it passes that size; the rest is not read.
std::expected<nlohmann::json, SsoError> read_json_reply(HttpReply reply);

// POST /api/sso/ticket {"panel":"wemi-desktop"} with the bearer token exactly as given;
// the reply's "ticket", a string of at least 16 bytes.
std::expected<std::string, SsoError> sso_ticket(const SigninHttpClient& client, std::string_view access_token);

struct ClientSession {
    std::string user_id;  // non-empty
    std::string token;    // may be empty
    std::string refresh_token;
};

// POST /api/sso/client-session {"ticket":...}; needs user.id (non-empty string), token and
// refreshToken (strings).
std::expected<ClientSession, SsoError> sso_client_session(const SigninHttpClient& client, std::string_view ticket);

struct RefreshResult {
    std::string token;
    std::string refresh_token;
};

// POST /api/auth/refresh {"refreshToken":...}; needs token and refreshToken (strings).
std::expected<RefreshResult, SsoError> auth_refresh(const SigninHttpClient& client, std::string_view refresh_token);

// POST /api/auth/logout {"everywhere":true,"refreshToken":...}; the reply and any failure are
// dropped unread.
void auth_logout(const SigninHttpClient& client, std::string_view refresh_token);

}  // namespace korva::signin
