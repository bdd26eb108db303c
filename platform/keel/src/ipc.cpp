// keel's IPC: how a page call reaches the command handler, and why a page cannot fool it.
//
// Two channels, each admitted by an origin that the engine supplied, never the page:
//
// 1. Small JSON calls: a script message handler with reply in the page's world. Any frame's
//    page code can post to it, so a message counts only for what it carries:
//    - Every frame gets, at document start, keel's relay in an isolated script world of a
//      per-run name, which page code cannot see. The relay mints a random 128-bit token and
//      registers it with its frame's origin (`window.origin`: the engine's, inherited by
//      about:blank and srcdoc frames, "null" for sandboxed and data: frames) through a second
//      handler that only that world can reach. A token is thus tied to the origin of the frame
//      whose relay minted it.
//    - The relay hands the token to keel's page script in its own frame's main world through
//      DOM events of per-run type names, before any page script runs. The page script keeps the
//      invoke key and the token in a closure and captured at document start everything it uses,
//      so later page code can neither read them nor redirect a call.
//    - A frame cannot learn another frame's token: cross-origin frames cannot reach each other's
//      closures or documents, and a same-origin frame would be judged by the same origin anyway.
//    - A token names one document (its relay runs once per document) and whether it is the top
//      frame's. It lives until the relay lets it go when its document is hidden for good, or
//      until the top frame commits a new document, which ends every document of the old page;
//      the table thus holds the live documents only, whatever number of frames a page makes.
//    - Events travel the same way back: each document that listens keeps one request for its
//      events pending, answered with the events of its own listeners only, so an event never
//      runs in another document or twice, whatever the documents' handler numbers.
// 2. Large arguments and raw bytes: a POST to keel's secure scheme keel-ipc, whose `Origin`
//    header the engine sets and page code cannot forge. The engine sends no preflight and
//    enforces CORS only when the reply is read, after the handler ran, so every request that is
//    not a POST with one exact non-null Origin, the key, the token of a live document of that
//    origin and an octet-stream body is refused here before anything else (a no-cors POST has
//    no Origin and no custom headers; an <img> GET has no Origin). Page code may POST here
//    itself, but its own Origin is what is judged, and without the key it is refused at once.
//    The command is in the path, so the access check too is made from the headers: a refused
//    request is answered without its body being read, and an admitted body is read chunk by
//    chunk from the main loop. Long strings travel beside the JSON text, not through the JSON
//    parser.
//
// On both: the key is compared in constant time first (a wrong key never reaches the access
// check or the handler); then the calling document's origin (an opaque one is never admitted)
// and the window's label meet the resolved command access; then core plugins or the program's
// handler run on the main thread, told which document called (origin, top frame or not). Exactly one answer goes back: a tagged message reply, or a status with a
// JSON body (an engine-level failure would reach the page only as "Load failed").
#include "internal.hpp"

#include <algorithm>
#include <charconv>
#include <libsoup/soup.h>

#include <cstring>

namespace keel::detail {

std::string_view relay_script_template();

namespace {
constexpr std::string_view kCallHandler = "keel";
constexpr std::string_view kRegistrar = "keelRegistrar";
constexpr std::size_t kSmallJson = 16 * 1024;  // JSON text above this has its long strings split off
constexpr std::size_t kLongString = 1024;      // string length that travels beside the JSON text
constexpr std::string_view kSegmentMark = std::string_view("\0keel:", 6);

constexpr std::string_view kIpcScheme = "keel-ipc";
constexpr std::string_view kKeyHeader = "X-Keel-Key";
constexpr std::string_view kTokenHeader = "X-Keel-Token";
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;  // bytes of one scheme request
constexpr const char* kWindowKey = "keel-window";

constexpr std::string_view kRefused = "IPC request refused";
constexpr std::string_view kTooLarge = "IPC request body too large";
constexpr std::string_view kNoWindow = "IPC request from a web view without a window";
constexpr std::string_view kBadKey = "IPC request refused: invalid invoke key";
constexpr std::string_view kBadMessage = "invalid IPC message";
constexpr std::string_view kBadPayload = "invalid IPC payload: expected [command, arguments]";
constexpr std::string_view kNotImplemented = " is not implemented";
constexpr std::string_view kHandlerThrew = " failed: ";

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return g_ascii_strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

std::string_view mime_of(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},         {".json", "application/json"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".ico", "image/x-icon"},     {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},      {".txt", "text/plain"},
    };
    for (auto [ext, type] : kTypes)
        if (ends_with_ci(path, ext)) return type;
    return "application/octet-stream";
}

