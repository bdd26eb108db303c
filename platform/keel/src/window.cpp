// Windows: one GtkWindow with one WebKitWebView each, the label registry, window operations and
// window events. Everything that touches GTK runs on the main thread (see window.hpp).
#include "internal.hpp"

#include <weburl/url.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace keel {

namespace {
constexpr std::string_view kLabelTaken = "a window with the label ";
constexpr std::string_view kLabelTakenEnd = " already exists";
constexpr std::string_view kEmptyLabel = "a window label must not be empty";
constexpr std::string_view kBadSize = "invalid window size";
constexpr std::string_view kNoWindow = "no window";
// Key under which each web view carries a weak handle to its WindowCore.
constexpr const char* kWindowKey = "keel-window";
// Three reloads are allowed within the sixty seconds below; a further failure in that time ends on
// kEndedPage.
constexpr std::size_t kMaxRecoveries = 3;
constexpr std::chrono::seconds kRecoveryWindow{60};
constexpr std::string_view kEndedPage =
    "<!doctype html><html><body><p>This page stopped working. Restart the application to try again.</p></body></html>";

using detail::WindowCore;

WindowEvent event_of(WindowEventKind kind) {
    WindowEvent e;
    e.kind = kind;
    return e;
}

// The signals carry a plain pointer that owns nothing, so on_destroy has to disconnect the
// handlers by this same pointer before the core can go.
WindowCore* core_of(gpointer data) { return static_cast<WindowCore*>(data); }

void fire_simple(WindowCore* c, WindowEventKind kind) {
    WindowEvent e = event_of(kind);
    c->fire(e);
}

// The event is a notice, not a question: fire gives no result back, and after FALSE GTK's default
// handling destroys the window, which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    fire_simple(core_of(data), WindowEventKind::CloseRequested);
    return FALSE;  // go on closing
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent e = event_of(WindowEventKind::Focused);
    e.focused = true;
    core_of(data)->fire(e);
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent e = event_of(WindowEventKind::Focused);
    e.focused = false;
    core_of(data)->fire(e);
    return FALSE;
}

// GTK sends this event for moves and for resizes alike, and may repeat it unchanged. Comparing
// with the last values splits it up: going from 10,10 to 30,10 at the same size fires Moved alone.
gboolean on_configure(GtkWidget* w, GdkEventConfigure* ev, gpointer data) {
    auto* c = core_of(data);
    Position pos{ev->x, ev->y};
    int width = 0, height = 0;
    // Asked from the window instead of read from the event, so that inner_size() and the Resized
    // event give the same measure.
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    Size size{double(width), double(height)};
    if (pos != c->last_position) {
        // Stored before firing, so that a handler which sets off another configure event does not
        // get the same move again.
        c->last_position = pos;
        WindowEvent e = event_of(WindowEventKind::Moved);
        e.position = pos;
        c->fire(e);
    }
    if (size != c->last_size) {
        c->last_size = size;
        WindowEvent e = event_of(WindowEventKind::Resized);
        e.size = size;
        c->fire(e);
    }
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    // GTK 3 has no getter for this state, so it is remembered here for Window::is_fullscreen. It
    // follows what the window system reports, not what set_fullscreen asked for.
    core_of(data)->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void on_scale(GObject* o, GParamSpec*, gpointer data) {
    WindowEvent e = event_of(WindowEventKind::ScaleFactorChanged);
    e.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(o));
    core_of(data)->fire(e);
}

// The earlier load steps are too soon to clear anything: until the commit the old page is still
// running, and it stays if the load is given up.
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    // A new document in the top frame: every document of the old page is gone with it, its
    // tokens, listeners and undelivered events too. The new document registers after this.
    if (ev == WEBKIT_LOAD_COMMITTED) core_of(data)->documents.clear();
}

// The words complete the log line, as in "window main crashed; reloading the page".
std::string_view end_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "ran out of memory";
        default:
            return "was ended";
    }
}

