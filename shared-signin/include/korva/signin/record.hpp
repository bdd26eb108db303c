// The shared record: the signed-in user's id and a refresh token, kept as JSON in the vault.
// Pure functions; any thread. A SharedRecord made by `make` or `parse_shared_record` is always
// valid; its fields are public for reading, so do not edit them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva::signin {

struct SharedRecord {
    std::uint8_t v = 1;
    std::string user_id;          // 1..64 bytes of A-Z a-z 0-9 _ -
    std::string refresh_token;    // 16..4096 bytes of the token alphabet
    std::int64_t updated_at = 0;  // ms since the epoch; any value is accepted on reading

    // A record with v 1, copies of both texts and updated_at = now_ms(); none unless both pass.
    static std::optional<SharedRecord> make(std::string_view user_id, std::string_view refresh_token);

    // {"v":1,"user_id":"...","refresh_token":"...","updated_at":N}: compact, in field order.
    std::string to_json() const;

    friend bool operator==(const SharedRecord&, const SharedRecord&) = default;
};

// True when any byte of `text` lies outside A-Z a-z 0-9 + - . / = _ ~ (the token alphabet).
bool has_foreign_token_char(std::string_view text) noexcept;

bool is_valid_user_id(std::string_view text) noexcept;
bool is_valid_refresh_token(std::string_view text) noexcept;

// The strict reader of a stored secret, then the record checks. Accepts one JSON object (members
// in any order, unknown members skipped whatever their values) or an array of exactly four
// elements [v, user_id, refresh_token, updated_at], JSON white space around it allowed (a
// byte-order mark is none). Members of other names may hold any JSON value, also a number past
// the range of any float. A missing or
// repeated member, a wrong type, a value out of range (v 0..255, updated_at signed 64-bit, no
// fraction or exponent), trailing text, the empty text, or a record that fails the checks
// (v != 1, bad user id or token) all give nullopt.
std::optional<SharedRecord> parse_shared_record(std::string_view text);

}  // namespace korva::signin
