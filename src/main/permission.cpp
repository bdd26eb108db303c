// Web-view media settings and the permission policy.
#include "main/permission.hpp"

#include <keel/gobject_ptr.hpp>
#include <weburl/url.hpp>

#include <webkit2/webkit2.h>

namespace korva::shell {

namespace {
using CapturedHost = std::optional<std::string>;
}

void enable_webrtc(WebKitWebView* view) {
    if (!view) return;
    auto held = keel::GObjectPtr<WebKitWebView>::ref(view);
    auto settings = keel::GObjectPtr<WebKitSettings>::ref(webkit_web_view_get_settings(held.get()));
    if (!settings) return;
    webkit_settings_set_enable_webrtc(settings.get(), TRUE);
    webkit_settings_set_enable_media_stream(settings.get(), TRUE);
}

void bind_permission_handler(WebKitWebView* view, std::optional<std::string> captured_host) {
    if (!view) return;
    auto* box = new CapturedHost(std::move(captured_host));
    g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), box,
                          &free_permission_host, static_cast<GConnectFlags>(0));
}

bool uri_has_host(const char* uri, const std::optional<std::string>& captured_host) {
    if (!uri || !captured_host) return false;
    auto parsed = weburl::parse(uri);
    if (!parsed || !parsed->has_host()) return false;
    return parsed->hostname() == *captured_host;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer captured_host) {
    const auto* host = static_cast<const CapturedHost*>(captured_host);
    bool allow = false;
    if (host && uri_has_host(webkit_web_view_get_uri(view), *host)) {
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

void free_permission_host(gpointer captured_host, GClosure*) { delete static_cast<CapturedHost*>(captured_host); }

}  // namespace korva::shell