// The page's content process is gone and the view shows nothing: reload the window's page, a few
// times within a while, so that a page that kills it at once cannot loop for ever.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* c = core_of(data);
    // Done at once, not at the next commit: the process that would have taken the queued events no
    // longer exists.
    c->documents.clear();
    // A steady clock, so that setting the system time neither uses up nor extends the allowance.
    const auto now = std::chrono::steady_clock::now();
    // A sliding window: failures at 0, 20 and 40 seconds are reloaded and a fourth at 55 gets the
    // error page, while a fourth at 61 is reloaded, since the first no longer counts.
    std::erase_if(c->recoveries, [&](auto t) { return now - t > kRecoveryWindow; });
    if (c->recoveries.size() >= kMaxRecoveries) {
        std::fprintf(stderr,
                     "keel: the web content process of window %s %s again; leaving the window on an error page\n",
                     c->label.c_str(), std::string(end_reason(reason)).c_str());
        std::fflush(stderr);
        webkit_web_view_load_html(view, std::string(kEndedPage).c_str(), "about:blank");
        return;
    }
    c->recoveries.push_back(now);
    std::fprintf(stderr, "keel: the web content process of window %s %s; reloading the page\n", c->label.c_str(),
                 std::string(end_reason(reason)).c_str());
    std::fflush(stderr);
    // Goes back to the recovery page fixed by build_window, not to wherever the page had navigated
    // since.
    if (c->recovery_html)
        webkit_web_view_load_html(view, c->recovery_html->c_str(), c->recovery_address.c_str());
    else
        webkit_web_view_load_uri(view, c->recovery_address.c_str());
}

// keel's drag-and-drop handler: file drops become window events instead of reaching the page.
gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    // FALSE leaves the drop to the web view's own handling.
    if (!core_of(data)->drag_drop) return FALSE;
    GdkAtom target = gdk_atom_intern_static_string("text/uri-list");
    // This only asks for the data; it arrives later in on_drag_data, which finishes the drag.
    gtk_drag_get_data(w, ctx, target, time);
    // The web view's own handler runs after this one, so stopping the signal here keeps the drop
    // from it.
    g_signal_stop_emission_by_name(w, "drag-drop");
    return TRUE;
}

void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                  gpointer data) {
    auto* c = core_of(data);
    if (!c->drag_drop) return;
    WindowEvent e = event_of(WindowEventKind::DragDrop);
    if (base::GStrvPtr uris{gtk_selection_data_get_uris(sel)}) {
        for (gchar** u = uris.get(); *u; ++u) {
            // Decodes the URI to a local path, so "a%20b.txt" becomes "a b.txt". URIs that are not
            // local files give null and are skipped; if none is left, the event fires with an
            // empty list.
            base::GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
            if (path) e.paths.emplace_back(path.get());
        }
    }
    // Finished before the handlers run, so the source of the drag does not wait for them. The
    // FALSE tells it not to delete what was dragged.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    g_signal_stop_emission_by_name(w, "drag-data-received");
    c->fire(e);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* raw = core_of(data);
    // Holds the core to the end of this function, since the app's registry may give up its handle
    // further down.
    std::shared_ptr<WindowCore> keep = raw->shared_from_this();
    // The exchange lets the teardown run once, even if the signal comes again.
    if (!keep->alive.exchange(false)) return;
    // The handlers hear of the end before they are dropped, but alive is false by then: an event
    // emitted from here no longer reaches this window's documents.
    fire_simple(keep.get(), WindowEventKind::Destroyed);
    // Frees what the handlers captured. A handler that holds a Window on this same window would
    // otherwise keep the core alive through itself.
    keep->handlers.clear();
    keep->documents.clear();
    // Has to come before view is set to null below, as the pointer is needed to find the
    // connections.
    if (keep->view) g_signal_handlers_disconnect_by_data(keep->view, raw);
    g_signal_handlers_disconnect_by_data(keep->window, raw);
    if (keep->content) g_signal_handlers_disconnect_by_data(keep->content.get(), raw);
    keep->view = nullptr;
    if (auto a = keep->app.lock()) a->window_destroyed(keep->label);
}

