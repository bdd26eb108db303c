// The five sign-in page commands. The dispatcher has decoded the arguments; state runs inline on
// the main thread, the others inside the dispatcher's task and hand their worker to keel's
// blocking pool, answering from its continuation.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <keel/runtime.hpp>
#include <korva/build_settings.hpp>
#include <korva/signin/context.hpp>
#include <korva/signin/lock.hpp>
#include <korva/signin/vault.hpp>
#include <weburl/url.hpp>

#include "signin/shell_signin.hpp"
#include "signin/signin_settings.hpp"
#include "signin/workers.hpp"

namespace korva::signin_shell {
namespace {

constexpr std::string_view not_own_page = "no";
constexpr std::string_view no_result = "worker";
constexpr std::string_view forget_here_follow_up = "forget: this app clears its cookies now";

using Worker = WorkerResult (*)(std::string, std::filesystem::path);

// The answer of a worker run: the boolean, or the error text the page sees.
using CommandResult = std::expected<bool, std::string>;
using Continuation = std::move_only_function<void(CommandResult)>;

void run_on_blocking_pool(std::move_only_function<WorkerResult()> job, Continuation then_) {
    keel::spawn_blocking<WorkerResult>(
        [job = std::move(job)]() mutable {
            testing::run_worker_hook();
            return job();
        },
        [then_ = std::move(then_)](std::optional<WorkerResult> result) mutable {
            if (!result) return then_(std::unexpected(std::string(no_result)));
            if (!*result) return then_(std::unexpected(std::string(result->error().word())));
            then_(**result);
        });
}

void answer(keel::Reply& reply, const CommandResult& result) {
    if (result) reply.resolve(*result);
    else reply.reject(result.error());
}

void run_exchange(keel::Window, std::string text, OwnPage own_page, keel::Reply reply, Worker worker) {
    if (!own_page) {
        reply.reject(std::string(not_own_page));
        return;
    }
    if (!shared_signin_enabled()) {
        reply.resolve(false);
        return;
    }
    run_on_blocking_pool(
        [worker, text = std::move(text), dir = korva::signin::signin_dir()]() mutable {
            return worker(std::move(text), std::move(dir));
        },
        [reply = std::move(reply)](CommandResult result) mutable { answer(reply, result); });
}

// Shared by both forget commands; false at once when shared sign-in is off.
void run_forget_worker(Continuation then_) {
    if (!shared_signin_enabled()) {
        then_(false);
        return;
    }
    run_on_blocking_pool([dir = korva::signin::signin_dir()]() mutable { return forget_shared_record(std::move(dir)); },
                         std::move(then_));
}

}  // namespace

void signin_state(keel::Window, OwnPage own_page, keel::Reply reply) {
    if (!own_page) {
        reply.reject(std::string(not_own_page));
        return;
    }
    if (!shared_signin_enabled()) {
        reply.resolve(keel::Json{{"signed_in", false}});
        return;
    }
    // The vault may take as long as the Secret Service does: never on the main loop.
    keel::spawn_blocking<bool>(
        [] {
            const auto context = korva::signin::make_signin_context(korva::signin::signin_dir(), signin_settings().http);
            auto stored = korva::signin::vault_read_record(context.vault);
            return stored && stored->has_value();
        },
        [reply = std::move(reply)](std::optional<bool> signed_in) mutable {
            reply.resolve(keel::Json{{"signed_in", signed_in.value_or(false)}});
        });
}

void signin_mint(keel::Window window, std::string access, OwnPage own_page, keel::Reply reply) {
    run_exchange(std::move(window), std::move(access), own_page, std::move(reply), &mint_shared_record);
}

void signin_share(keel::Window window, std::string ticket, OwnPage own_page, keel::Reply reply) {
    run_exchange(std::move(window), std::move(ticket), own_page, std::move(reply), &adopt_shared_record);
}

void signin_forget(keel::Reply reply) {
    run_forget_worker([reply = std::move(reply)](CommandResult result) mutable { answer(reply, result); });
}

void signin_forget_here(keel::Window window, OwnPage own_page, keel::Reply reply) {
    if (!own_page) {
        reply.reject(std::string(not_own_page));
        return;
    }
    run_forget_worker([window = std::move(window), reply = std::move(reply)](CommandResult result) mutable {
        if (!result) {
            reply.reject(result.error());
            return;
        }
        // The stamp this sign-out just wrote counts as seen: this shell's watcher must not clear
        // the window a second time.
        last_seen_signed_out_at().exchange(korva::signin::read_signed_out_at(korva::signin::signin_dir()));
        signin_log(forget_here_follow_up);
        (void)window.clear_all_browsing_data();
        if (weburl::can_parse(korva::settings::panel_url)) (void)window.navigate(std::string(korva::settings::panel_url));
        reply.resolve(*result);
    });
}

}  // namespace korva::signin_shell
