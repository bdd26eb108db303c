// The strict reader of stored secrets: no crash, and whatever it accepts is a valid record whose
// own JSON text reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/signin/record.hpp"

namespace ks = korva::signin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = ks::parse_shared_record(text);
    if (!record) return 0;
    if (record->v != 1 || !ks::is_valid_user_id(record->user_id) ||
        !ks::is_valid_refresh_token(record->refresh_token)) {
        std::abort();
    }
    if (ks::parse_shared_record(record->to_json()) != record) std::abort();
    return 0;
}