base::GObjectPtr<GdkPixbuf> pixbuf_of(const Icon& icon) {
    // Four bytes a pixel without row padding: a 32 by 32 icon must have exactly 4096 bytes, in
    // rows of 128. Any other length, or a zero side, gives an empty pointer and the window keeps
    // its default icon.
    std::size_t need = std::size_t(icon.width) * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != need) return {};
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the Icon living on.
    auto bytes = base::GBytesPtr::adopt(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
    return base::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width * 4)));
}

// NaN, infinities and anything below 1 fail. The upper limit also keeps the later rounding to int
// well within range.
bool valid_size(Size s) {
    return std::isfinite(s.width) && std::isfinite(s.height) && s.width >= 1 && s.height >= 1 && s.width <= 100000 &&
           s.height <= 100000;
}

void apply_min_size(GtkWindow* w, std::optional<Size> min) {
    GdkGeometry g{};
    if (min) {
        g.min_width = int(std::lround(min->width));
        g.min_height = int(std::lround(min->height));
        gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    } else {
        // Without a hint flag GTK ignores the zeroed fields, so a minimum set earlier is lifted.
        gtk_window_set_geometry_hints(w, nullptr, &g, GdkWindowHints(0));
    }
}

std::expected<std::string, std::string> checked_url(const std::string& text) {
    auto u = weburl::parse(text);
    // The address itself may carry a ticket: the error names only what failed.
    if (!u) return std::unexpected("invalid URL: " + std::string(u.error().text()));
    // The parser's own spelling of the address is returned, not the caller's text, so what gets
    // loaded is what was parsed.
    return std::string(u->href());
}

}  // namespace

// ---- WindowCore / AppCore ------------------------------------------------------------------

detail::WindowCore::~WindowCore() {
    // On the main thread the members' own destructors can release the GTK objects. Elsewhere the
    // references move into a job, which may run after this object is gone and so must not use it.
    if (detail::is_main_thread()) return;
    // A task may hold the last handle: let the widget and its content manager go on the main thread.
    on_main_thread_later([w = std::move(window_ref), c = std::move(content)]() mutable {
        // Reset inside the job, so that the last release happens on the main thread whichever
        // thread destroys the lambda.
        w.reset();
        c.reset();
    });
}

void detail::WindowCore::fire(const WindowEvent& e) {
    // Handlers may register further handlers; those see the next event.
    std::size_t n = handlers.size();
    for (std::size_t i = 0; i < n && i < handlers.size(); ++i) {
        // One throwing handler does not keep the next from running, and no exception may travel up
        // through the GTK signal code that called fire.
        try {
            handlers[i](e);
        } catch (...) {
            std::fprintf(stderr, "keel: a window event handler of %s threw\n", label.c_str());
        }
    }
}

namespace {
// The address a web view loads for a window address.
std::expected<std::string, std::string> resolve_address(const WebviewUrl& url) {
    switch (url.kind) {
        case WebviewUrl::Kind::External:
            return checked_url(url.url);
        case WebviewUrl::Kind::App: {
            // "index.html", "/index.html" and "//index.html" all give the same address under the
            // local origin; an empty path gives its root.
            std::string_view p = url.url;
            while (p.starts_with('/')) p.remove_prefix(1);
            return std::string(detail::kLocalOrigin) + "/" + std::string(p);
        }
        case WebviewUrl::Kind::Html:
            // For HTML given as text only the base address is resolved here; the text itself is
            // passed on when the page is loaded.
            return checked_url(url.base_url);
    }
    // Reached only when the kind matches none of the cases.
    return std::unexpected(std::string("unknown address kind"));
}
}  // namespace

