// The real program as a child process, its standard output and error read through pipes. For
// tests that start the program's command-line mode or a whole shell; define KORVA_PROGRAM (the
// program's path) before including. Header only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "signin_support.hpp"

extern char** environ;

namespace korva::test {

// A child process of the program with its standard output and error read through pipes.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v)
                vars[k] = *v;
            else
                vars.erase(k);
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> all{KORVA_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& s : all) argv.push_back(s.data());
        argv.push_back(nullptr);

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (::posix_spawn(&pid_, KORVA_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("spawn");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGTERM);
            if (!wait(std::chrono::seconds(5))) {
                ::kill(pid_, SIGKILL);
                (void)wait(std::chrono::seconds(5));
            }
        }
        ::close(out_);
        ::close(err_);
    }

    // Reads what is there, for at most d.
    void read_for(std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        do {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
            }
        } while (std::chrono::steady_clock::now() < end);
    }
    // Waits until a sign-in line equal to line has come on standard error; gives how long it took.
    std::optional<std::chrono::milliseconds> wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
        const auto t0 = std::chrono::steady_clock::now();
        while (since(t0) < timeout) {
            auto lines = signin_lines(err_text);
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return since(t0);
            read_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    // Waits for the process to end, reading its output meanwhile; its exit status.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto t0 = std::chrono::steady_clock::now();
        while (!status_ && since(t0) < timeout) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            read_for(std::chrono::milliseconds(20));
        }
        read_for(std::chrono::milliseconds(20));
        return status_;
    }

    std::string out_text, err_text;

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::optional<int> status_;
};

}  // namespace korva::test
