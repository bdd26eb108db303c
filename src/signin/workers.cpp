/*
 * Runs the blocking sign-in jobs and turns each outcome into one log line plus a boolean or an
 * error. Minting and adopting share one path: exchange builds the context, turns blank input away,
 * lets exchange_under_lock do the requests and the vault write, then logs. Minting differs only in
 * first trading its token for a ticket. Forgetting leaves the work to sign_out_everywhere and logs
 * what came of it. run_worker takes such a job to the blocking pool and flattens its result into
 * what the page gets.
 */
#include "signin/workers.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <korva/signin/context.hpp>
#include <korva/signin/record.hpp>
#include <korva/signin/vault.hpp>
#include <keel/runtime.hpp>
#include <base/text.hpp>

#include "signin/shell_signin.hpp"

namespace korva::signin_shell {
namespace {

using korva::signin::SharedSigninError;
using korva::signin::SsoError;
using Code = SharedSigninError::CodeText;

// The texts ending in a colon and a space are prefixes: the error's word is appended, so a busy
// mint logs "mint: busy". kNoResult is not logged; it is the error text run_worker hands on.
constexpr std::string_view kMintWritten = "mint: shared record written";
constexpr std::string_view kMintFailed = "mint: ";
constexpr std::string_view kAdoptWritten = "adopt: shared record written";
constexpr std::string_view kAdoptFailed = "adopt: ";
constexpr std::string_view kForgetRemoved = "forget: record removed";
constexpr std::string_view kForgetNone = "forget: no record";
constexpr std::string_view kForgetFailed = "forget: ";
constexpr std::string_view kNoResult = "worker";

enum class Exchange { Mint, Adopt };

// The exchange under the device lock, shared by both exchanging workers; the lock is gone when
// this returns.
std::expected<void, SharedSigninError> exchange_under_lock(const korva::signin::SigninContext& context, Exchange kind,
                                                           const std::string& text) {
    // Taken before the first request, so a run that does not get the lock has spent no token or
    // ticket and written nothing.
    auto lock = korva::signin::acquire_device_lock(context.dir, context.lock_wait);
    if (!lock) return std::unexpected(SharedSigninError::busy());

    // ticket is only a view: of text when adopting, of ticket_holder when minting. The holder is
    // declared outside the if because a string local to that block would be gone before
    // sso_client_session reads the view.
    std::string ticket_holder;
    std::string_view ticket = text;
    if (kind == Exchange::Mint) {
        auto minted = korva::signin::sso_ticket(*context.client, text);
        if (!minted) return std::unexpected(worker_error(minted.error()));
        ticket_holder = std::move(*minted);
        ticket = ticket_holder;
    }
    auto session = korva::signin::sso_client_session(*context.client, ticket);
    if (!session) return std::unexpected(worker_error(session.error()));

    // A session whose values SharedRecord::make turns down is reported as no_vault, the same as a
    // failed write, so that word alone does not tell the two apart.
    auto record = korva::signin::SharedRecord::make(session->user_id, session->refresh_token);
    if (!record) return std::unexpected(SharedSigninError::no_vault());
    if (!korva::signin::vault_write(context.vault, record->to_json())) {
        return std::unexpected(SharedSigninError::no_vault());
    }
    // Success gives the lock up explicitly; the early returns above leave that to lock going out
    // of scope.
    lock->release();
    return {};
}

WorkerResult exchange(Exchange kind, std::string text, std::filesystem::path dir, const SigninSettings& settings) {
    const auto context = korva::signin::make_signin_context(std::move(dir), settings.http);
    const std::string_view failed = kind == Exchange::Mint ? kMintFailed : kAdoptFailed;

    std::expected<void, SharedSigninError> outcome;
    // Text of nothing but white space, such as "   ", ends here as BadToken or BadTicket, without
    // a lock or a request.
    if (base::trim_unicode_white_space(text).empty()) {
        outcome = std::unexpected(SharedSigninError::code(kind == Exchange::Mint ? Code::BadToken : Code::BadTicket));
    } else {
        outcome = exchange_under_lock(context, kind, text);
    }

    // Both branches meet here, so blank input is logged like any other failure, and
    // exchange_under_lock has already returned.
    if (!outcome) {
        signin_log(std::string(failed).append(outcome.error().word()));
        return std::unexpected(outcome.error());
    }
    signin_log(kind == Exchange::Mint ? kMintWritten : kAdoptWritten);
    // An exchange gives true or an error; a plain false comes only from forget_shared_record.
    return true;
}

}  // namespace

// There is no default label, so a compiler can warn when SsoError gains a value this switch lacks.
// BadReply breaks out to the last return, which also covers such a value.
SharedSigninError worker_error(SsoError error) noexcept {
    switch (error) {
        case SsoError::Rejected:
            return SharedSigninError::refused();
        case SsoError::Unreachable:
            return SharedSigninError::code(Code::Unavailable);
        case SsoError::BadReply:
            break;
    }
    return SharedSigninError::code(Code::BadReply);
}

WorkerResult mint_shared_record(std::string access_token, std::filesystem::path dir, const SigninSettings& settings) {
    return exchange(Exchange::Mint, std::move(access_token), std::move(dir), settings);
}

WorkerResult adopt_shared_record(std::string ticket, std::filesystem::path dir, const SigninSettings& settings) {
    return exchange(Exchange::Adopt, std::move(ticket), std::move(dir), settings);
}

WorkerResult forget_shared_record(std::filesystem::path dir, const SigninSettings& settings) {
    const auto context = korva::signin::make_signin_context(std::move(dir), settings.http);
    auto outcome = korva::signin::sign_out_everywhere(context);
    // Two questions in turn: !outcome asks whether signing out failed, *outcome whether a record
    // was removed. False is a success here.
    if (!outcome) {
        signin_log(std::string(kForgetFailed).append(outcome.error().word()));
        return std::unexpected(outcome.error());
    }
    signin_log(*outcome ? kForgetRemoved : kForgetNone);
    return *outcome;
}

// then_ is called once on whichever path is taken. The result has two layers: an empty optional
// means the job gave nothing, and a held error becomes its word. Forgetting without a record
// arrives as an optional holding false, so the page gets false, not an error.
void run_worker(std::move_only_function<WorkerResult()> job, std::move_only_function<void(WorkerAnswer)> then_) {
    keel::spawn_blocking<WorkerResult>(std::move(job),
                                       [then_ = std::move(then_)](std::optional<WorkerResult> result) mutable {
                                           if (!result) return then_(std::unexpected(std::string(kNoResult)));
                                           if (!*result)
                                               return then_(std::unexpected(std::string(result->error().word())));
                                           then_(**result);
                                       });
}

}  // namespace korva::signin_shell
