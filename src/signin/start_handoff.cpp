/*
 * Turns a stored sign-in record into an address that opens the first page signed in, or into the
 * reason why there is none. run_start_handoff takes the sign-out baseline, then the device lock,
 * and calls handoff_under_lock while holding it; start_handoff reduces the result to an address or
 * nothing. Under the lock, the stored refresh token is renewed and written back before a ticket is
 * requested.
 */
#include "signin/start_handoff.hpp"

#include "base/result.hpp"

#include <utility>

#include <korva/signin/context.hpp>
#include <korva/signin/lock.hpp>
#include <korva/signin/record.hpp>
#include <korva/signin/sso.hpp>
#include <korva/signin/url.hpp>
#include <korva/signin/vault.hpp>

#include "signin/shell_signin.hpp"

namespace korva::signin_shell {
namespace {

constexpr std::string_view kHandedOff = "start: shared session → ticket hand-off";
constexpr std::string_view kOwnSigninOpen = "start: own sign-in (";
constexpr std::string_view kOwnSigninClose = ")";

using Outcome = base::Result<std::string, StartHandoffReason>;

// Both Rejected branches end here. Deleting the record keeps the next start from sending the same
// refused credentials again.
StartHandoffReason refused_and_forgotten(const korva::signin::VaultKey& key) {
    (void)korva::signin::vault_delete(key);  // a failed deletion is not reported
    return StartHandoffReason::Refused;
}

// Read, refresh, rewrite and ticket, under the held lock; the caller releases it.
Outcome handoff_under_lock(const korva::signin::SigninContext& context, std::string_view start_address) {
    using korva::signin::SsoError;
    auto stored = korva::signin::vault_read_record(context.vault);
    // Two layers: the outer one fails when the vault cannot be read, the inner one is empty when
    // it was read but holds no record.
    if (!stored) return std::unexpected(StartHandoffReason::NoVault);
    if (!stored->has_value()) return std::unexpected(StartHandoffReason::NoRecord);
    const korva::signin::SharedRecord& record = **stored;

    auto renewed = korva::signin::auth_refresh(*context.client, record.refresh_token);
    if (!renewed) {
        if (renewed.error() == SsoError::Rejected) return std::unexpected(refused_and_forgotten(context.vault));
        // Errors other than Rejected leave the record in place, so a later start can try again.
        return std::unexpected(StartHandoffReason::Offline);
    }

    // The user id carries over and only the refresh token changes. The write comes before the
    // ticket request so that a failure there still leaves the renewed token in the vault.
    auto next_record = korva::signin::SharedRecord::make(record.user_id, renewed->refresh_token);
    if (!next_record) return std::unexpected(StartHandoffReason::NoVault);
    if (!korva::signin::vault_write(context.vault, next_record->to_json())) {
        return std::unexpected(StartHandoffReason::NoVault);
    }

    auto ticket = korva::signin::sso_ticket(*context.client, renewed->token);
    if (!ticket) {
        if (ticket.error() == SsoError::Rejected) return std::unexpected(refused_and_forgotten(context.vault));
        // The record kept here is the renewed one, already written above.
        return std::unexpected(StartHandoffReason::Offline);
    }
    return korva::signin::handoff_url(context.client->options().origin, *ticket,
                                      korva::signin::next_path(start_address));
}

}  // namespace

std::string_view word(StartHandoffReason reason) noexcept {
    switch (reason) {
        case StartHandoffReason::NoRecord:
            return "no-record";
        case StartHandoffReason::Refused:
            return "refused";
        case StartHandoffReason::Offline:
            return "offline";
        case StartHandoffReason::Busy:
            return "busy";
        case StartHandoffReason::NoVault:
            break;
    }
    return "no-vault";
}

std::expected<std::string, StartHandoffReason> run_start_handoff(std::string_view start_address,
                                                                 const SigninSettings& settings) {
    const auto context = korva::signin::make_signin_context(korva::signin::signin_dir(), settings.http);

    // Baseline before anything else, whatever the outcome: older sign-outs never fire the watcher.
    last_seen_signed_out_at().exchange(korva::signin::read_signed_out_at(context.dir));

    // Busy is the preset answer and stands whenever the lock is not obtained; handoff_under_lock
    // then never runs and the vault is not touched.
    Outcome outcome = std::unexpected(StartHandoffReason::Busy);
    if (auto lock = korva::signin::acquire_device_lock(context.dir, context.lock_wait)) {
        outcome = handoff_under_lock(context, start_address);
        lock->release();
    }

    if (!outcome) {
        // A time-out during the refresh, for example, ends as "start: own sign-in (offline)".
        signin_log(std::string(kOwnSigninOpen).append(word(outcome.error())).append(kOwnSigninClose));
        return outcome;
    }
    signin_log(kHandedOff);
    return outcome;
}

std::optional<std::string> start_handoff(std::string_view start_address, const SigninSettings& settings) {
    auto outcome = run_start_handoff(start_address, settings);
    if (!outcome) return std::nullopt;
    return std::move(*outcome);
}

}  // namespace korva::signin_shell
