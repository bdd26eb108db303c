// The message channel: a small call's text, read in place, split into command and arguments.
#include "ipc_internal.hpp"

#include <cstring>

namespace keel::detail {

MessageText message_text(JSCValue* v) {
    MessageText m;
    m.bytes = base::GBytesPtr::adopt(jsc_value_to_string_as_bytes(v));
    if (!m.bytes) return m;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(m.bytes.get(), &size));
    if (data) m.text = std::string_view(data, size);
    return m;
}

std::shared_ptr<ReplyState> reply_state(const std::shared_ptr<AppCore>& app, JSCValue* value,
                                        WebKitScriptMessageReply* reply) {
    auto state = std::make_shared<ReplyState>();
    state->app = app;
    state->command = "?";
    state->message = decltype(state->message)::ref(reply);
    state->js_context = base::GObjectPtr<JSCContext>::ref(jsc_value_get_context(value));
    return state;
}

// A call: key + token + command + NUL + arguments (JSON text, which never holds a raw NUL, so
// the last NUL ends the command whatever it holds); key + token + "~" asks for the document's
// events. Only keel's page script knows the key, so only its messages get the tagged answer of
// the engine's cheaper error-message reply; the refusals before it keep the value reply.
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    std::shared_ptr<WindowCore> w = static_cast<WindowCore*>(data)->shared_from_this();
    std::shared_ptr<AppCore> app = w->app.lock();
    if (!app) return FALSE;
    auto state = reply_state(app, value, reply);
    if (!jsc_value_is_string(value)) {
        state->answer(false, std::string(kBadMessage));
        return TRUE;
    }
    const MessageText in = message_text(value);
    const std::string_view head = in.text;
    if (head.size() < kKeyLength + kTokenLength || !constant_time_equal(head.substr(0, kKeyLength), app->key)) {
        state->answer(false, std::string(kBadKey));
        return TRUE;
    }
    state->tagged = true;
    auto doc = w->documents.find(head.substr(kKeyLength, kTokenLength));
    if (doc == w->documents.end()) {
        state->answer(false, std::string(kUnknownFrame));
        return TRUE;
    }
    const std::string_view payload = head.substr(kKeyLength + kTokenLength);
    if (payload == "~") {
        if (auto old = std::exchange(doc->second.wait, state)) old->answer(true, "[]");
        app->flush_events(doc->second);
        return TRUE;
    }
    const std::size_t end = payload.rfind('\0');
    std::optional<Json> args =
        end == std::string_view::npos || end == 0 ? std::nullopt : parse_arguments(payload.substr(end + 1));
    if (!args) {
        state->answer(false, std::string(kBadPayload));
        return TRUE;
    }
    const FrameOrigin origin = doc->second.origin;  // the handler may end the document
    app->dispatch(std::move(w), origin, std::string(payload.substr(0, end)), Args(std::move(*args)), std::move(state));
    return TRUE;
}

}  // namespace keel::detail
