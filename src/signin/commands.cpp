// The five sign-in page commands. The dispatcher has decoded the arguments; state runs inline on
// the main thread, the others inside the dispatcher's task and hand their worker to keel's
// blocking pool, answering from its continuation.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <keel/runtime.hpp>
#include <korva/signin/context.hpp>
#include <korva/signin/lock.hpp>
#include <korva/signin/vault.hpp>

#include "signin/shell_signin.hpp"
#include "signin/workers.hpp"

namespace korva::signin_shell {
namespace {

constexpr std::string_view kNotOwnPage = "no";
constexpr std::string_view kForgetHereFollowUp = "forget: this app clears its cookies now";

using Worker = WorkerResult (*)(std::string, std::filesystem::path, const SigninSettings&);
using Continuation = std::move_only_function<void(WorkerAnswer)>;

void answer(keel::Reply& reply, const WorkerAnswer& result) {
    if (result)
        reply.resolve(*result);
    else
        reply.reject(result.error());
}

void run_exchange(std::string text, OwnPage own_page, SigninSettings settings, keel::Reply reply, Worker worker) {
    if (!own_page) {
        reply.reject(std::string(kNotOwnPage));
        return;
    }
    if (!shared_signin_enabled()) {
        reply.resolve(false);
        return;
    }
    run_worker([worker, text = std::move(text), dir = korva::signin::signin_dir(),
                settings = std::move(settings)]() mutable { return worker(std::move(text), std::move(dir), settings); },
               [reply = std::move(reply)](WorkerAnswer result) mutable { answer(reply, result); });
}

// Shared by both forget commands; false at once when shared sign-in is off.
void run_forget_worker(SigninSettings settings, Continuation then_) {
    if (!shared_signin_enabled()) {
        then_(false);
        return;
    }
    run_worker([dir = korva::signin::signin_dir(),
                settings = std::move(settings)]() mutable { return forget_shared_record(std::move(dir), settings); },
               std::move(then_));
}

}  // namespace

void signin_state(OwnPage own_page, SigninSettings settings, keel::Reply reply) {
    if (!own_page) {
        reply.reject(std::string(kNotOwnPage));
        return;
    }
    if (!shared_signin_enabled()) {
        reply.resolve(keel::Json{{"signed_in", false}});
        return;
    }
    // The vault may take as long as the Secret Service does: never on the main loop.
    keel::spawn_blocking<bool>(
        [settings = std::move(settings)] {
            const auto context = korva::signin::make_signin_context(korva::signin::signin_dir(), settings.http);
            auto stored = korva::signin::vault_read_record(context.vault);
            return stored && stored->has_value();
        },
        [reply = std::move(reply)](std::optional<bool> signed_in) mutable {
            reply.resolve(keel::Json{{"signed_in", signed_in.value_or(false)}});
        });
}

void signin_mint(std::string access, OwnPage own_page, SigninSettings settings, keel::Reply reply) {
    run_exchange(std::move(access), own_page, std::move(settings), std::move(reply), &mint_shared_record);
}

void signin_share(std::string ticket, OwnPage own_page, SigninSettings settings, keel::Reply reply) {
    run_exchange(std::move(ticket), own_page, std::move(settings), std::move(reply), &adopt_shared_record);
}

void signin_forget(SigninSettings settings, keel::Reply reply) {
    run_forget_worker(std::move(settings),
                      [reply = std::move(reply)](WorkerAnswer result) mutable { answer(reply, result); });
}

void signin_forget_here(keel::Window window, OwnPage own_page, SigninSettings settings,
                        std::optional<std::string> panel_address, keel::Reply reply) {
    if (!own_page) {
        reply.reject(std::string(kNotOwnPage));
        return;
    }
    run_forget_worker(std::move(settings), [window = std::move(window), panel_address = std::move(panel_address),
                                            reply = std::move(reply)](WorkerAnswer result) mutable {
        if (!result) {
            reply.reject(result.error());
            return;
        }
        // The stamp this sign-out just wrote counts as seen: this shell's watcher must not clear
        // the window a second time.
        last_seen_signed_out_at().exchange(korva::signin::read_signed_out_at(korva::signin::signin_dir()));
        signin_log(kForgetHereFollowUp);
        (void)window.clear_all_browsing_data();
        if (panel_address) (void)window.navigate(std::move(*panel_address));
        reply.resolve(*result);
    });
}

}  // namespace korva::signin_shell
