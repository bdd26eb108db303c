// The program entry: flag scan, WebKit flags, start address, title, build and run.
//
// Everything here runs on the main thread before any other thread exists (the context-creation
// thread is joined before the entry goes on).
#pragma once

#include <keel/app.hpp>
#include <keel/context.hpp>

#include <pthread.h>

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korva::shell {

inline constexpr std::string_view kSigninStateFlag = "--korva-signin-state";
inline constexpr std::string_view kSignoutFlag = "--korva-signout";
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "generated context creation";
inline constexpr int kFatalExitStatus = 101;

// Never returns while the shell runs: the command-line mode and the event loop end the process.
int shell_main(int argc, char** argv);

// Which command-line sign-in mode the arguments ask for (argument 0 included; whole-argument,
// byte-exact matches only). The state query wins when both flags are present.
enum class SigninMode { None, StateQuery, SignOut };
SigninMode scan_signin_flags(std::span<const std::string> args);

// The built-in panel address, or argument 1 verbatim when it parses as an https URL whose
// serialised host is the panel host. Later arguments are never looked at.
std::string choose_start_address(std::span<const std::string> args);

// Sets name to "1". A refusal by the system is fatal (status 101).
void set_env_flag(const char* name);
// WEBKIT_DISABLE_DMABUF_RENDERER, then WEBKIT_DISABLE_COMPOSITING_MODE: set when absent only.
void apply_webkit_flags();

// Writes message and a line feed on standard error and ends the process with status 101.
[[noreturn]] void fatal_startup_error(std::string_view message);

// The two last start-up steps with their failure points open to tests.
namespace entry_detail {

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using ContextMaker = std::function<std::expected<keel::Context, std::string>()>;
using AppBuilder = std::function<std::expected<keel::Application, std::string>(keel::Context)>;

// Runs make on a thread with an 8 MiB stack named after kContextThreadName and joins it at
// once. A thread that cannot be started, or a make that throws or fails, is fatal (101).
keel::Context create_context_on_thread(const ContextMaker& make, ThreadCreate create = &pthread_create);

// Builds the application from context and runs its loop (never returns). A build failure is
// fatal (101).
[[noreturn]] void build_and_run(keel::Context context, const AppBuilder& build);

}  // namespace entry_detail

}  // namespace korva::shell