// Has to run on the main thread, where WindowBuilder::build brings it. Everything that can be
// refused is checked before the first GTK object is made, so an error leaves nothing to undo.
std::expected<Window, std::string> detail::AppCore::build_window(WindowOptions o) {
    if (o.label.empty()) return std::unexpected(std::string(kEmptyLabel));
    {
        // The registry is also read from other threads, by emit_text for one, hence the lock even
        // here.
        std::lock_guard lock(mutex);
        if (windows.contains(o.label))
            return std::unexpected(std::string(kLabelTaken) + o.label + std::string(kLabelTakenEnd));
    }
    if (!valid_size(o.inner_size) || (o.min_inner_size && !valid_size(*o.min_inner_size)))
        return std::unexpected(std::string(kBadSize));

    auto first = resolve_address(o.url);
    if (!first) return std::unexpected(first.error());
    // Without a recovery address of its own the window recovers to its first page. It is resolved
    // now, so that a bad one fails the build instead of turning up after a crash.
    if (!o.recovery_url) o.recovery_url = o.url;
    auto recovery = resolve_address(*o.recovery_url);
    if (!recovery) return std::unexpected(recovery.error());

    auto core = std::make_shared<WindowCore>();
    // Weak, because the app's registry holds the window strongly; two strong handles would keep
    // each other alive.
    core->app = weak_from_this();
    core->label = o.label;
    core->drag_drop = o.drag_drop;
    core->recovery_address = *recovery;
    // The options end with this call, so the text is kept in the core for a later reload.
    if (o.recovery_url->kind == WebviewUrl::Kind::Html) core->recovery_html = o.recovery_url->html;
    core->content = base::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WindowCore* raw = core.get();

    // Page scripts, in this order: keel's page object and relay, the context's other global
    // scripts, then the window's own initialisation scripts (main frame only).
    attach_ipc(*core);
    // The scripts go in before the page's own ones run. The two null lists mean no restriction by
    // address.
    auto add = [&](const std::string& src, WebKitUserContentInjectedFrames frames) {
        auto us = detail::UserScriptPtr::adopt(
            webkit_user_script_new(src.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(core->content.get(), us.get());
    };
    for (const std::string& s : extra_global_scripts) add(s, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    for (const std::string& s : o.initialization_scripts) add(s, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    core->window = win;
    // GTK holds its own reference to a toplevel until it is destroyed. This second one keeps the
    // widget's memory valid for as long as a handle holds the core.
    core->window_ref = base::GObjectPtr<GtkWidget>::ref(win);
    // Context and content manager can be set only while the view is being constructed, hence
    // g_object_new with properties.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                              "user-content-manager", core->content.get(), nullptr));
    core->view = view;
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    // A weak handle, since a strong one would close a circle from the core over window and view
    // back to the core. The box is deleted together with the view's data.
    g_object_set_data_full(G_OBJECT(view), kWindowKey, base::box(std::weak_ptr<WindowCore>(core)),
                           base::delete_box<std::weak_ptr<WindowCore>>);

    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), int(std::lround(o.inner_size.width)),
                                int(std::lround(o.inner_size.height)));
    apply_min_size(GTK_WINDOW(win), o.min_inner_size);
    gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focused);
    // The window's own icon wins over the context's. An icon that pixbuf_of refuses is left out
    // without failing the build.
    const std::optional<Icon>& icon = o.icon ? o.icon : context.default_window_icon;
    if (icon)
        if (auto pb = pixbuf_of(*icon)) gtk_window_set_icon(GTK_WINDOW(win), pb.get());

    // Connected before the window is shown or a page loaded, so that the first events are not
    // missed.
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_state), raw);
    g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale), raw);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
    // A page restored from the back-forward cache would come back without its documents' tokens.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
    if (o.drag_drop) {
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), raw);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), raw);
    }

    // Set before the window enters the registry: from then on other threads can find it, and
    // delivery skips windows that are not alive.
    core->alive.store(true);
    {
        std::lock_guard lock(mutex);
        windows.emplace(core->label, core);
    }

    // Asked before showing, so that the window opens maximized rather than growing after it
    // appears.
    if (o.maximized) gtk_window_maximize(GTK_WINDOW(win));
    // The view is shown even in a hidden window, because Window::show later shows only the
    // toplevel and would otherwise bring up an empty frame.
    gtk_widget_show(GTK_WIDGET(view));
    if (o.visible) {
        gtk_widget_show(win);
        if (o.focused) {
            gtk_window_present(GTK_WINDOW(win));
            gtk_widget_grab_focus(GTK_WIDGET(view));
        }
    }

    // Loading comes last, when scripts, signals and registry entry are in place for the first
    // document.
    if (o.url.kind == WebviewUrl::Kind::Html)
        webkit_web_view_load_html(view, o.url.html.c_str(), first->c_str());
    else
        webkit_web_view_load_uri(view, first->c_str());
    return Window(core);
}

