// The program entry.
#include "main/entry.hpp"

#include "context/build_generated_context.hpp"
#include "korva/build_settings.hpp"
#include "commands/dispatch.hpp"
#include "main/locale.hpp"
#include "main/setup.hpp"
#include "main/signin_cli.hpp"

#include "panel/panel.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace korva::shell {

namespace {

constexpr const char* kWebkitFlags[] = {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"};
constexpr std::string_view kThreadStartFailed = "unable to create thread with 8MiB stack";
constexpr std::string_view kContextPanicked = "the generated `Context` panicked during creation";
constexpr std::string_view kBuildFailed = "error while running korva desktop shell";
// Linux keeps 15 bytes of a thread name.
constexpr std::size_t kOsThreadNameBytes = 15;

std::string system_text(int code) { return std::generic_category().message(code); }

struct ContextJob {
    const entry_detail::ContextMaker* make;
    std::optional<keel::Context> context;
    std::string failure;  // why make gave no context
    bool stopped = false;
};

void* context_thread_body(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    std::string name(kContextThreadName.substr(0, kOsThreadNameBytes));
    pthread_setname_np(pthread_self(), name.c_str());
    try {
        auto made = (*job->make)();
        if (made) {
            job->context.emplace(std::move(*made));
        } else {
            job->failure = std::move(made.error());
            job->stopped = true;
        }
    } catch (const std::exception& e) {
        job->failure = e.what();
        job->stopped = true;
    } catch (...) {
        job->failure = "unknown exception";
        job->stopped = true;
    }
    return nullptr;
}

}  // namespace

void fatal_startup_error(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(nullptr);
    std::_Exit(kFatalExitStatus);
}

SigninMode scan_signin_flags(std::span<const std::string> args) {
    bool sign_out = false;
    bool state = false;
    for (const auto& arg : args) sign_out = sign_out || arg == kSignoutFlag;
    for (const auto& arg : args) state = state || arg == kSigninStateFlag;
    if (state) return SigninMode::StateQuery;
    if (sign_out) return SigninMode::SignOut;
    return SigninMode::None;
}

std::string choose_start_address(std::span<const std::string> args) {
    const std::string builtin(settings::kPanelUrl);
    if (args.size() < 2) return builtin;
    const std::string& candidate = args[1];
    // Not text: not an address we could hand on verbatim.
    if (!is_valid_utf8(candidate)) return builtin;
    if (!panel::parse_panel_address(candidate)) return builtin;
    return candidate;
}

void set_env_flag(const char* name) {
    if (::setenv(name, "1", 1) != 0) {
        int code = errno;
        fatal_startup_error(std::string("failed to set environment variable ") + name + ": " + system_text(code));
    }
}

void apply_webkit_flags() {
    for (const char* name : kWebkitFlags) {
        if (std::getenv(name) == nullptr) set_env_flag(name);
    }
}

namespace entry_detail {

keel::Context create_context_on_thread(const ContextMaker& make, ThreadCreate create) {
    ContextJob job{&make, std::nullopt, {}, false};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) fatal_startup_error(std::string(kThreadStartFailed) + ": " + system_text(rc));
    rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread{};
    if (rc == 0) rc = create(&thread, &attr, &context_thread_body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal_startup_error(std::string(kThreadStartFailed) + ": " + system_text(rc));
    rc = pthread_join(thread, nullptr);
    if (rc != 0 || job.stopped || !job.context) {
        if (!job.failure.empty()) {
            std::string detail = std::string(kContextThreadName) + ": " + job.failure + "\n";
            std::fwrite(detail.data(), 1, detail.size(), stderr);
        }
        fatal_startup_error(kContextPanicked);
    }
    return std::move(*job.context);
}

void build_and_run(keel::Context context, const AppBuilder& build) {
    auto app = build(std::move(context));
    if (!app) fatal_startup_error(std::string(kBuildFailed) + ": " + app.error());
    app->run();
}

}  // namespace entry_detail

int shell_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);

    switch (scan_signin_flags(args)) {
        case SigninMode::StateQuery:
            run_signin_state_query();
        case SigninMode::SignOut:
            run_signout();
        case SigninMode::None:
            break;
    }

    apply_webkit_flags();
    auto start_address = std::make_shared<const std::string>(choose_start_address(args));
    std::string title = window_title_for_locale();

    keel::Assets assets = context::embedded_assets();
    keel::Context context = entry_detail::create_context_on_thread(
        [&assets] { return context::build_generated_context(std::move(assets)); });

    entry_detail::build_and_run(std::move(context), [&](keel::Context ctx) {
        return keel::Builder(std::move(ctx),
                             make_setup_hook(std::move(title), start_address, signin_shell::SigninSettings{}),
                             &dispatch_command)
            .build();
    });
}

}  // namespace korva::shell