// The whole text, NUL characters included.
std::string js_string(JSCValue* v) {
    auto bytes = GBytesPtr::adopt(jsc_value_to_string_as_bytes(v));
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return std::string(data ? data : "", size);
}

int hex4(std::string_view s) {
    if (s.size() < 4) return -1;
    int v = 0;
    for (char c : s.substr(0, 4)) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The page's JSON text with every lone surrogate escape ("\ud800" without its other half) made
// U+FFFD, as the engine does with a lone surrogate in a long string that travels as text: the
// two channels then read the same call alike. Backslashes stand only in strings, each starting
// one escape, so no string state is needed.
std::string well_formed(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] != 'u') {
            ++i;
            continue;
        }
        const int v = hex4(text.substr(i + 2));
        if (v >= 0xD800 && v <= 0xDBFF && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
            const int low = hex4(text.substr(i + 8));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                i += 11;
                continue;
            }
        }
        if (v < 0xD800 || v > 0xDFFF) {
            i += 5;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out += "\\ufffd";
        copied = i + 6;
        i += 5;
    }
    if (copied == 0) return std::string(text);  // nothing replaced (a replacement never starts at 0)
    out.append(text.substr(copied));
    return out;
}

// Splits "[command, arguments]".
bool split_payload(std::string_view text, std::string& command, Json& args) {
    Json v = Json::parse(well_formed(text), nullptr, false);
    if (v.is_discarded() || !v.is_array() || v.size() != 2 || !v[0].is_string()) return false;
    command = v[0].get<std::string>();
    args = std::move(v[1]);
    return !command.empty();
}

// Puts the long strings back where the page script left references to them.
bool fill_segments(Json& j, std::vector<std::string>& segs) {
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (!s.starts_with(kSegmentMark)) return true;
        std::size_t index = 0;
        auto digits = std::string_view(s).substr(kSegmentMark.size());
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (ec != std::errc() || p != digits.data() + digits.size() || index >= segs.size()) return false;
        j = std::move(segs[index]);
        return true;
    }
    if (j.is_array() || j.is_object())
        for (auto& v : j)
            if (!fill_segments(v, segs)) return false;
    return true;
}

FrameOrigin judge_origin(std::string text) {
    FrameOrigin o;
    o.text = std::move(text);
    if (o.text == kLocalOrigin)
        o.call = CallOrigin::local();
    else if (o.text != "null")
        if (auto parts = url_parts(o.text)) o.call = CallOrigin::remote(std::move(*parts));
    return o;
}

std::shared_ptr<ReplyState> reply_state(const std::shared_ptr<AppCore>& app, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto state = std::make_shared<ReplyState>();
    state->app = app;
    state->command = "?";
    state->message = decltype(state->message)::ref(reply);
    state->js_context = GObjectPtr<JSCContext>::ref(jsc_value_get_context(value));
    return state;
}

