// The real program on the test display (Xvfb + openbox): its main window maps maximised with
// the title of the locale, the process keeps running until the window is closed, the WebKit
// flags are set only when absent, and a sign-in flag ends the process without a window.
// The environment the program really ran with is read from its WebKit child processes, which
// inherit it (a process's own /proc environ shows only what it was started with).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Starts the program under test as a child process and judges it from outside: by its exit status,
// its log, its windows on the X display and the environment its own children inherited. A case
// builds an Env, hands it to Program, and lets Display find the window by the pid that Program
// holds. The child moves at its own pace, so the checks poll through wait_until. Program's
// destructor ends the child, also when a failed assertion leaves the case early.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::string kEnglish = "Tile Toggle";
const std::string kPersian = "\u062a\u0627\u06af\u0644\u0650 \u06a9\u0627\u0634\u06cc";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, so that a condition met during the final sleep still counts and a zero
    // timeout still tests once.
    return done();
}

// The test's own environment without what the cases set themselves.
Env base_env() {
    Env env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string name = kv.substr(0, eq);
        // LC_ALL and LC_MESSAGES take precedence over LANG, so an inherited one would override the
        // locale a case sets. An inherited WEBKIT_DISABLE_ flag would hide whether the program
        // sets it itself.
        if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") || name.starts_with("WEBKIT_DISABLE_"))
            continue;
        env[name] = kv.substr(eq + 1);
    }
    env["KORVA_SHARED_SIGNIN"] = "0";  // no vault or network in the start hand-off
    return env;
}

// Owns one child process and its log file. The log's name varies only with the test's own pid, so
// two objects alive at once in one test process would share the file; the cases keep one at a
// time.
class Program {
public:
    Program(const std::vector<std::string>& args, const Env& env) {
        std::vector<std::string> argv_s = {KORVA_PROGRAM};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into argv_s, so they are taken after its last insertion, which could
        // still have moved the strings. The same order holds for env_s and envp.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        log_ = std::filesystem::temp_directory_path() / ("shell-entry-program-" + std::to_string(::getpid()) + ".log");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the open: stderr then shares the log file and its offset with stdout, so
        // neither overwrites the other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the pid is unspecified; -1 makes running() answer false, which
        // keeps the destructor from signalling.
        if (rc != 0) pid_ = -1;
    }
    ~Program() {
        // running() also reaps a child that has ended, so a signal goes only to a pid this child
        // still holds, not to a number given out again. The wait after SIGKILL is there to reap
        // it.
        if (running()) {
            ::kill(pid_, SIGTERM);
            wait_until([&] { return !running(); }, 5s);
            if (running()) ::kill(pid_, SIGKILL);
            wait_until([&] { return !running(); }, 5s);
        }
        std::error_code ignored;
        std::filesystem::remove(log_, ignored);
    }
    pid_t pid() const { return pid_; }
    bool running() {
        // waitpid on -1 or 0 would collect some other child, hence the pid_ guard. Once status_ is
        // set the child is reaped and cannot be waited for again, so the stored status answers
        // from then on.
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return !status_;
    }
    std::string status_text() {
        running();
        if (!status_) return "still running";
        if (WIFEXITED(*status_)) return "exit status " + std::to_string(WEXITSTATUS(*status_));
        if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
        return "status " + std::to_string(*status_);
    }
    // Empty both while the program runs and after death by a signal, so a comparison with 0 fails
    // in either case; status_text() tells them apart.
    std::optional<int> exit_code() {
        running();
        if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
        return std::nullopt;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // Keeps its value after the child has ended, so a case can still look for windows under it.
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path log_;
};

// The environment of a child process of pid (WebKit's web or network process).
std::optional<Env> child_env(pid_t pid) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The line reads "pid (name) state ppid ..." and the name may itself hold spaces or
        // parentheses, hence the last one. "812 (web) x) S 790 ..." leaves " S 790 ...", which
        // gives state S and ppid 790.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid != pid) continue;
        std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
        Env env;
        std::string kv;
        while (std::getline(environ_file, kv, '\0')) {
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // A child that has just ended shows an empty environment; the search then goes on to the
        // next one.
        if (!env.empty()) return env;
    }
    return std::nullopt;
}