// ---- Window --------------------------------------------------------------------------------

namespace {
// label() returns a reference, so an empty handle needs a string that outlives the call.
const std::string kEmptyLabelText;
}

const std::string& Window::label() const noexcept { return core_ ? core_->label : kEmptyLabelText; }
// A snapshot: off the main thread the window may close right after the answer.
bool Window::is_alive() const { return core_ && core_->alive.load(); }
// The result is an empty App both for an empty handle and when the application is already gone.
App Window::app() const {
    if (!core_) return App();
    return App(core_->app.lock());
}

// An empty handle returns an error; otherwise the block becomes a lambda for core_->op with the
// window as w. A return inside the block therefore ends the lambda, not the method. The block
// arrives as __VA_ARGS__ because its commas would split it into several macro arguments.
#define KEEL_OP(R, ...)                                         \
    if (!core_) return std::unexpected(std::string(kNoWindow)); \
    return core_->op<R>([&](WindowCore & w) -> std::expected<R, std::string> __VA_ARGS__);

// Maximizing, fullscreen and focus are requests to the window system, so the matching getters may
// still give the old state right after. close() acts like the user's close button: it goes through
// on_delete, and CloseRequested fires first.
Status Window::show(){KEEL_OP(void, {
    gtk_widget_show(w.window);
    return {};
})} Status Window::hide(){KEEL_OP(void, {
    gtk_widget_hide(w.window);
    return {};
})} Status Window::focus(){KEEL_OP(void, {
    gtk_window_present(GTK_WINDOW(w.window));
    if (w.view) gtk_widget_grab_focus(GTK_WIDGET(w.view));
    return {};
})} Status Window::close(){KEEL_OP(void, {
    gtk_window_close(GTK_WINDOW(w.window));
    return {};
})} Status Window::set_decorations(bool on){KEEL_OP(void, {
    gtk_window_set_decorated(GTK_WINDOW(w.window), on);
    return {};
})} Status Window::maximize(){KEEL_OP(void, {
    gtk_window_maximize(GTK_WINDOW(w.window));
    return {};
})} Status Window::unmaximize(){KEEL_OP(void, {
    gtk_window_unmaximize(GTK_WINDOW(w.window));
    return {};
})} Status Window::set_fullscreen(bool on){KEEL_OP(void, {
    if (on)
        gtk_window_fullscreen(GTK_WINDOW(w.window));
    else
        gtk_window_unfullscreen(GTK_WINDOW(w.window));
    return {};
})} Status Window::set_size(Size s) {
    // Checked on the calling thread, before the main thread is involved.
    if (!valid_size(s)) return std::unexpected(std::string(kBadSize));
    KEEL_OP(void, {
        gtk_window_resize(GTK_WINDOW(w.window), int(std::lround(s.width)), int(std::lround(s.height)));
        return {};
    })
}
// An empty optional lifts the minimum; only a given size is checked.
Status Window::set_min_size(std::optional<Size> s) {
    if (s && !valid_size(*s)) return std::unexpected(std::string(kBadSize));
    KEEL_OP(void, {
        apply_min_size(GTK_WINDOW(w.window), s);
        return {};
    })
}
// Centres in the work area, which leaves out panels. An area at y 30 with height 1050 and a window
// of height 600 give y = 30 + 225 = 255. A window that has not been realized has no GdkWindow yet
// and uses the primary monitor, or the first one if none is primary.
Status Window::center(){KEEL_OP(void, {
    GtkWindow* win = GTK_WINDOW(w.window);
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gw = gtk_widget_get_window(w.window);
    GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
    if (!mon) mon = gdk_display_get_monitor(display, 0);
    if (!mon) return std::unexpected(std::string("no monitor to centre on"));
    GdkRectangle area;
    gdk_monitor_get_workarea(mon, &area);
    gtk_window_move(win, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
})} Status Window::set_title(std::string t){KEEL_OP(void, {
    gtk_window_set_title(GTK_WINDOW(w.window), t.c_str());
    return {};
})} std::expected<bool, std::string> Window::is_maximized(){KEEL_OP(bool, {
    return bool(gtk_window_is_maximized(GTK_WINDOW(w.window)));
})} std::expected<bool, std::string> Window::is_fullscreen(){KEEL_OP(bool, {
    return w.fullscreen;
})} std::expected<bool, std::string> Window::is_focused(){KEEL_OP(bool, {
    return bool(gtk_window_is_active(GTK_WINDOW(w.window)));
})} std::expected<bool, std::string> Window::is_visible(){KEEL_OP(bool, {
    return bool(gtk_widget_get_visible(w.window));
})} std::expected<bool, std::string> Window::is_decorated(){KEEL_OP(bool, {
    return bool(gtk_window_get_decorated(GTK_WINDOW(w.window)));
})} std::expected<Size, std::string> Window::inner_size(){KEEL_OP(Size, {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return Size{double(width), double(height)};
})} std::expected<std::string, std::string> Window::title(){KEEL_OP(std::string, {
    const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
    return std::string(t ? t : "");
})} std::expected<std::string, std::string> Window::url(){KEEL_OP(std::string, {
    const char* u = w.view ? webkit_web_view_get_uri(w.view) : nullptr;
    return std::string(u ? u : "");
})} Status Window::navigate(std::string url) {
    // A bad address is reported at once and leaves the current page alone.
    auto checked = checked_url(url);
    if (!checked) return std::unexpected(checked.error());
    // While browsing data is being cleared the load is put off until clear_done starts it, so that
    // the new page does not lose data it has just stored. The caller gets success either way.
    KEEL_OP(void, {
        auto a = w.app.lock();
        std::weak_ptr<WindowCore> weak = w.shared_from_this();
        auto load = [weak, u = *checked] {
            // A put-off load may run after the window has closed, so the window is looked up again
            // and the load dropped if it is gone.
            if (auto c = weak.lock(); c && c->alive.load() && c->view) webkit_web_view_load_uri(c->view, u.c_str());
        };
        if (a && a->clears_in_flight > 0)
            a->after_clear.push_back(load);
        else
            load();
        return {};
    })
}

namespace {
// Shared between the waiting thread and clear_done, so either may finish first. The mutex guards
// result, which stays empty until the clearing has ended, well or badly.
struct ClearWait {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Status> result;
    std::weak_ptr<detail::AppCore> app;
};

void clear_done(GObject* src, GAsyncResult* res, gpointer data) {
    // Takes back the box handed to the clear call, which frees it; the copied handle keeps the
    // state alive through this function.
    const std::shared_ptr<ClearWait> wait = *base::adopt_box<std::shared_ptr<ClearWait>>(data);
    base::GErrorPtr e;
    Status r;
    if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(src), res, base::out(e))) {
        r = std::unexpected(std::string(e && e->message ? e->message : "clearing website data failed"));
    }
    if (auto a = wait->app.lock()) {
        // With two clearings under way the first to end brings the count from 2 to 1 and starts
        // nothing; the second releases the loads. A failed clearing counts as ended too, or the
        // loads would wait for ever.
        if (--a->clears_in_flight == 0) {
            // Moved out before running, so that a load put off meanwhile goes into a fresh list
            // and not into the one being walked.
            auto pending = std::move(a->after_clear);
            a->after_clear.clear();
            for (auto& f : pending) f();
        }
    }
    // The waiter wakes only after the put-off loads have been started.
    std::lock_guard lock(wait->m);
    wait->result = r;
    wait->cv.notify_all();
}
}  // namespace

