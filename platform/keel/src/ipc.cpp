// keel's IPC wiring: the per-run names, the schemes, handlers and page scripts of a web view.
//
// How a page call reaches the command handler, and why a page cannot fool it:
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
// handler run on the main thread, told which document called (origin, top frame or not).
// Exactly one answer goes back: a tagged message reply, or a status with a JSON body (an
// engine-level failure would reach the page only as "Load failed").
//
// Where each piece lives: ipc_documents.cpp (the token table), ipc_message.cpp (the message
// channel), ipc_scheme.cpp (the scheme channel), ipc_decode.cpp (decoding), ipc_admit.cpp (the
// access decision and the handler), ipc_answer.cpp (answering), ipc_assets.cpp (keel://).
#include "ipc_internal.hpp"

namespace keel::detail {

namespace {
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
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

Status AppCore::setup_web_context() {
    world = "keel-" + random_hex(8);
    req_event = "keel-" + random_hex(12);
    res_event = "keel-" + random_hex(12);

    if (ephemeral) {
        data_manager = base::GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
    } else {
        std::string name = context.config.identifier.empty() ? std::string("keel-app") : context.config.identifier;
        base::GCharPtr data_dir(g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr));
        base::GCharPtr cache_dir(g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr));
        data_manager = base::GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
            "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    }
    web_context =
        base::GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    webkit_web_context_register_uri_scheme(web_context.get(), std::string(kAssetScheme).c_str(), on_asset_request,
                                           base::box(SchemeData{weak_from_this()}), base::delete_box<SchemeData>);
    webkit_web_context_register_uri_scheme(web_context.get(), std::string(kIpcScheme).c_str(), on_ipc_request,
                                           base::box(SchemeData{weak_from_this()}), base::delete_box<SchemeData>);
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

}  // namespace keel::detail