// Other tests' windows come and go on the same display: one may vanish between listing it and
// reading its properties, which must not end this test.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

class Display {
public:
    // d_ is null when the display cannot be opened, so a case tests the object before calling
    // anything else. The handler holds for the whole process; Xlib's default one would exit on the
    // first protocol error.
    Display() : d_(XOpenDisplay(nullptr)) { XSetErrorHandler(ignore_x_errors); }
    ~Display() {
        if (d_) XCloseDisplay(d_);
    }
    explicit operator bool() const { return d_ != nullptr; }

    // The managed top-level window of process pid, if the window manager lists one.
    std::optional<::Window> window_of(pid_t pid) {
        // A window that vanished meanwhile yields no pid and is passed over.
        for (::Window w : cardinals<::Window>(DefaultRootWindow(d_), "_NET_CLIENT_LIST", XA_WINDOW)) {
            auto pids = cardinals<long>(w, "_NET_WM_PID", XA_CARDINAL);
            if (!pids.empty() && pids[0] == pid) return w;
        }
        return std::nullopt;
    }
    std::string name(::Window w) {
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::string out;
        // The length counts 32-bit units, so 1024 reads up to 4096 bytes. A failed call leaves the
        // name empty, which wait_for_main_window takes as not titled yet.
        if (XGetWindowProperty(d_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format, &n,
                               &after, &data) == Success &&
            data) {
            out.assign(reinterpret_cast<char*>(data), n);
        }
        if (data) XFree(data);
        return out;
    }
    bool maximised(::Window w) {
        bool v = false, h = false;
        for (Atom a : cardinals<Atom>(w, "_NET_WM_STATE", XA_ATOM)) {
            v = v || a == atom("_NET_WM_STATE_MAXIMIZED_VERT");
            h = h || a == atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        }
        return v && h;
    }
    // As a pager would: the window manager then asks the window to close (WM_DELETE_WINDOW).
    void request_close(::Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = atom("_NET_CLOSE_WINDOW");
        e.xclient.format = 32;
        e.xclient.data.l[0] = CurrentTime;
        e.xclient.data.l[1] = 2;
        XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        // XSendEvent only queues the message. The case then watches the process without another X
        // call, so nothing else would push the request out.
        XFlush(d_);
    }

private:
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }
    template <class T>
    std::vector<T> cardinals(::Window w, const char* property, Atom type) {
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::vector<T> out;
        if (XGetWindowProperty(d_, w, atom(property), 0, 4096, False, type, &actual, &format, &n, &after, &data) ==
                Success &&
            data && format == 32) {
            auto* items = reinterpret_cast<unsigned long*>(data);  // 32-bit items come as longs
            for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<T>(items[i]));
        }
        if (data) XFree(data);
        return out;
    }
    ::Display* d_;
};

struct Shown {
    ::Window window;
    std::string title;
};

// Waits until the program's window is mapped, titled and maximised by the window manager.
std::optional<Shown> wait_for_main_window(Display& x, Program& program) {
    std::optional<Shown> shown;
    wait_until(
        [&] {
            // An ended program stops the wait at once instead of using up the 30 seconds.
            if (!program.running()) return true;
            auto w = x.window_of(program.pid());
            if (!w || !x.maximised(*w)) return false;
            // Set before the title is checked, so a timeout on an untitled window still returns a
            // value, with an empty title.
            shown = Shown{*w, x.name(*w)};
            return !shown->title.empty();
        },
        30s);
    return shown;
}