Status Window::clear_all_browsing_data() {
    if (!core_) return std::unexpected(std::string(kNoWindow));
    auto wait = std::make_shared<ClearWait>();
    auto started = core_->op<void>([&](WindowCore& w) -> Status {
        auto a = w.app.lock();
        if (!a) return std::unexpected(detail::closed_text(w.label));
        wait->app = a;
        // The data belongs to the app's web context, not to this window, so its other windows lose
        // theirs as well.
        WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(a->web_context.get());
        // Raised on the main thread before the clearing starts, so a navigate that runs there next
        // already sees it.
        ++a->clears_in_flight;
        // A time span of 0 takes in data of any age.
        webkit_website_data_manager_clear(m, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, clear_done, base::box(wait));
        return {};
    });
    if (!started) return started;
    auto a = core_->app.lock();
    // On the main thread success means only that the clearing has begun; a later failure is not
    // reported to this caller.
    if (!a || a->on_main_thread()) return {};  // the main thread cannot wait for itself; later loads wait instead
    std::unique_lock lock(wait->m);
    // The condition covers a clearing that ended before the wait began. After a timeout the
    // clearing still goes on, and clear_done can store its result because its box holds the state.
    if (!wait->cv.wait_for(lock, kMainThreadWait, [&] { return wait->result.has_value(); }))
        return std::unexpected(std::string("timed out clearing website data"));
    return *wait->result;
}

