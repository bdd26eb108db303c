// The one way the shell starts programs.
//
// Children are started by argument vector with execve: never through a shell, each argument one
// word, a program name looked up in PATH by us (no shell fallback for files the system cannot
// execute, so such a start fails with the exec-format error). Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace korva::shell {

namespace child {

struct Command {
    std::string program;            // a name searched in PATH, or a path (it holds a "/")
    std::vector<std::string> args;  // after argument 0, which is program as given
    bool quiet = false;             // standard output and error to the null device
};

// Starts cmd without waiting. The child is handed to init at once (double fork), so it never
// stays a zombie of ours and may outlive the shell. Error: the system's text for the failure
// (a failed exec included).
std::expected<void, std::string> start_detached(const Command& cmd);

// Runs cmd and waits for its end, at most bound; a child still running then is killed and
// reaped. The exit status; nullopt when it could not start, was ended by a signal or ran too long.
std::optional<int> run_and_wait(const Command& cmd, std::chrono::milliseconds bound);

// How long the shell waits for a child it waits for (which, the speech cancel run).
inline constexpr std::chrono::milliseconds kWaitBound{3000};

}  // namespace child

}  // namespace korva::shell
