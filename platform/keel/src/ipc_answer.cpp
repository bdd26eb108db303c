// Answering: how one call's answer goes back to the page on each channel.
#include "ipc_internal.hpp"

namespace keel::detail {

void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string body, std::string_view type,
                           SoupMessageHeaders* headers) {
    gpointer heap = base::box(std::move(body));
    const std::string& kept = base::unbox<std::string>(heap);
    auto bytes = base::GBytesPtr::adopt(
        g_bytes_new_with_free_func(kept.data(), kept.size(), base::delete_box<std::string>, heap));
    auto stream = base::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = base::GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
    if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_ipc_request(WebKitURISchemeRequest* request, int status, std::string body, const std::string& origin) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Cache-Control", "no-store");
    if (!origin.empty()) soup_message_headers_append(h, "Access-Control-Allow-Origin", origin.c_str());
    finish_scheme_request(request, status, std::move(body), "application/json", h);
}

// A caller that proved the key is keel's page script, which tells the tagged text of the
// engine's error-message reply (cheaper than a value) from the engine's own failures.
void return_message_answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, std::string_view text,
                           bool tagged) {
    std::string wire;
    wire.reserve(text.size() + 1);
    if (tagged) {
        wire.push_back(ok ? kAnswerValue : kAnswerError);
        wire += text;
        webkit_script_message_reply_return_error_message(reply, wire.c_str());
        return;
    }
    wire.push_back(ok ? '0' : '1');
    wire += text;
    auto value = base::GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context, wire.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace keel::detail
