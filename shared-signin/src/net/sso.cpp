/*
 * Sends JSON POST requests over HTTPS with libcurl and turns the replies into typed results or an
 * SsoError. post_json drives a transfer only until the final response head is in; read_json_reply
 * then drives the same transfer on through the body. A Transfer object carries the curl handles,
 * status and partial body from one to the other. The ticket, session and refresh requests run both
 * steps through call, while auth_logout stops after the first. Rejected stands for a 401 or 403,
 * BadReply for a 2xx reply that is cut short, malformed or incomplete, and Unreachable for the
 * other failures.
 */
#include "korva/signin/sso.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

namespace korva::signin {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPathTicket = "/api/sso/ticket";
constexpr std::string_view kPathClientSession = "/api/sso/client-session";
constexpr std::string_view kPathRefresh = "/api/auth/refresh";
constexpr std::string_view kPathLogout = "/api/auth/logout";
constexpr std::string_view kTicketPanel = "wemi-desktop";
constexpr std::size_t kTicketMinBytes = 16;
constexpr std::chrono::seconds kFallbackTotalTimeout{30};
constexpr int kMaxPollMs = 1000;
// The replies are small JSON objects; a longer body is a bad reply and is not read further.
constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

bool curl_ready() {
    // The result of the single global init is kept, so after a failure each later call returns
    // false without trying again.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// A header value may hold visible bytes, blanks and tabs; any other control byte (CR and LF
// above all) would be sent as it is and split the header.
bool is_header_value_safe(std::string_view value) noexcept {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // Where char is signed, bytes from 0x80 up would compare as negative and count as control
        // bytes; the cast lets UTF-8 text pass.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

struct CurlSlistFree {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

// One request from setup to the end of its body. curl holds this object's address as callback
// data, so it must stay in place: it lives behind a unique_ptr, and moving an HttpReply moves only
// the pointer.
struct HttpReply::Transfer {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // curl uses this list without copying it. The destructor body cleans up the easy handle before
    // members are destroyed, so the list outlives its user.
    std::unique_ptr<curl_slist, CurlSlistFree> headers;
    std::optional<std::chrono::milliseconds> total_timeout;
    long status = 0;
    bool head_done = false;
    Clock::time_point head_at{};
    bool finished = false;
    CURLcode result = CURLE_OK;
    std::string body;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        // The easy handle has to leave the multi handle before either is cleaned up. Both may be
        // null when post_json returns early.
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }

    // curl passes header lines one by one, and a blank line ends a head. Only there is the status
    // taken and the head marked as done.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        const std::string_view line(data, n);
        if (line != "\r\n" && line != "\n") return n;
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code < 200) return n;  // an interim 1xx head; the real one follows
        t->status = code;
        t->head_done = true;
        t->head_at = Clock::now();
        // Error bodies are never read: ending here leaves them on the wire.
        return (code >= 200 && code <= 299) ? n : 0;
    }

    // The buffered body never exceeds the cap, so the subtraction below cannot wrap. With
    // 1,048,000 bytes held, 576 more are accepted and 577 are refused.
    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t n = size * count;
        // Returning short ends the transfer with an error: the rest stays on the wire.
        if (n > kMaxBodyBytes - t->body.size()) return 0;
        // An exception must not travel through curl's C code, so running out of memory becomes a
        // short count, which fails the transfer.
        try {
            t->body.append(data, n);
        } catch (...) {
            return 0;
        }
        return n;
    }

    // Runs the transfer until `done()` holds (true), or until it ends, fails or `deadline`
    // passes without it (false).
    template <typename Done>
    bool drive(std::optional<Clock::time_point> deadline, Done done) {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg == CURLMSG_DONE) {
                    // Kept in members because curl reports the end of a transfer only once. A
                    // short body can finish during the drive that waits for the head, and the
                    // later drive for the body must still know it.
                    finished = true;
                    result = m->data.result;
                }
            }
            // Tested before `finished`, since one pass can both deliver what is awaited and end
            // the transfer; that counts as success.
            if (done()) return true;
            if (finished) return false;
            int wait_ms = kMaxPollMs;
            if (deadline) {
                const auto now = Clock::now();
                if (now >= *deadline) return false;
                // Rounded up so that 0.4 ms left waits 1 ms instead of spinning on a wait of 0.
                // With 2500 ms left the wait is 1000 ms and the loop comes round again.
                const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
                wait_ms = static_cast<int>(std::min<long long>(remaining, kMaxPollMs));
            }
            if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) return false;
        }
    }
};