// The relay's messages: key, "1"/"0" (top frame or not), origin, "\n", token registers a
// document; key, "X", token lets it go.
gboolean on_register(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    std::shared_ptr<WindowCore> w = static_cast<WindowCore*>(data)->shared_from_this();
    std::shared_ptr<AppCore> app = w->app.lock();
    if (!app) return FALSE;
    auto state = reply_state(app, value, reply);
    std::string msg = jsc_value_is_string(value) ? js_string(value) : std::string();
    if (msg.size() < kKeyLength + 1 + kTokenLength || !constant_time_equal(std::string_view(msg).substr(0, kKeyLength), app->key)) {
        state->answer(false, std::string(kBadKey));
        return TRUE;
    }
    std::string_view rest = std::string_view(msg).substr(kKeyLength + 1);
    if (msg[kKeyLength] == 'X') {
        if (rest.size() == kTokenLength)
            if (auto it = w->documents.find(rest); it != w->documents.end()) w->documents.erase(it);
        state->answer(true, "null");
        return TRUE;
    }
    std::size_t nl = rest.rfind('\n');
    if (nl == std::string_view::npos || rest.size() - nl - 1 != kTokenLength) {
        state->answer(false, std::string(kBadMessage));
        return TRUE;
    }
    std::string token(rest.substr(nl + 1));
    FrameOrigin origin = judge_origin(std::string(rest.substr(0, nl)));
    origin.top = msg[kKeyLength] == '1';
    origin.token = token;
    Document& d = w->documents[token];
    d.origin = std::move(origin);
    state->answer(true, "null");
    return TRUE;
}

// A call: key + token + "[command, arguments]"; key + token + "~" asks for the document's events.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    std::shared_ptr<WindowCore> w = static_cast<WindowCore*>(data)->shared_from_this();
    std::shared_ptr<AppCore> app = w->app.lock();
    if (!app) return FALSE;
    auto state = reply_state(app, value, reply);
    if (!jsc_value_is_string(value)) {
        state->answer(false, std::string(kBadMessage));
        return TRUE;
    }
    std::string head = js_string(value);
    if (head.size() < kKeyLength + kTokenLength || !constant_time_equal(std::string_view(head).substr(0, kKeyLength), app->key)) {
        state->answer(false, std::string(kBadKey));
        return TRUE;
    }
    auto doc = w->documents.find(std::string_view(head).substr(kKeyLength, kTokenLength));
    if (doc == w->documents.end()) {
        state->answer(false, std::string(kUnknownFrame));
        return TRUE;
    }
    std::string_view payload = std::string_view(head).substr(kKeyLength + kTokenLength);
    if (payload == "~") {
        if (auto old = std::exchange(doc->second.wait, state)) old->answer(true, "[]");
        app->flush_events(doc->second);
        return TRUE;
    }
    const FrameOrigin origin = doc->second.origin;
    std::string command;
    Json args;
    if (!split_payload(payload, command, args)) {
        state->answer(false, std::string(kBadPayload));
        return TRUE;
    }
    app->dispatch(std::move(w), origin, std::move(command), Args(std::move(args)), std::move(state));
    return TRUE;
}

// ---- scheme channel ----------------------------------------------------------------------

struct SchemeData {
    std::weak_ptr<AppCore> app;
};

std::shared_ptr<WindowCore> window_of(WebKitWebView* view) {
    if (!view) return nullptr;
    auto* weak = static_cast<std::weak_ptr<WindowCore>*>(g_object_get_data(G_OBJECT(view), kWindowKey));
    return weak ? weak->lock() : nullptr;
}

// Reads a request's body without holding the main loop: one chunk per read, each finishing on
// the main loop, and refused as soon as it grows beyond kMaxBody.
struct BodyRead {
    using Done = std::move_only_function<void(std::optional<std::string> body, bool too_large)>;
    GObjectPtr<GInputStream> stream;
    std::string data;
    std::size_t at = 0;
    std::size_t chunk = 64 * 1024;
    Done done;
};

void read_next(std::unique_ptr<BodyRead> r);

