// Hand-off address, percent-encoding and the same-origin next path.
// Pure functions of their inputs; they cannot fail; any thread.
#pragma once

#include <string>
#include <string_view>

namespace korva::signin {

// Bytes A-Z a-z 0-9 - . _ ~ stay; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// Reduces a full address or a path to a path of the same origin, for the hand-off `next` value:
// trims Unicode white space, drops "scheme://" and the authority, keeps what starts at the first
// "/", "?" or "#". The result always begins with exactly one "/" (never "//", never empty).
std::string next_path(std::string_view text);

// origin + "/api/sso/session?ticket=" + percent_encode(ticket) + "&next=" + percent_encode(next).
// `next` is taken as given (pass next_path(...) of the start address).
std::string handoff_url(std::string_view origin, std::string_view ticket, std::string_view next);

// The same with the sign-in API origin of this build (korva::settings::kApiOrigin).
std::string handoff_url(std::string_view ticket, std::string_view next);

}  // namespace korva::signin
