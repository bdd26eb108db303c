// The start hand-off: a shared record left by another shell becomes a signed-in first page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "signin/signin_settings.hpp"

namespace korva::signin_shell {

// Why the start falls back to the app's own sign-in (shown only in the log line).
enum class StartHandoffReason { NoRecord, Refused, Offline, Busy, NoVault };

// "no-record", "refused", "offline", "busy", "no-vault".
std::string_view word(StartHandoffReason reason) noexcept;

// The whole branch: baseline stamp, lock, read, refresh, renewed record, ticket, hand-off
// address (next value from next_path(start_address)), one log line. Blocks its caller (lock wait
// plus two HTTPS calls plus vault round trips). start_handoff() is this without the reason.
std::expected<std::string, StartHandoffReason> run_start_handoff(std::string_view start_address,
                                                                 const SigninSettings& settings);

}  // namespace korva::signin_shell
