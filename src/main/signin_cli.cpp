#include "main/signin_cli.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include <korva/signin/lock.hpp>
#include <korva/signin/signout.hpp>
#include <korva/signin/vault.hpp>

#include "signin/signin_settings.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kSignedInLine = "shared sign-in: signed in";
constexpr std::string_view kSignedOutLine = "shared sign-in: signed out";
constexpr std::string_view kRemovedLine = "shared sign-in: signed out (record removed)";
constexpr std::string_view kNoRecordLine = "shared sign-in: signed out (no record)";
constexpr std::string_view kFailedOpen = "shared sign-in: sign-out failed (";
constexpr std::string_view kFailedClose = ")";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 2;

// A line that cannot be written (closed stream, broken pipe) changes nothing: the operation has
// already happened and its exit status stands.
void write_line(std::FILE* stream, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

korva::signin::SigninContext cli_context() {
    return korva::signin::make_signin_context(korva::signin::signin_dir(), signin_shell::SigninSettings{}.http);
}

[[noreturn]] void run_mode(int (*mode)(const korva::signin::SigninContext&)) {
    // A reader that went away must not kill the process halfway through a sign-out.
    std::signal(SIGPIPE, SIG_IGN);
    int status = kExitFailed;
    {
        const auto context = cli_context();
        status = mode(context);
    }  // the context (and its client) is released before the process ends
    std::exit(status);
}

}  // namespace

int cli_signin_state(const korva::signin::SigninContext& context, std::FILE* out) {
    auto stored = korva::signin::vault_read_record(context.vault);
    write_line(out, stored && stored->has_value() ? kSignedInLine : kSignedOutLine);
    return kExitOk;
}

int cli_signout(const korva::signin::SigninContext& context, std::FILE* out, std::FILE* err) {
    auto outcome = korva::signin::sign_out_everywhere(context);
    if (!outcome) {
        write_line(err, std::string(kFailedOpen).append(outcome.error().word()).append(kFailedClose));
        return kExitFailed;
    }
    write_line(out, *outcome ? kRemovedLine : kNoRecordLine);
    return kExitOk;
}

void run_signin_state_query() {
    run_mode([](const korva::signin::SigninContext& context) { return cli_signin_state(context, stdout); });
}

void run_signout() {
    run_mode([](const korva::signin::SigninContext& context) { return cli_signout(context, stdout, stderr); });
}

}  // namespace korva::shell