TEST(Program, OpensMaximisedWithTheEnglishTitleAndRunsUntilClosed) {
    Display x;
    ASSERT_TRUE(x) << "no display";
    Env env = base_env();
    env["LANG"] = "en_US.UTF-8";
    Program program({}, env);
    ASSERT_GT(program.pid(), 0);
    auto shown = wait_for_main_window(x, program);
    ASSERT_TRUE(shown) << program.log();
    EXPECT_EQ(shown->title, kEnglish);

    std::optional<Env> seen;
    // The child processes may appear later than the window, so this polls too; the assignment
    // keeps the environment found for the checks below.
    ASSERT_TRUE(wait_until([&] { return (seen = child_env(program.pid())).has_value(); }, 10s));
    EXPECT_EQ((*seen)["WEBKIT_DISABLE_DMABUF_RENDERER"], "1");
    EXPECT_EQ((*seen)["WEBKIT_DISABLE_COMPOSITING_MODE"], "1");

    // Nothing ends it but the window closing.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(program.running()) << program.log();
    x.request_close(shown->window);
    EXPECT_TRUE(wait_until([&] { return !program.running(); }, 20s)) << program.log();
    EXPECT_EQ(program.exit_code(), 0) << program.log();
}

TEST(Program, PersianLocaleGivesThePersianTitleAndPresentFlagsKeepTheirValues) {
    Display x;
    ASSERT_TRUE(x) << "no display";
    Env env = base_env();
    env["LANG"] = "fa_IR.UTF-8";
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "0";
    // Empty but present, which must count as set.
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "";
    // A non-web first argument opens the embedded placeholder page.
    Program program({"tile-toggle"}, env);
    auto shown = wait_for_main_window(x, program);
    ASSERT_TRUE(shown) << program.log();
    EXPECT_EQ(shown->title, kPersian);

    std::optional<Env> seen;
    ASSERT_TRUE(wait_until([&] { return (seen = child_env(program.pid())).has_value(); }, 10s));
    EXPECT_EQ(seen->count("WEBKIT_DISABLE_DMABUF_RENDERER"), 1u);
    EXPECT_EQ((*seen)["WEBKIT_DISABLE_DMABUF_RENDERER"], "0");
    // Counted first because operator[] adds a missing name with an empty value: the next check
    // alone would pass even if the flag were gone.
    EXPECT_EQ(seen->count("WEBKIT_DISABLE_COMPOSITING_MODE"), 1u);
    EXPECT_EQ((*seen)["WEBKIT_DISABLE_COMPOSITING_MODE"], "");
}

TEST(Program, SigninFlagEndsTheProcessWithoutAWindow) {
    Display x;
    ASSERT_TRUE(x) << "no display";
    for (const char* flag : {"--korva-signin-state", "--korva-signout"}) {
        // The flag stands behind a web address, so it has to be noticed beyond the first argument.
        Program program({"https://elsewhere.example/", flag}, base_env());
        ASSERT_TRUE(wait_until([&] { return !program.running(); }, 60s)) << flag;
        auto code = program.exit_code();
        ASSERT_TRUE(code) << flag << ": " << program.status_text() << "\n" << program.log();
        EXPECT_TRUE(*code == 0 || *code == 2) << flag << " ended with " << *code << "\n" << program.log();
        EXPECT_FALSE(x.window_of(program.pid())) << flag;
        EXPECT_EQ(program.log().find("start: off"), std::string::npos) << flag;  // the setup hook never ran
    }
}

TEST(Program, SharedSigninOnRunsTheStartHandoffInsteadOfTheOffLine) {
    Display x;
    ASSERT_TRUE(x) << "no display";
    Env env = base_env();
    // base_env() sets "0"; removing the name tests the program's default instead of another
    // explicit value.
    env.erase("KORVA_SHARED_SIGNIN");
    env["LANG"] = "en_US.UTF-8";
    Program program({}, env);
    auto shown = wait_for_main_window(x, program);
    ASSERT_TRUE(shown) << program.log();
    // One copy, so both searches judge the same text while the program may still be writing.
    const std::string log = program.log();
    EXPECT_NE(log.find("[korva-signin] start: "), std::string::npos) << log;
    EXPECT_EQ(log.find("start: off"), std::string::npos) << log;
}

}  // namespace
