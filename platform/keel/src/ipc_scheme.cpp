// The scheme channel: large arguments and raw bytes POSTed to keel-ipc, judged before their body is read.
#include "ipc_internal.hpp"

#include <algorithm>
#include <cstring>

namespace keel::detail {

namespace {

std::shared_ptr<WindowCore> window_of(WebKitWebView* view) {
    if (!view) return nullptr;
    auto* weak = static_cast<std::weak_ptr<WindowCore>*>(g_object_get_data(G_OBJECT(view), kWindowKey));
    return weak ? weak->lock() : nullptr;
}

// Reads a request's body without holding the main loop: one chunk per read, each finishing on
// the main loop, and refused as soon as it grows beyond kMaxBody. A read fills the room the
// expected length reserved (so a body of that length takes one read and the end one more,
// without moving what was read), then chunks that double.
struct BodyRead {
    using Done = std::move_only_function<void(std::optional<std::string> body, bool too_large)>;
    static constexpr std::size_t kMinChunk = 64 * 1024;
    base::GObjectPtr<GInputStream> stream;
    std::string data;
    std::size_t at = 0;
    std::size_t chunk = kMinChunk;
    Done done;
};

void read_next(std::unique_ptr<BodyRead> r);

void on_body_read(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<BodyRead> r = base::adopt_box<BodyRead>(p);
    base::GErrorPtr err;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, base::out(err));
    if (n < 0) return r->done(std::nullopt, false);
    r->data.resize(r->at + std::size_t(n));
    if (n == 0) return r->done(std::move(r->data), false);
    if (r->data.size() > kMaxBody) return r->done(std::nullopt, true);
    read_next(std::move(r));
}

void read_next(std::unique_ptr<BodyRead> r) {
    r->at = r->data.size();
    std::size_t want = r->data.capacity() - r->at;
    if (want < BodyRead::kMinChunk) {
        want = r->chunk;
        if (r->chunk < 8u * 1024 * 1024) r->chunk *= 2;
    }
    r->data.resize(r->at + want);
    BodyRead* raw = r.release();
    g_input_stream_read_async(raw->stream.get(), raw->data.data() + raw->at, want, G_PRIORITY_DEFAULT, nullptr,
                              on_body_read, raw);
}

// The expected length only sizes the buffer; the stream decides how much there is.
void read_body(WebKitURISchemeRequest* request, std::size_t expected, BodyRead::Done done) {
    auto r = std::make_unique<BodyRead>();
    r->stream = base::GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!r->stream) return done(std::string(), false);
    r->data.reserve(std::min(expected, kMaxBody) + BodyRead::kMinChunk + 1);
    r->done = std::move(done);
    read_next(std::move(r));
}

std::optional<std::string> query_of(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto parsed = base::GUriPtr::adopt(uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr);
    if (!parsed) return std::nullopt;
    const char* q = g_uri_get_query(parsed.get());
    return q ? std::optional<std::string>(q) : std::nullopt;
}

// The call a scheme request carries, once its body is read.
std::expected<std::pair<std::string, Args>, std::string> scheme_call(
    WebKitURISchemeRequest* request, std::string command, const std::optional<std::vector<std::size_t>>& lens,
    std::string body) {
    if (!lens) return std::pair{std::move(command), Args(Bytes(body.begin(), body.end()))};
    // The JSON text in the X-Keel-Args header (percent-encoded), or as the first part.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* args_h = headers ? soup_message_headers_get_one(headers, "X-Keel-Args") : nullptr;
    base::GCharPtr header_json(args_h ? g_uri_unescape_string(args_h, nullptr) : nullptr);
    const auto bad = std::unexpected(std::string(kBadPayload));
    if (args_h && !header_json) return bad;
    auto parts = split_utf16(body, *lens);
    if (!parts || (!header_json && parts->size() < 2)) return bad;
    std::string json = header_json ? std::string(header_json.get()) : std::string((*parts)[0]);
    std::vector<std::string> segs;
    if (header_json && parts->size() == 1) {
        segs.push_back(std::move(body));  // the whole body is the one long string
    } else {
        for (std::size_t i = header_json ? 0 : 1; i < parts->size(); ++i) segs.emplace_back((*parts)[i]);
    }
    std::string named;
    Json a;
    if (!split_payload(json, named, a) || named != command || !fill_segments(a, segs)) return bad;
    return std::pair{std::move(command), Args(std::move(a))};
}

