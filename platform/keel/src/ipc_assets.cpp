// The application's own pages: keel:// answered from the embedded assets.
#include "ipc_internal.hpp"

namespace keel::detail {

namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    // A suffix longer than the text must stop here, or the subtraction below would wrap and the
    // pointer land outside the text.
    if (s.size() < suffix.size()) return false;
    return g_ascii_strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

std::string_view mime_of(std::string_view path) {
    // Each entry keeps its dot, so "/a.mjs" ends in "mjs", not ".js", and the order of entries
    // does not matter.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},      {".htm", "text/html"},    {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"},     {".json", "application/json"},
        {".svg", "image/svg+xml"},   {".png", "image/png"},    {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},     {".ico", "image/x-icon"}, {".wasm", "application/wasm"},
        {".woff2", "font/woff2"},    {".txt", "text/plain"},
    };
    for (auto [ext, type] : kTypes)
        if (ends_with_ci(path, ext)) return type;
    return "application/octet-stream";
}

}  // namespace

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    // Once the application is gone the lock yields null, and the request is still answered, with
    // the 404 below.
    auto app = base::unbox<SchemeData>(data).app.lock();
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path ? path : "/";
    // Null for a malformed escape or an escaped "/" or NUL is not an error here: the key then
    // stays undecoded. "/a%20b.html" becomes "/a b.html".
    base::GCharPtr decoded(g_uri_unescape_string(key.c_str(), nullptr));
    if (decoded) key = decoded.get();
    // Rewriting the key itself also lets mime_of see ".html"; "/" alone would give
    // application/octet-stream.
    if (key == "/") key = "/index.html";
    std::optional<Bytes> bytes = app ? app->context.assets.get(key) : std::nullopt;
    if (!bytes) return finish_scheme_request(request, 404, "not found", "text/plain", nullptr);
    finish_scheme_request(request, 200, std::string(bytes->begin(), bytes->end()), mime_of(key), nullptr);
}

}  // namespace keel::detail
