// The setup hook for real: the main window it builds, the script it injects, the web-view
// policy it applies (WebRTC on; location and capture only for pages of the panel host), drops
// left to the page, and no sign-out watching while shared sign-in is off.
#include "korva/build_settings.hpp"
#include "main/setup.hpp"
#include "signin/shell_signin.hpp"
#include "temp_dir.hpp"
#include "web_page.hpp"

#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>

namespace {

using namespace shell_entry_test;
namespace settings = korva::settings;

const std::string kPanel(settings::kPanelUrl);
const std::string kHost(settings::kPanelHost);
const std::string kPage = "<!doctype html><html><body>page</body></html>";

// What the page learns when it asks for a position: "position", or the error code (1 is
// "permission denied"; anything else means the request was allowed and then failed).
const std::string kAskLocation = R"(
  return await new Promise(done => navigator.geolocation.getCurrentPosition(
      () => done('position'), e => done(e.code), { timeout: 4000 }));)";
const std::string kAskCapture = R"(
  try {
    const s = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
    s.getTracks().forEach(t => t.stop());
    return 'granted';
  } catch (e) { return e.name; })";
const std::string kAskClipboard = R"(
  try { await navigator.clipboard.readText(); return 'read'; } catch (e) { return e.name; })";
const std::string kAskNotifications = "return await Notification.requestPermission();";

void quiet_signin_and_locale() {
    ::setenv("KORVA_SHARED_SIGNIN", "0", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "fa_IR.UTF-8", 1);
}

// The application with the setup hook on start_address, titled "t", and a handler that takes nothing.
keel::Application start_setup(const std::string& start_address) {
    return start_app(korva::shell::make_setup_hook("t", std::make_shared<const std::string>(start_address)),
                     [](keel::Invocation&) { return false; });
}

// Mock cameras and microphones so that a capture request reaches the permission policy.
void use_mock_capture(keel::Window& window) {
    ASSERT_TRUE(window.with_webview([](WebKitWebView* view) {
        webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    }));
}

struct MediaSettings {
    bool webrtc = false;
    bool media_stream = false;
};
MediaSettings media_settings(keel::Window& window) {
    MediaSettings out;
    (void)window.with_webview([&](WebKitWebView* view) {
        WebKitSettings* s = webkit_web_view_get_settings(view);
        out.webrtc = webkit_settings_get_enable_webrtc(s);
        out.media_stream = webkit_settings_get_enable_media_stream(s);
    });
    return out;
}

// Every permission request any web view raises, by type name (an emission hook sees them all,
// whoever answers them).
std::vector<std::string> g_requests;
gboolean record_request(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
    if (n >= 2) g_requests.push_back(G_OBJECT_TYPE_NAME(g_value_get_object(&params[1])));
    return TRUE;
}
void hook_requests() {
    g_requests.clear();
    static bool hooked = false;
    if (std::exchange(hooked, true)) return;
    guint id = g_signal_lookup("permission-request", WEBKIT_TYPE_WEB_VIEW);
    g_signal_add_emission_hook(id, 0, record_request, nullptr, nullptr);
}