// Everything that decides whether a call is admitted arrives before its body: the key, the
// document's token, the engine's Origin header and the command (in the path). A refused call
// is answered without its body ever being read; an admitted one is read from the main loop.
}  // namespace

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto app = base::unbox<SchemeData>(data).app.lock();
    auto refuse = [&](int status, std::string_view why, const std::string& origin) {
        finish_ipc_request(request, status, Json(std::string(why)).dump(), origin);
    };
    if (!app) return refuse(403, kRefused, {});
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_h = headers ? soup_message_headers_get_list(headers, "Origin") : nullptr;
    std::string origin = origin_h ? origin_h : "";
    // Exactly one non-null Origin: a list (comma) or "null" is no origin to judge by. A no-cors
    // POST and an <img> GET carry none.
    bool origin_ok = !origin.empty() && origin != "null" && origin.find(',') == std::string::npos;
    if (!method || std::strcmp(method, "POST") != 0 || !origin_ok) return refuse(403, kRefused, {});
    const char* key_h = soup_message_headers_get_one(headers, std::string(kKeyHeader).c_str());
    if (!key_h || !constant_time_equal(key_h, app->key)) return refuse(403, kBadKey, origin);
    const char* ctype_h = soup_message_headers_get_content_type(headers, nullptr);
    if (!ctype_h || std::string_view(ctype_h) != "application/octet-stream") return refuse(403, kRefused, origin);
    auto w = window_of(webkit_uri_scheme_request_get_web_view(request));
    if (!w || !w->alive.load()) return refuse(403, kNoWindow, origin);
    const char* token_h = soup_message_headers_get_one(headers, std::string(kTokenHeader).c_str());
    auto doc = token_h ? w->documents.find(std::string_view(token_h)) : w->documents.end();
    if (doc == w->documents.end()) return refuse(403, kUnknownFrame, origin);
    // A frame cannot spend another document's token: the engine's Origin must be its origin.
    if (doc->second.origin.text != origin) return refuse(403, kRefused, origin);
    FrameOrigin frame = doc->second.origin;

    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view p = path ? path : "";
    while (p.starts_with('/')) p.remove_prefix(1);
    base::GCharPtr decoded(g_uri_unescape_string(std::string(p).c_str(), nullptr));
    if (!decoded || !*decoded.get()) return refuse(400, kBadPayload, origin);
    std::string command = decoded.get();

    auto state = std::make_shared<ReplyState>();
    state->app = app;
    state->command = command;
    state->request = base::GObjectPtr<WebKitURISchemeRequest>::ref(request);
    state->cors_origin = origin;
    auto access = app->admit(*w, frame, command);
    if (!access) {
        state->answer(false, access.error());
        return;
    }

    auto lens = segment_lengths(query_of(request));
    std::size_t hint = std::size_t(std::max<goffset>(0, soup_message_headers_get_content_length(headers)));
    if (lens && hint == 0)
        for (std::size_t n : *lens) hint += n;  // one byte per unit for ASCII, the usual case
    read_body(request, hint,
              [weak = std::weak_ptr<AppCore>(app), w = std::move(w), frame = std::move(frame),
               command = std::move(command), lens = std::move(lens), access = std::move(*access),
               state](std::optional<std::string> body, bool too_large) mutable {
                  auto app = weak.lock();
                  if (!app) return;
                  if (too_large) {
                      // The one answer with a status of its own; the reply counts as given.
                      if (!state->answered.exchange(true))
                          finish_ipc_request(state->request.get(), 413, Json(std::string(kTooLarge)).dump(),
                                             state->cors_origin);
                      return;
                  }
                  if (!body) return void(state->answer(false, std::string(kBadMessage)));
                  auto call = scheme_call(state->request.get(), std::move(command), lens, std::move(*body));
                  if (!call) return void(state->answer(false, call.error()));
                  if (!w->alive.load()) return void(state->answer(false, std::string(kNoWindow)));
                  app->run_admitted(std::move(w), frame, std::move(call->first), std::move(call->second),
                                    std::move(access), std::move(state));
              });
}

}  // namespace keel::detail