void on_body_read(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<BodyRead> r(static_cast<BodyRead*>(p));
    GError* err = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &err);
    if (n < 0) {
        GErrorPtr e(err);
        return r->done(std::nullopt, false);
    }
    r->data.resize(r->at + std::size_t(n));
    if (n == 0) return r->done(std::move(r->data), false);
    if (r->data.size() > kMaxBody) return r->done(std::nullopt, true);
    if (r->chunk < 8u * 1024 * 1024) r->chunk *= 2;
    read_next(std::move(r));
}

void read_next(std::unique_ptr<BodyRead> r) {
    r->at = r->data.size();
    r->data.resize(r->at + r->chunk);
    BodyRead* raw = r.release();
    g_input_stream_read_async(raw->stream.get(), raw->data.data() + raw->at, raw->chunk, G_PRIORITY_DEFAULT, nullptr,
                              on_body_read, raw);
}

// The announced length only sizes the buffer; the stream decides how much there is.
void read_body(WebKitURISchemeRequest* request, std::size_t expected, BodyRead::Done done) {
    auto r = std::make_unique<BodyRead>();
    r->stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!r->stream) return done(std::string(), false);
    r->data.reserve(std::min(expected, kMaxBody) + 1);
    r->done = std::move(done);
    read_next(std::move(r));
}

std::optional<std::string> query_of(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto parsed = GUriPtr::adopt(uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr);
    if (!parsed) return std::nullopt;
    const char* q = g_uri_get_query(parsed.get());
    return q ? std::optional<std::string>(q) : std::nullopt;
}

// "l=<n0>,<n1>,...": the lengths, in UTF-16 code units, of the JSON text and of each long string.
std::optional<std::vector<std::size_t>> segment_lengths(const std::optional<std::string>& query) {
    std::string_view q = query ? std::string_view(*query) : std::string_view();
    if (!q.starts_with("l=")) return std::nullopt;
    q.remove_prefix(2);
    std::vector<std::size_t> lens;
    while (!q.empty()) {
        std::size_t comma = q.find(',');
        std::string_view part = q.substr(0, comma);
        std::size_t n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        if (ec != std::errc() || p != part.data() + part.size() || lens.size() >= 1u << 20) return std::nullopt;
        lens.push_back(n);
        if (comma == std::string_view::npos) break;
        q.remove_prefix(comma + 1);
    }
    if (lens.empty()) return std::nullopt;
    return lens;
}

// Cuts UTF-8 text into parts of the given UTF-16 lengths (a 4-byte sequence is two units).
// nullopt when the lengths do not add up to the text or a cut falls inside a character.
std::optional<std::vector<std::string_view>> split_utf16(std::string_view text, const std::vector<std::size_t>& lens) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (std::size_t units : lens) {
        std::size_t start = at;
        while (units > 0) {
            // ASCII runs, eight at a time: one unit per byte.
            while (units >= 8 && at + 8 <= text.size()) {
                std::uint64_t word;
                std::memcpy(&word, text.data() + at, 8);
                if (word & 0x8080808080808080ull) break;
                at += 8;
                units -= 8;
            }
            if (units == 0) break;
            if (at >= text.size()) return std::nullopt;
            auto c = static_cast<unsigned char>(text[at]);
            std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::size_t weight = len == 4 ? 2 : 1;
            if (weight > units || at + len > text.size()) return std::nullopt;
            units -= weight;
            at += len;
        }
        parts.push_back(text.substr(start, at - start));
    }
    if (at != text.size()) return std::nullopt;
    return parts;
}

