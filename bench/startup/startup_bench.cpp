// Start-up benchmark: from exec to the main window showing its first page, for the shell and
// for a bare WebKitGTK program of ours, alternating, in the same run on the same display. Both
// load the built-in panel address; without a network (as under tools/with-desktop) its name does
// not resolve and both show WebKit's error page, so neither waits on a server. The shell's
// embedded placeholder page is not reachable from the command line: every start address is an
// https address.
//
// How "first load finished" is seen from outside, the same way for both programs: the bench
// finds the program's top-level window through the window manager (_NET_CLIENT_LIST and
// _NET_WM_PID) and samples the pixel at its centre every millisecond; the page is shown when
// that pixel turns from the window's theme background to the page's white, i.e. at WebKit's
// first paint of the loaded document. The bare program also reports its own load-finished
// moment (CLOCK_MONOTONIC), which gives the distance between that signal and the paint.
//
// Prints: startup_shell_ms, startup_bare_ms, startup_ratio (medians of 10), and the mapped and
// load-finished medians for reference.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, shared with the bare program
constexpr int kRuns = 10;
constexpr auto kGiveUp = std::chrono::seconds(30);
constexpr unsigned long kWhite = 0xffffff;

struct Run {
    double mapped_ms = -1;
    double shown_ms = -1;
    double load_finished_ms = -1;  // bare program only
};

class X {
public:
    X() : d_(XOpenDisplay(nullptr)) {}
    ~X() {
        if (d_) XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_ != nullptr; }

    std::optional<Window> window_of(pid_t pid) {
        for (Window w : list(DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            auto pids = list(w, "_NET_WM_PID", XA_CARDINAL);
            if (!pids.empty() && static_cast<pid_t>(pids[0]) == pid) return w;
        }
        return std::nullopt;
    }
    // The pixel at the window's centre, or nothing while it cannot be read.
    std::optional<unsigned long> centre_pixel(Window w) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable || a.width < 2 || a.height < 2)
            return std::nullopt;
        XImage* image = XGetImage(d_, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
        if (!image) return std::nullopt;
        unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return p;
    }

private:
    std::vector<unsigned long> list(Window w, const char* property, Atom type) {
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 4096, False, type, &actual, &format, &n,
                               &after, &data) == Success &&
            data && format == 32) {
            auto* items = reinterpret_cast<unsigned long*>(data);
            out.assign(items, items + n);
        }
        if (data) XFree(data);
        return out;
    }
    Display* d_;
};

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window may vanish between calls

double ms_since(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

Run measure(X& x, const std::vector<std::string>& args, bool reports_load, bool trace) {
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (reports_load && pipe2(out, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    Run run;
    Clock::time_point t0 = Clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out[1] >= 0) close(out[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
        return run;
    }

    std::optional<Window> window;
    std::optional<unsigned long> first_pixel;
    std::optional<unsigned long> last_pixel;
    while (Clock::now() - t0 < kGiveUp) {
        if (!window) {
            window = x.window_of(pid);
            if (window) run.mapped_ms = ms_since(t0, Clock::now());
        }
        if (window) {
            auto p = x.centre_pixel(*window);
            if (p && trace && p != last_pixel)
                std::fprintf(stderr, "  %8.2f ms  pixel %06lx\n", ms_since(t0, Clock::now()), *p);
            if (p) last_pixel = p;
            if (p && !first_pixel) first_pixel = p;
            if (p && *p == kWhite && first_pixel && *first_pixel != kWhite) {
                run.shown_ms = ms_since(t0, Clock::now());
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (reports_load && out[0] >= 0) {
        // Give the report a moment to arrive (it may come just after the paint).
        std::string text;
        char buf[256];
        auto until = Clock::now() + std::chrono::seconds(2);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        while (text.find('\n') == std::string::npos && Clock::now() < until) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0)
                text.append(buf, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        long long ns = 0;
        if (std::sscanf(text.c_str(), "load-finished %lld", &ns) == 1) {
            Clock::time_point t(std::chrono::nanoseconds{ns});
            run.load_finished_ms = ms_since(t0, t);
        }
        close(out[0]);
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Let the WebKit child processes go before the next run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return run;
}

double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return d < 0; }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool trace = argc > 1 && std::strcmp(argv[1], "--trace") == 0;
    X x;
    if (!x) {
        std::fprintf(stderr, "bench_startup: no display (run under tools/with-desktop)\n");
        return 1;
    }
    XSetErrorHandler(ignore_x_errors);
    // Shared sign-in off keeps the vault and the sign-in service out of the start.
    setenv("KORVA_SHARED_SIGNIN", "0", 1);
    const std::vector<std::string> shell = {KORVA_PROGRAM};
    const std::vector<std::string> bare = {KORVA_BARE_PROGRAM};

    // One untimed run of each warms the file cache.
    measure(x, shell, false, false);
    measure(x, bare, true, false);

    std::vector<double> shell_shown, shell_mapped, bare_shown, bare_mapped, bare_loaded;
    for (int i = 0; i < kRuns; ++i) {
        bool shell_first = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            bool is_shell = (k == 0) == shell_first;
            if (trace) std::fprintf(stderr, "%s run %d\n", is_shell ? "shell" : "bare", i + 1);
            Run r = measure(x, is_shell ? shell : bare, !is_shell, trace);
            (is_shell ? shell_shown : bare_shown).push_back(r.shown_ms);
            (is_shell ? shell_mapped : bare_mapped).push_back(r.mapped_ms);
            if (!is_shell) bare_loaded.push_back(r.load_finished_ms);
        }
    }
    double s = median(shell_shown), b = median(bare_shown);
    std::printf("startup_shell_ms: %.1f ms\n", s);
    std::printf("startup_bare_ms: %.1f ms\n", b);
    std::printf("startup_ratio: %.3f x\n", s > 0 && b > 0 ? s / b : -1.0);
    std::printf("startup_shell_mapped_ms: %.1f ms\n", median(shell_mapped));
    std::printf("startup_bare_mapped_ms: %.1f ms\n", median(bare_mapped));
    std::printf("startup_bare_load_finished_ms: %.1f ms\n", median(bare_loaded));
    std::printf("startup_runs: %d runs\n", kRuns);
    return s > 0 && b > 0 ? 0 : 1;
}
