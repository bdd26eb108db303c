// Sign out everywhere, and the outcome error shared by the sign-in operations.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "korva/signin/context.hpp"

namespace korva::signin {

class SharedSigninError {
public:
    enum class Kind : std::uint8_t { Busy, Refused, NoVault, Code };
    // The only texts a Code ever carries.
    enum class CodeText : std::uint8_t { BadToken, BadTicket, Unavailable, BadReply };

    static constexpr SharedSigninError busy() noexcept { return {Kind::Busy, CodeText::BadToken}; }
    static constexpr SharedSigninError refused() noexcept { return {Kind::Refused, CodeText::BadToken}; }
    static constexpr SharedSigninError no_vault() noexcept { return {Kind::NoVault, CodeText::BadToken}; }
    static constexpr SharedSigninError code(CodeText text) noexcept { return {Kind::Code, text}; }

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr CodeText code_text() const noexcept { return code_; }  // meaningful for Code only

    // "busy", "refused", "no-vault", or the code's own text: "bad-token", "bad-ticket",
    // "unavailable", "bad-reply".
    constexpr std::string_view word() const noexcept {
        switch (kind_) {
            case Kind::Busy:
                return "busy";
            case Kind::Refused:
                return "refused";
            case Kind::NoVault:
                return "no-vault";
            case Kind::Code:
                break;
        }
        switch (code_) {
            case CodeText::BadToken:
                return "bad-token";
            case CodeText::BadTicket:
                return "bad-ticket";
            case CodeText::Unavailable:
                return "unavailable";
            case CodeText::BadReply:
                return "bad-reply";
        }
        return "bad-reply";
    }

    friend constexpr bool operator==(const SharedSigninError&, const SharedSigninError&) = default;

private:
    constexpr SharedSigninError(Kind kind, CodeText code) noexcept : kind_(kind), code_(code) {}
    Kind kind_;
    CodeText code_;
};

// Under the device lock (context.lock_wait): reads the record, revokes its refresh token at the
// auth service when there was one (best effort), deletes the vault entry, and advances
// `dir`/signed-out-at to max(now, previous + 1), written to a new file in the folder and renamed
// over the stamp (never through a link; readers see the old or the new stamp). true: a valid record was removed; false:
// none. Busy: lock not obtained, nothing touched. NoVault: the vault could not be read, or the entry not deleted (then
// the stamp is not written). Blocks its caller; any thread.
std::expected<bool, SharedSigninError> sign_out_everywhere(const SigninContext& context);

}  // namespace korva::signin
