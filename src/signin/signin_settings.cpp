/*
 * Keeps two process-wide values, the sign-in settings and a worker hook, each behind its own
 * mutex. Readers work on copies, so a later set does not change what they already hold.
 */
#include "signin/signin_settings.hpp"

#include <mutex>
#include <utility>

namespace korva::signin_shell {
namespace {

std::mutex settings_mutex;
SigninSettings& current() {
    static SigninSettings settings{};
    return settings;
}

std::mutex hook_mutex;
std::function<void()>& worker_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

SigninSettings signin_settings() {
    std::lock_guard lock(settings_mutex);
    return current();
}

void set_signin_settings(SigninSettings settings) {
    std::lock_guard lock(settings_mutex);
    current() = std::move(settings);
}

namespace testing {

void set_worker_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex);
    worker_hook() = std::move(hook);
}

void run_worker_hook() {
    std::function<void()> hook;
    {
        // The lock covers only the copy: a hook that itself calls set_worker_hook would deadlock
        // if it ran with hook_mutex held.
        std::lock_guard lock(hook_mutex);
        hook = worker_hook();
    }
    if (hook) hook();
}

}  // namespace testing
}  // namespace korva::signin_shell