// The view is for use during the call only; keeping the pointer would outlast the check made here.
// For eval, success means the script was handed over: no callback is given, so its value and its
// errors are dropped.
Status Window::with_webview(std::function<void(WebKitWebView*)> f){KEEL_OP(void, {
    if (!w.view) return std::unexpected(detail::closed_text(w.label));
    f(w.view);
    return {};
})} Status Window::eval(std::string script){KEEL_OP(void, {
    if (!w.view) return std::unexpected(detail::closed_text(w.label));
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return {};
})} Status Window::on_window_event(WindowEventHandler handler) {
    // Added through op like every other window operation, since fire walks the list without a
    // lock.
    KEEL_OP(void, {
        w.handlers.push_back(std::move(handler));
        return {};
    })
}
#undef KEEL_OP

// ---- WindowBuilder -------------------------------------------------------------------------

WindowBuilder::WindowBuilder(App app, std::string label, WebviewUrl url) : app_(app.core_) {
    options_.label = std::move(label);
    options_.url = std::move(url);
}
// The setters only store values; sizes, label and addresses are checked in build.
WindowBuilder& WindowBuilder::title(std::string t) {
    options_.title = std::move(t);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(double w, double h) {
    options_.inner_size = {w, h};
    return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double w, double h) {
    options_.min_inner_size = Size{w, h};
    return *this;
}
WindowBuilder& WindowBuilder::maximized(bool on) {
    options_.maximized = on;
    return *this;
}
WindowBuilder& WindowBuilder::visible(bool on) {
    options_.visible = on;
    return *this;
}
WindowBuilder& WindowBuilder::focused(bool on) {
    options_.focused = on;
    return *this;
}
WindowBuilder& WindowBuilder::decorations(bool on) {
    options_.decorations = on;
    return *this;
}
WindowBuilder& WindowBuilder::resizable(bool on) {
    options_.resizable = on;
    return *this;
}
WindowBuilder& WindowBuilder::drag_drop(bool on) {
    options_.drag_drop = on;
    return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string s) {
    // Scripts add up and run in the order given, while the other setters replace the earlier
    // value.
    options_.initialization_scripts.push_back(std::move(s));
    return *this;
}
WindowBuilder& WindowBuilder::icon(Icon i) {
    options_.icon = std::move(i);
    return *this;
}
WindowBuilder& WindowBuilder::recovery_url(WebviewUrl u) {
    options_.recovery_url = std::move(u);
    return *this;
}

std::expected<Window, std::string> WindowBuilder::build() {
    if (!app_) return std::unexpected(std::string("no application"));
    auto app = app_;
    // A copy, so the builder can be used again. A second build needs another label for as long as
    // the first window is registered.
    WindowOptions o = options_;
    // The job holds the app and the options itself, as it runs on the main thread and not
    // necessarily in this call's thread.
    return app->call_on_main<Window>([app, o = std::move(o)]() mutable { return app->build_window(std::move(o)); });
}

}  // namespace keel