TEST(SetupHook, OpensTheMaximisedMainWindowAndGrantsOnlyThePanelHost) {
    quiet_signin_and_locale();
    testing::internal::CaptureStderr();
    auto app = start_app(korva::shell::make_setup_hook("Window Title", std::make_shared<const std::string>(kPanel)),
                         [](keel::Invocation&) { return false; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[korva-signin] start: off\n"), std::string::npos) << log;

    auto windows = app.handle().windows();
    ASSERT_EQ(windows.size(), 1u);
    keel::Window window = windows.front();
    EXPECT_EQ(window.label(), "main");
    EXPECT_EQ(window.title(), "Window Title");
    EXPECT_TRUE(app.pump_until([&] { return window.is_maximized().value_or(false); }, 10s));
    EXPECT_EQ(window.is_visible(), true);
    EXPECT_EQ(window.url().value_or(""), kPanel);  // the window's first address

    auto media = media_settings(window);
    EXPECT_TRUE(media.webrtc);
    EXPECT_TRUE(media.media_stream);

    // The panel page, given the panel's origin without the network.
    ViewWatch watch(app, window);
    ASSERT_TRUE(watch.load_html(kPage, kPanel));
    auto globals = run_js(app, window,
                          "return [window.__KV_PANEL_URL, window.__KV_BOOT_LANG, window.__KORVA_DESKTOP__,"
                          " typeof window.__kvScopeTarget];");
    ASSERT_TRUE(globals) << globals.error();
    EXPECT_EQ(*globals, keel::Json::array({kPanel, "fa", true, "function"}));

    use_mock_capture(window);
    hook_requests();
    EXPECT_NE(run_js(app, window, kAskLocation).value_or(1), keel::Json(1));
    EXPECT_EQ(run_js(app, window, kAskCapture).value_or(""), "granted");
    // Every other kind is refused on the panel host too: a clipboard read is asked and refused.
    EXPECT_EQ(run_js(app, window, kAskClipboard).value_or(""), "NotAllowedError");
    EXPECT_EQ(g_requests,
              (std::vector<std::string>{"WebKitGeolocationPermissionRequest", "WebKitUserMediaPermissionRequest",
                                        "WebKitClipboardPermissionRequest"}));
    // (WebKit answers this one itself without raising a request; it must not come out granted.)
    EXPECT_EQ(run_js(app, window, kAskNotifications).value_or(""), "denied");

    // Only the host counts: another port of the panel host is still granted.
    ASSERT_TRUE(watch.load_html(kPage, "https://" + kHost + ":8443/elsewhere"));
    EXPECT_EQ(run_js(app, window, kAskCapture).value_or(""), "granted");

    // After navigating to another host, the same requests are refused.
    for (const std::string& other : {std::string("https://elsewhere.example/app/tile-toggle"),
                                     "https://" + kHost + "./app/tile-toggle", std::string("https://127.0.0.1/")}) {
        ASSERT_TRUE(watch.load_html(kPage, other));
        EXPECT_EQ(run_js(app, window, kAskLocation).value_or(0), keel::Json(1)) << other;
        EXPECT_EQ(run_js(app, window, kAskCapture).value_or(""), "NotAllowedError") << other;
    }
    app.shutdown();
}

TEST(SetupHook, MainWindowRestoresTo1280x800AndKeepsItsMinimum) {
    quiet_signin_and_locale();
    auto app = start_setup(kPanel);
    keel::Window window = app.handle().get_window("main").value();
    ASSERT_TRUE(app.pump_until([&] { return window.is_maximized().value_or(false); }, 10s));
    ASSERT_TRUE(window.unmaximize());
    ASSERT_TRUE(app.pump_until([&] { return !window.is_maximized().value_or(true); }, 10s));
    EXPECT_TRUE(app.pump_until(
        [&] {
            return window.inner_size().value_or(keel::Size{}) == keel::Size{1280, 800};
        },
        5s))
        << window.inner_size().value_or(keel::Size{}).width;
    ASSERT_TRUE(window.set_size({200, 150}));
    app.pump_for(500ms);
    auto size = window.inner_size().value_or(keel::Size{});
    EXPECT_GE(size.width, 480);
    EXPECT_GE(size.height, 360);
    app.shutdown();
}

TEST(SetupHook, NonWebStartAddressOpensThePlaceholderWithoutAPolicy) {
    quiet_signin_and_locale();
    auto app = start_setup("tile-toggle");
    keel::Window window = app.handle().get_window("main").value();
    EXPECT_TRUE(window.url().value_or("").ends_with("/index.html")) << window.url().value_or("");
    EXPECT_TRUE(media_settings(window).webrtc);

    // Even a page of the panel host gets WebKit's default refusal: no policy is connected.
    ViewWatch watch(app, window);
    ASSERT_TRUE(watch.load_html(kPage, kPanel));
    use_mock_capture(window);
    EXPECT_EQ(run_js(app, window, kAskCapture).value_or(""), "NotAllowedError");
    EXPECT_EQ(run_js(app, window, kAskLocation).value_or(0), keel::Json(1));
    auto lang = run_js(app, window, "return [window.__KV_PANEL_URL, window.__KV_BOOT_LANG];");
    EXPECT_EQ(lang.value_or(nullptr), keel::Json::array({"tile-toggle", "fa"}));
    app.shutdown();
}

// With shared sign-in off, a sign-out stamp newer than any seen does nothing: no watcher tick
// and no gain of focus acts on it.
TEST(SetupHook, SharedSigninOffWatchesNoStampNeitherByTickNorOnFocus) {
    quiet_signin_and_locale();
    korva::test::TempDir signin_dir("setup-signin-off");
    const std::string folder = signin_dir.path().string();
    ::setenv("KORVA_SIGNIN_DIR", folder.c_str(), 1);
    { std::ofstream(folder + "/signed-out-at") << "4102444800000\n"; }
    const std::string elsewhere = "[korva-signin] signed out elsewhere";

    testing::internal::CaptureStderr();
    auto app = start_setup(kPanel);
    keel::Window main = app.handle().get_window("main").value();
    app.pump_for(3500ms);  // two ticks of a watcher thread
    const std::string during_ticks = testing::internal::GetCapturedStderr();
    EXPECT_EQ(during_ticks.find(elsewhere), std::string::npos) << during_ticks;

    // Focus goes to another window and back; asked again while waiting, as windows of other
    // test processes may take it meanwhile.
    auto other = app.handle().window_builder("other", keel::WebviewUrl::from_html(kPage, kPanel)).build();
    ASSERT_TRUE(other) << other.error();
    const auto take_focus = [&](keel::Window& w) {
        return app.pump_until(
            [&] {
                if (w.is_focused() != true) (void)w.focus();
                return w.is_focused() == true;
            },
            5s);
    };
    testing::internal::CaptureStderr();
    EXPECT_TRUE(take_focus(*other));
    EXPECT_TRUE(take_focus(main));
    app.pump_for(500ms);
    const std::string on_focus = testing::internal::GetCapturedStderr();
    EXPECT_EQ(on_focus.find(elsewhere), std::string::npos) << on_focus;
    EXPECT_EQ(korva::signin_shell::last_seen_signed_out_at().load(), 0);
    app.shutdown();
    std::filesystem::remove_all(folder);
    ::unsetenv("KORVA_SIGNIN_DIR");
}

// The drag source of a small window of this process: it offers one address.
void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
}

// Data dragged by the pointer from another window onto the main window's page reaches the
// page's own drop event, and the framework raises no drop event of its own.
TEST(SetupHook, MainWindowLeavesDropsToThePage) {
    quiet_signin_and_locale();
    auto app = start_setup(kPanel);
    keel::Window main = app.handle().get_window("main").value();
    ASSERT_TRUE(app.pump_until([&] { return main.is_maximized().value_or(false); }, 10s));
    int framework_drops = 0;
    ASSERT_TRUE(main.on_window_event([&](const keel::WindowEvent& e) {
        if (e.kind == keel::WindowEventKind::DragDrop) ++framework_drops;
    }));
    ViewWatch watch(app, main);
    ASSERT_TRUE(
        watch.load_html("<!doctype html><html><body style='margin:0;height:100vh'>drop here<script>"
                        "window.__drops = [];"
                        "document.addEventListener('dragover', e => e.preventDefault());"
                        "document.addEventListener('drop', e => { e.preventDefault();"
                        " window.__drops.push(e.dataTransfer.getData('text/uri-list').trim()); });"
                        "</script></body></html>",
                        kPanel));

    // (WebKit keeps file addresses from an https page's drop data, so the drag carries a web one.)
    std::string uri = "https://elsewhere.example/dragged";

    // Both windows above any other test's windows on the display.
    (void)main.with_webview([](WebKitWebView* view) {
        gtk_window_set_keep_above(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), TRUE);
    });
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(source), 160, 160);
    gtk_window_set_keep_above(GTK_WINDOW(source), TRUE);
    // It takes no focus from windows of tests that hold the display.
    gtk_window_set_accept_focus(GTK_WINDOW(source), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(source), FALSE);
    gtk_window_move(GTK_WINDOW(source), 40, 40);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_uri), uri.data());
    gtk_widget_show_all(source);
    ASSERT_TRUE(app.pump_until([&] { return gtk_widget_is_visible(box) && gtk_widget_get_mapped(box); }, 5s));
    app.pump_for(500ms);

    int sx = 0, sy = 0, vx = 0, vy = 0, vw = 0, vh = 0;
    gdk_window_get_origin(gtk_widget_get_window(box), &sx, &sy);
    sx += 80;
    sy += 80;
    (void)main.with_webview([&](WebKitWebView* view) {
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &vx, &vy);
        vw = gtk_widget_get_allocated_width(GTK_WIDGET(view));
        vh = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    });
    const int tx = vx + vw / 2, ty = vy + vh / 2;
    const auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
    const std::string pointer = "/usr/bin/xdotool mousemove " + at(sx, sy) + " sleep 0.3 mousedown 1 sleep 0.2" +
                                " mousemove " + at(sx + 20, sy + 20) + " sleep 0.3 mousemove " + at(tx, ty) +
                                " sleep 0.5 mousemove " + at(tx + 10, ty + 10) + " sleep 0.5 mouseup 1";
    auto moved = std::async(std::launch::async, [&] { return std::system(pointer.c_str()); });
    EXPECT_TRUE(app.pump_until([&] { return moved.wait_for(0s) == std::future_status::ready; }, 20s));

    std::expected<keel::Json, std::string> drops;
    app.pump_until(
        [&] {
            drops = run_js(app, main, "return window.__drops;");
            return drops && !drops->empty();
        },
        5s);
    EXPECT_EQ(drops.value_or(nullptr), keel::Json::array({uri}));
    EXPECT_EQ(framework_drops, 0);

    gtk_widget_destroy(source);
    app.shutdown();
}

TEST(SetupHook, AWindowThatCannotBeBuiltIsTheHooksError) {
    quiet_signin_and_locale();
    std::optional<keel::Status> result;
    auto app = start_app(
        [&](keel::App& handle) {
            // The label is taken, so the main window cannot be built.
            auto taken = handle.window_builder("main", keel::WebviewUrl::from_html(kPage, kPanel)).build();
            if (!taken) return keel::Status(std::unexpected(taken.error()));
            result = korva::shell::setup_app(handle, "t", kPanel);
            return keel::Status{};
        },
        [](keel::Invocation&) { return false; });
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_NE(result->error().find("main"), std::string::npos) << result->error();
    EXPECT_EQ(app.handle().windows().size(), 1u);
    app.shutdown();
}

}  // namespace
