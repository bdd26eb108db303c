// The token table: which live document a call's token names, and the origin it was minted for.
#include "ipc_internal.hpp"

namespace keel::detail {

FrameOrigin judge_origin(std::string text) {
    FrameOrigin o;
    o.text = std::move(text);
    if (o.text == kLocalOrigin)
        o.call = CallOrigin::local();
    else if (o.text != "null")
        if (auto parts = url_parts(o.text)) o.call = CallOrigin::remote(std::move(*parts));
    return o;
}

// The relay's messages: key, "1"/"0" (top frame or not), origin, "\n", token registers a
// document; key, "X", token lets it go.
gboolean on_register(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    std::shared_ptr<WindowCore> w = static_cast<WindowCore*>(data)->shared_from_this();
    std::shared_ptr<AppCore> app = w->app.lock();
    if (!app) return FALSE;
    auto state = reply_state(app, value, reply);
    MessageText in = jsc_value_is_string(value) ? message_text(value) : MessageText{};
    std::string_view msg = in.text;
    if (msg.size() < kKeyLength + 1 + kTokenLength || !constant_time_equal(msg.substr(0, kKeyLength), app->key)) {
        state->answer(false, std::string(kBadKey));
        return TRUE;
    }
    std::string_view rest = msg.substr(kKeyLength + 1);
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

}  // namespace keel::detail
