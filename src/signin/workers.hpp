// The blocking work of the sign-in commands: mint (access token -> ticket -> client session ->
// shared record), adopt (ticket -> client session -> shared record) and forget (sign out
// everywhere). Each builds its own sign-in context from signin_settings(), works under the
// device lock, writes exactly one log line (after the lock is released) and delivers a boolean
// or a SharedSigninError. Blocking: run them on keel's blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <korva/signin/signout.hpp>
#include <korva/signin/sso.hpp>

namespace korva::signin_shell {

using WorkerResult = std::expected<bool, korva::signin::SharedSigninError>;

// The SSO error as the exchanging workers word it.
korva::signin::SharedSigninError worker_error(korva::signin::SsoError error) noexcept;

// true, or bad-token / busy / refused / unavailable / bad-reply / no-vault. The token goes to
// the ticket request exactly as given; only the emptiness test trims it.
WorkerResult mint_shared_record(std::string access_token, std::filesystem::path dir);
// true, or bad-ticket / busy / refused / unavailable / bad-reply / no-vault.
WorkerResult adopt_shared_record(std::string ticket, std::filesystem::path dir);
// true (a record was removed), false (there was none), or busy / no-vault.
WorkerResult forget_shared_record(std::filesystem::path dir);

}  // namespace korva::signin_shell