HttpReply::HttpReply(std::unique_ptr<Transfer> transfer) noexcept : transfer_(std::move(transfer)) {}
// The move operations and destructor are defined here because the unique_ptr can delete a Transfer
// only where that type is complete.
HttpReply::HttpReply(HttpReply&&) noexcept = default;
HttpReply& HttpReply::operator=(HttpReply&&) noexcept = default;
HttpReply::~HttpReply() = default;
// A moved-from reply has no transfer and reports 0.
long HttpReply::status() const noexcept { return transfer_ ? transfer_->status : 0; }

std::shared_ptr<SigninHttpClient> signin_http_client(HttpClientOptions options) {
    // An unset time-out passes; zero or a negative one does not, and leads to the reduced options
    // below. These keep the origin and CA file and bound the wait with a fixed total time-out. If
    // curl itself failed to start, a client is still returned and post_json reports the failure.
    const auto positive = [](const std::optional<std::chrono::milliseconds>& t) { return !t || t->count() > 0; };
    if (!curl_ready() || !positive(options.connect_timeout) || !positive(options.total_timeout)) {
        HttpClientOptions bare;
        bare.origin = std::move(options.origin);
        bare.ca_file = std::move(options.ca_file);
        bare.connect_timeout.reset();
        bare.user_agent.reset();
        bare.total_timeout = kFallbackTotalTimeout;
        return std::make_shared<SigninHttpClient>(std::move(bare));
    }
    return std::make_shared<SigninHttpClient>(std::move(options));
}

