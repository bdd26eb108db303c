// The main window's web-view policy: WebRTC and media streams on, and the permission-request
// policy (location, camera and microphone for pages of the panel host only; everything else
// refused). Main thread only: keel runs the closures that call these there, and WebKit emits
// "permission-request" there.
#pragma once

#include <glib-object.h>

#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitPermissionRequest WebKitPermissionRequest;

namespace korva::shell {

// Turns on WebRTC, then media streams, in the view's settings (a view without settings is left
// as it is).
void enable_webrtc(WebKitWebView* view);

// Connects on_permission_request with its own heap copy of captured_host (absent: refuse all).
void bind_permission_handler(WebKitWebView* view, std::optional<std::string> captured_host);

// Answers every request at once, exactly once; always TRUE. captured_host is the box made by
// bind_permission_handler. The page judged is the document the view last committed, not the
// view's address, which during a load already names the next page.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer captured_host);

// Frees the box when GLib drops the connection.
void free_permission_host(gpointer captured_host, GClosure* closure);

// True when uri parses, has a host and that host is byte-equal to captured_host.
bool uri_has_host(const char* uri, const std::optional<std::string>& captured_host);

}  // namespace korva::shell