// The call a scheme request carries, once its body is read.
std::expected<std::pair<std::string, Args>, std::string> scheme_call(WebKitURISchemeRequest* request, std::string command,
                                                                     const std::optional<std::vector<std::size_t>>& lens,
                                                                     std::string body) {
    if (!lens) return std::pair{std::move(command), Args(Bytes(body.begin(), body.end()))};
    // The JSON text in the X-Keel-Args header (percent-encoded), or as the first part.
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* args_h = headers ? soup_message_headers_get_one(headers, "X-Keel-Args") : nullptr;
    GCharPtr header_json(args_h ? g_uri_unescape_string(args_h, nullptr) : nullptr);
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
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto app = static_cast<SchemeData*>(data)->app.lock();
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
    GCharPtr decoded(g_uri_unescape_string(std::string(p).c_str(), nullptr));
    if (!decoded || !*decoded.get()) return refuse(400, kBadPayload, origin);
    std::string command = decoded.get();

    auto state = std::make_shared<ReplyState>();
    state->app = app;
    state->command = command;
    state->request = GObjectPtr<WebKitURISchemeRequest>::ref(request);
    state->cors_origin = origin;
    auto access = app->admit(*w, frame, command);
    if (!access) {
        state->answer(false, access.error());
        return;
    }

    auto lens = segment_lengths(query_of(request));
    std::size_t hint = std::size_t(std::max<goffset>(0, soup_message_headers_get_content_length(headers)));
    if (lens)
        for (std::size_t n : *lens) hint += n;  // one byte per unit for ASCII, the usual case
    read_body(request, hint,
              [weak = std::weak_ptr<AppCore>(app), w = std::move(w), frame = std::move(frame), command = std::move(command),
               lens = std::move(lens), access = std::move(*access), state](std::optional<std::string> body,
                                                                          bool too_large) mutable {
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

// ---- embedded assets ---------------------------------------------------------------------

void finish_bytes(WebKitURISchemeRequest* request, int status, std::string body, std::string_view type) {
    auto* heap = new std::string(std::move(body));
    auto bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(heap->data(), heap->size(),
                                                             [](gpointer d) { delete static_cast<std::string*>(d); }, heap));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
    std::string ctype(type);
    webkit_uri_scheme_response_set_content_type(response.get(), ctype.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto app = static_cast<SchemeData*>(data)->app.lock();
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path ? path : "/";
    GCharPtr decoded(g_uri_unescape_string(key.c_str(), nullptr));
    if (decoded) key = decoded.get();
    if (key == "/") key = "/index.html";
    std::optional<Bytes> bytes = app ? app->context.assets.get(key) : std::nullopt;
    if (!bytes) return finish_bytes(request, 404, "not found", "text/plain");
    finish_bytes(request, 200, std::string(bytes->begin(), bytes->end()), mime_of(key));
}

void add_script(WebKitUserContentManager* m, const std::string& src, const char* world) {
    auto s = UserScriptPtr::adopt(
        world ? webkit_user_script_new_for_world(src.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(m, s.get());
}

}  // namespace

void finish_ipc_request(WebKitURISchemeRequest* request, int status, std::string body, const std::string& origin) {
    auto* heap = new std::string(std::move(body));
    auto bytes = GBytesPtr::adopt(g_bytes_new_with_free_func(heap->data(), heap->size(),
                                                             [](gpointer d) { delete static_cast<std::string*>(d); }, heap));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Cache-Control", "no-store");
    if (!origin.empty()) soup_message_headers_append(h, "Access-Control-Allow-Origin", origin.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes h
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

Status AppCore::setup_web_context() {
    world = "keel-" + random_hex(8);
    req_event = "keel-" + random_hex(12);
    res_event = "keel-" + random_hex(12);

    if (ephemeral) {
        data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    } else {
        std::string name = context.config.identifier.empty() ? std::string("keel-app") : context.config.identifier;
        GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
        GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
        data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    }
    web_context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    auto free_data = [](gpointer d) { delete static_cast<SchemeData*>(d); };
    webkit_web_context_register_uri_scheme(web_context.get(), std::string(kAssetScheme).c_str(), on_asset_request,
                                           new SchemeData{weak_from_this()}, free_data);
    webkit_web_context_register_uri_scheme(web_context.get(), std::string(kIpcScheme).c_str(), on_ipc_request,
                                           new SchemeData{weak_from_this()}, free_data);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context.get());
    // Secure: the application's own pages are secure contexts, and an https page's POST to the
    // IPC scheme is not blocked as mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAssetScheme).c_str());
    // Local: a remote document can neither navigate to the application's own pages nor embed
    // them, so no remote page becomes one that is admitted as local.
    webkit_security_manager_register_uri_scheme_as_local(sm, std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kIpcScheme).c_str());

    const std::string_view page_object = global_page_script();
    if (context.global_scripts) {
        for (const std::string& s : *context.global_scripts) {
            if (s == page_object)
                inject_page_object = context.config.with_global_page_object;
            else
                extra_global_scripts.push_back(s);
        }
    }
    auto fill = [&](std::string_view tmpl) {
        std::string s(tmpl);
        for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"@@KEY@@", key},
                                {"@@REQ@@", req_event},
                                {"@@RES@@", res_event},
                                {"@@HANDLER@@", kCallHandler},
                                {"@@REGISTRAR@@", kRegistrar}})
            s = replace_all(std::move(s), from, to);
        s = replace_all(std::move(s), "@@SMALL@@", std::to_string(kSmallJson));
        return replace_all(std::move(s), "@@LONG@@", std::to_string(kLongString));
    };
    main_world_script = fill(page_object);
    relay_script = fill(relay_script_template());
    return {};
}

void AppCore::attach_ipc(WindowCore& w) {
    if (!inject_page_object) return;
    WebKitUserContentManager* m = w.content.get();
    std::string call(kCallHandler), reg(kRegistrar);
    webkit_user_content_manager_register_script_message_handler_with_reply(m, call.c_str(), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(m, reg.c_str(), world.c_str());
    g_signal_connect(m, ("script-message-with-reply-received::" + call).c_str(), G_CALLBACK(on_call), &w);
    g_signal_connect(m, ("script-message-with-reply-received::" + reg).c_str(), G_CALLBACK(on_register), &w);
    add_script(m, relay_script, world.c_str());
    add_script(m, main_world_script, nullptr);
}

std::expected<std::vector<const ResolvedEntry*>, std::string> AppCore::admit(const WindowCore& w, const FrameOrigin& origin,
                                                                              const std::string& command) const {
    if (!origin.call) return std::unexpected(not_allowed_text(command));  // opaque or unreadable: never admitted
    return check_access(context.runtime_authority, command, w.label, w.label, *origin.call);
}

void AppCore::dispatch(std::shared_ptr<WindowCore> w, const FrameOrigin& origin, std::string command, Args args,
                       std::shared_ptr<ReplyState> reply) {
    reply->command = command;
    auto access = admit(*w, origin, command);
    if (!access) {
        reply->answer(false, access.error());
        return;
    }
    run_admitted(std::move(w), origin, std::move(command), std::move(args), std::move(*access), std::move(reply));
}

void AppCore::run_admitted(std::shared_ptr<WindowCore> w, const FrameOrigin& origin, std::string command, Args args,
                           std::vector<const ResolvedEntry*> access, std::shared_ptr<ReplyState> reply) {
    reply->command = command;
    Invocation inv{std::move(command), std::move(args), Window(w), handle(), Reply(reply), origin.text, origin.top,
                   std::move(access)};
    if (inv.command.starts_with("plugin:")) {
        if (!core_plugin(inv, origin)) reply->answer(false, "Command " + inv.command + std::string(kNotImplemented));
        return;
    }
    bool handled = false;
    try {
        handled = handler && handler(inv);
    } catch (const std::exception& e) {
        reply->answer(false, "Command " + reply->command + std::string(kHandlerThrew) + e.what());
        return;
    } catch (...) {
        reply->answer(false, "Command " + reply->command + std::string(kHandlerThrew) + "exception");
        return;
    }
    if (!handled) reply->answer(false, not_found_text(reply->command));
}

}  // namespace keel::detail