// Returns a reply for any final status, including errors; judging the status is left to
// read_json_reply.
std::expected<HttpReply, SsoError> post_json(const SigninHttpClient& client, std::string_view path, const json& body,
                                             std::optional<std::string_view> bearer) {
    const HttpClientOptions& o = client.options();
    if (!curl_ready()) return std::unexpected(SsoError::Unreachable);
    if (bearer && !is_header_value_safe(*bearer)) return std::unexpected(SsoError::Unreachable);
    if (o.user_agent && !is_header_value_safe(*o.user_agent)) return std::unexpected(SsoError::Unreachable);

    std::string payload;
    std::string url;
    auto t = std::make_unique<HttpReply::Transfer>();
    try {
        payload = body.dump();  // compact; object members come out in ascending name order
        url.append(o.origin).append(path);
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        // Ownership is taken at the first node. Later appends return the same head, or null on
        // failure, in which case the nodes so far are still freed through this owner.
        t->headers.reset(list);
        // No "Expect: 100-continue" round trip for larger bodies.
        if (list) list = curl_slist_append(list, "Expect:");
        if (list && bearer) list = curl_slist_append(list, ("Authorization: Bearer " + std::string(*bearer)).c_str());
        if (!list) return std::unexpected(SsoError::Unreachable);
    } catch (...) {
        return std::unexpected(SsoError::Unreachable);  // not UTF-8, or out of memory: never sent
    }
    // curl reads the URL as a C string, so an embedded NUL would silently cut it and address
    // another path.
    if (url.find('\0') != std::string::npos) return std::unexpected(SsoError::Unreachable);

    t->total_timeout = o.total_timeout;
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (!t->multi || !t->easy) return std::unexpected(SsoError::Unreachable);

    CURL* e = t->easy;
    bool ok = true;
    // After the first failure the remaining options are skipped, and the one check of `ok` before
    // the transfer starts covers them all.
    const auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    set(CURLOPT_COPYPOSTFIELDS, payload.c_str());
    set(CURLOPT_HTTPHEADER, t->headers.get());
    if (o.user_agent) set(CURLOPT_USERAGENT, o.user_agent->c_str());
    if (o.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
    if (o.ca_file) {
        // Trust this file alone: Debian's default CA path would add the system store.
        set(CURLOPT_CAINFO, o.ca_file->c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_HEADERFUNCTION, &HttpReply::Transfer::on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &HttpReply::Transfer::on_body);
    set(CURLOPT_WRITEDATA, t.get());
    if (!ok || curl_multi_add_handle(t->multi, e) != CURLM_OK) return std::unexpected(SsoError::Unreachable);

    std::optional<Clock::time_point> deadline;
    if (o.total_timeout) deadline = Clock::now() + *o.total_timeout;
    HttpReply::Transfer* raw = t.get();
    // An error status makes on_header abort the transfer, yet its head is complete and is a valid
    // outcome here. Only a transfer that stopped without a head is Unreachable.
    if (!raw->drive(deadline, [raw] { return raw->head_done; }) && !raw->head_done) {
        return std::unexpected(SsoError::Unreachable);
    }
    return HttpReply(std::move(t));
}

// Takes the reply by value, so the transfer is closed on return whatever the outcome.
std::expected<json, SsoError> read_json_reply(HttpReply reply) {
    HttpReply::Transfer* t = reply.transfer_.get();
    if (!t) return std::unexpected(SsoError::Unreachable);
    if (t->status == 401 || t->status == 403) return std::unexpected(SsoError::Rejected);
    if (t->status < 200 || t->status > 299) return std::unexpected(SsoError::Unreachable);

    std::optional<Clock::time_point> deadline;
    // The body gets a full time-out of its own, counted from the arrival of the head. With 30 s
    // allowed and a head after 20 s, it may run until 50 s after the start; any delay before this
    // call uses up part of that.
    if (t->total_timeout) deadline = t->head_at + *t->total_timeout;
    const bool read = t->drive(deadline, [t] { return t->finished; });
    // A body over the cap also ends the transfer, so `read` is true and only `result` shows the
    // error.
    if (!read || t->result != CURLE_OK) return std::unexpected(SsoError::BadReply);
    try {
        // With exceptions off, bad syntax comes back as a discarded value; the catch is left for
        // failures such as running out of memory.
        json value = json::parse(t->body, nullptr, false);
        if (value.is_discarded()) return std::unexpected(SsoError::BadReply);
        return value;
    } catch (...) {
        return std::unexpected(SsoError::BadReply);
    }
}

namespace {

std::expected<json, SsoError> call(const SigninHttpClient& client, std::string_view path, const json& body,
                                   std::optional<std::string_view> bearer = std::nullopt) {
    auto reply = post_json(client, path, body, bearer);
    if (!reply) return std::unexpected(reply.error());
    return read_json_reply(std::move(*reply));
}

// The pointer refers into `v` and is valid only as long as `v` lives unchanged. Null covers a
// non-object, a missing member and a member of another type.
const std::string* string_member(const json& v, const char* name) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(name);
    if (it == v.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::expected<std::string, SsoError> sso_ticket(const SigninHttpClient& client, std::string_view access_token) {
    // The nested braces make an object, not an array, because the inner pair starts with a string.
    const json body = {{"panel", kTicketPanel}};
    auto reply = call(client, kPathTicket, body, access_token);
    if (!reply) return std::unexpected(reply.error());
    const std::string* ticket = string_member(*reply, "ticket");
    // The length is in bytes: 15 is a bad reply, 16 is accepted.
    if (!ticket || ticket->size() < kTicketMinBytes) return std::unexpected(SsoError::BadReply);
    return *ticket;
}

std::expected<ClientSession, SsoError> sso_client_session(const SigninHttpClient& client, std::string_view ticket) {
    const json body = {{"ticket", ticket}};
    auto reply = call(client, kPathClientSession, body);
    if (!reply) return std::unexpected(reply.error());
    const json& v = *reply;
    if (!v.is_object()) return std::unexpected(SsoError::BadReply);
    const auto user = v.find("user");
    // A `user` that is not an object also gives null here, so it ends as a bad reply.
    const std::string* id = (user != v.end()) ? string_member(*user, "id") : nullptr;
    const std::string* token = string_member(v, "token");
    const std::string* refresh = string_member(v, "refreshToken");
    if (!id || id->empty() || !token || !refresh) return std::unexpected(SsoError::BadReply);
    return ClientSession{*id, *token, *refresh};
}

std::expected<RefreshResult, SsoError> auth_refresh(const SigninHttpClient& client, std::string_view refresh_token) {
    const json body = {{"refreshToken", refresh_token}};
    auto reply = call(client, kPathRefresh, body);
    if (!reply) return std::unexpected(reply.error());
    const std::string* token = string_member(*reply, "token");
    const std::string* refresh = string_member(*reply, "refreshToken");
    // Both tokens are required, so a caller never gets half a pair.
    if (!token || !refresh) return std::unexpected(SsoError::BadReply);
    return RefreshResult{*token, *refresh};
}

// Blocks until the response head arrives or the request fails, and reports neither outcome to the
// caller.
void auth_logout(const SigninHttpClient& client, std::string_view refresh_token) {
    const json body = {{"everywhere", true}, {"refreshToken", refresh_token}};
    (void)post_json(client, kPathLogout, body);  // the reply is dropped unread
}

}  // namespace korva::signin
