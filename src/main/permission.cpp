// Web-view media settings and the permission policy.
#include "main/permission.hpp"

#include <base/callback_box.hpp>
#include <base/glib_ptr.hpp>
#include <weburl/url.hpp>

#include <webkit2/webkit2.h>

namespace korva::shell {

namespace {
// The captured host and the address of the document the view last committed: a request is
// judged by the page that runs, never by an address still loading.
struct PermissionBox {
    std::optional<std::string> host;
    std::string committed;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer box) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    base::unbox<PermissionBox>(box).committed = uri ? uri : "";
}
}  // namespace

void enable_webrtc(WebKitWebView* view) {
    if (!view) return;
    auto held = base::GObjectPtr<WebKitWebView>::ref(view);
    auto settings = base::GObjectPtr<WebKitSettings>::ref(webkit_web_view_get_settings(held.get()));
    if (!settings) return;
    webkit_settings_set_enable_webrtc(settings.get(), TRUE);
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
}

void bind_permission_handler(WebKitWebView* view, std::optional<std::string> captured_host) {
    if (!view) return;
    PermissionBox first{std::move(captured_host), {}};
    if (!webkit_web_view_is_loading(view))
        if (const char* uri = webkit_web_view_get_uri(view)) first.committed = uri;
    const gpointer box = base::box(std::move(first));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), box);
    g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), box, &free_permission_host,
                          static_cast<GConnectFlags>(0));
}

bool uri_has_host(const char* uri, const std::optional<std::string>& captured_host) {
    if (!uri || !captured_host) return false;
    auto parsed = weburl::parse(uri);
    if (!parsed || !parsed->has_host()) return false;
    return parsed->hostname() == *captured_host;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer captured_host) {
    bool allow = false;
    if (captured_host && uri_has_host(base::unbox<PermissionBox>(captured_host).committed.c_str(),
                                      base::unbox<PermissionBox>(captured_host).host)) {
        GType type = G_TYPE_FROM_INSTANCE(request);
        allow = g_type_is_a(type, WEBKIT_TYPE_GEOLOCATION_PERMISSION_REQUEST) ||
                g_type_is_a(type, WEBKIT_TYPE_USER_MEDIA_PERMISSION_REQUEST);
    }
    if (allow) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

void free_permission_host(gpointer captured_host, GClosure*) { base::delete_box<PermissionBox>(captured_host); }

}  // namespace korva::shell
