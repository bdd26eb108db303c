// A GTK window maps on the test display and the window manager reports it maximised.
#include <gtk/gtk.h>
#include <cstdio>

namespace {
// Lives on main's stack and is shared with the callbacks by pointer, which holds because gtk_main
// returns before it goes. width stays 0 unless poll_done succeeds.
struct Result {
    bool mapped = false;
    bool maximised = false;
    GtkWidget* window = nullptr;
    gint width = 0;
};

// The deadline: it ends the loop without setting width, so main then returns 1.
gboolean give_up(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The event carries the whole new state, so losing the maximised state clears the flag again.
// FALSE lets other handlers see the event.
gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* result = static_cast<Result*>(data);
    result->maximised = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Result*>(data)->mapped = true;
    return FALSE;
}

// Maximised for real means the window manager gave the window (nearly) the whole screen.
gboolean poll_done(gpointer data) {
    auto* result = static_cast<Result*>(data);
    if (result->mapped && result->maximised && result->window) {
        gint width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(result->window), &width, &height);
        // The window asks for 320 by 200, so passing both limits means it really grew; a width of
        // exactly 1000 does not count.
        if (width > 1000 && height > 600) {
            result->width = width;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }
    }
    return G_SOURCE_CONTINUE;
}
}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    Result result;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    // Connected before the window is shown, so the first map event is not missed.
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &result);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), &result);
    gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    result.window = window;
    g_timeout_add(20, poll_done, &result);
    g_timeout_add_seconds(10, give_up, nullptr);
    gtk_main();
    std::printf("mapped=%d maximised=%d width=%d\n", result.mapped, result.maximised, result.width);
    return result.mapped && result.maximised && result.width > 1000 ? 0 : 1;
}
