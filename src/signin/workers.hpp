// The blocking work of the sign-in commands: mint (access token -> ticket -> client session ->
// shared record), adopt (ticket -> client session -> shared record) and forget (sign out
// everywhere). Each builds its own sign-in context from the settings it is handed, works under
// the device lock, writes exactly one log line (after the lock is released) and delivers a
// boolean or a SharedSigninError. Blocking: run them on keel's blocking pool, through run_worker.
#pragma once

#include "base/result.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <korva/signin/signout.hpp>
#include <korva/signin/sso.hpp>

#include "signin/signin_settings.hpp"

namespace korva::signin_shell {

using WorkerResult = base::Result<bool, korva::signin::SharedSigninError>;

// The SSO error as the exchanging workers word it.
korva::signin::SharedSigninError worker_error(korva::signin::SsoError error) noexcept;

// true, or bad-token / busy / refused / unavailable / bad-reply / no-vault. The token goes to
// the ticket request exactly as given; only the emptiness test trims it.
WorkerResult mint_shared_record(std::string access_token, std::filesystem::path dir, const SigninSettings& settings);
// true, or bad-ticket / busy / refused / unavailable / bad-reply / no-vault.
WorkerResult adopt_shared_record(std::string ticket, std::filesystem::path dir, const SigninSettings& settings);
// true (a record was removed), false (there was none), or busy / no-vault.
WorkerResult forget_shared_record(std::filesystem::path dir, const SigninSettings& settings);

// What the page sees of a worker run: the boolean, or the error text (the outcome's word, or
// "worker" when the job ended without a result).
using WorkerAnswer = base::Result<bool, std::string>;

// Runs job on keel's blocking pool and hands its answer to then_ on the task pool. Any thread;
// never blocks.
void run_worker(std::move_only_function<WorkerResult()> job, std::move_only_function<void(WorkerAnswer)> then_);

}  // namespace korva::signin_shell
