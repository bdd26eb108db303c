#include "commands/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <base/unique_fd.hpp>

extern char** environ;

namespace korva::shell {
namespace {

// execvp's search path when PATH is unset.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";
// A child that has neither exec'd nor failed by then is taken as started.
constexpr int kExecReportBoundMs = 5000;

std::string os_error_text(int err) { return std::system_category().message(err); }

// Everything the child needs, made before fork: after it only async-signal-safe calls.
struct Prepared {
    std::vector<std::string> candidates;  // the paths to try, in PATH order
    std::vector<std::string> argv_text;
    std::vector<char*> argv;
    base::UniqueFd devnull;
    // Exec failures: the child's errno, nothing when exec succeeded.
    base::UniqueFd report_read, report_write;
};

std::expected<void, int> prepare(const child::Command& cmd, Prepared& p) {
    if (cmd.program.empty()) return std::unexpected(ENOENT);
    if (cmd.program.find('/') != std::string::npos) {
        p.candidates.push_back(cmd.program);
    } else {
        const char* env_path = std::getenv("PATH");
        std::string_view path = env_path ? std::string_view(env_path) : kDefaultPath;
        std::size_t start = 0;
        while (true) {
            const std::size_t colon = path.find(':', start);
            std::string_view dir = path.substr(start, colon == std::string_view::npos ? path.npos : colon - start);
            std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
            candidate += '/';
            candidate += cmd.program;
            p.candidates.push_back(std::move(candidate));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    }
    p.argv_text.reserve(cmd.args.size() + 1);
    p.argv_text.push_back(cmd.program);
    for (const auto& a : cmd.args) p.argv_text.push_back(a);
    for (auto& a : p.argv_text) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    if (cmd.quiet) {
        p.devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!p.devnull) return std::unexpected(errno);
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    p.report_read.reset(report[0]);
    p.report_write.reset(report[1]);
    return {};
}

void write_errno(int fd, int err) {
    const char* b = reinterpret_cast<const char*>(&err);
    std::size_t left = sizeof err;
    while (left > 0) {
        const ssize_t n = ::write(fd, b, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        b += n;
        left -= static_cast<std::size_t>(n);
    }
}

// In the forked child: streams, signals, then exec each candidate as execvp would, except
// that a file the system cannot execute ends the search instead of going to a shell.
[[noreturn]] void exec_child(const Prepared& p) {
    if (p.devnull) {
        ::dup2(p.devnull.get(), STDOUT_FILENO);
        ::dup2(p.devnull.get(), STDERR_FILENO);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = ENOENT;
    bool denied = false;
    for (const auto& c : p.candidates) {
        ::execve(c.c_str(), p.argv.data(), environ);
        const int e = errno;
        if (e == EACCES) {
            denied = true;
            continue;
        }
        if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) {
            err = e;
            continue;
        }
        err = e;
        denied = false;
        break;
    }
    if (denied) err = EACCES;
    write_errno(p.report_write.get(), err);
    ::_exit(127);
}

// The child's exec report: 0 when it exec'd (the pipe closed empty), else its errno.
int read_exec_report(int fd, int bound_ms) {
    int err = 0;
    char* b = reinterpret_cast<char*>(&err);
    std::size_t got = 0;
    while (got < sizeof err) {
        pollfd pfd{fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, bound_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        const ssize_t n = ::read(fd, b + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got == 0 ? 0 : EIO;
        got += static_cast<std::size_t>(n);
    }
    return err;
}

pid_t wait_retrying(pid_t pid, int* status, int flags) {
    while (true) {
        const pid_t r = ::waitpid(pid, status, flags);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

namespace child {

std::expected<void, std::string> start_detached(const Command& cmd) {
    Prepared p;
    if (auto ok = prepare(cmd, p); !ok) return std::unexpected(os_error_text(ok.error()));
    const pid_t mid = ::fork();
    if (mid < 0) return std::unexpected(os_error_text(errno));
    if (mid == 0) {
        (void)p.report_read.close();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            write_errno(p.report_write.get(), errno);
            ::_exit(1);
        }
        if (grandchild == 0) exec_child(p);
        ::_exit(0);
    }
    (void)p.report_write.close();
    int status = 0;
    wait_retrying(mid, &status, 0);
    const int err = read_exec_report(p.report_read.get(), kExecReportBoundMs);
    if (err != 0) return std::unexpected(os_error_text(err));
    return {};
}

std::optional<int> run_and_wait(const Command& cmd, std::chrono::milliseconds bound) {
    Prepared p;
    if (!prepare(cmd, p)) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        (void)p.report_read.close();
        exec_child(p);
    }
    (void)p.report_write.close();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    if (read_exec_report(p.report_read.get(), static_cast<int>(bound.count())) != 0) {
        wait_retrying(pid, &status, 0);
        return std::nullopt;
    }
    auto pause = std::chrono::microseconds(200);
    while (true) {
        const pid_t r = wait_retrying(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return std::nullopt;  // someone else reaped it: its end is unknown
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            wait_retrying(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

}  // namespace child

}  // namespace korva::shell
