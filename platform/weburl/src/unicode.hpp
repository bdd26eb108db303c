// Unicode data for UTS #46: the IDNA mapping table, the character properties of its validity
// rules, and NFC. All of it comes from the generated tables in idna_tables.inc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace weburl::detail {

// The Unicode version of the tables.
std::string_view unicode_version();

// Status of a code point in the IDNA mapping table, as the URL Standard's settings read it
// (non-transitional: a deviation is valid).
enum class IdnaStatus : std::uint8_t { Valid = 0, Mapped = 1, Ignored = 2, Disallowed = 3 };

struct IdnaMapping {
    IdnaStatus status;
    std::u32string_view to;  // the replacement of a mapped code point
};
IdnaMapping idna_mapping(char32_t c);

enum class BidiClass : std::uint8_t { L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM, Other };
enum class JoiningType : std::uint8_t { None, Left, Dual, Right, Transparent, JoinCausing };

struct CharProps {
    std::uint16_t bits;
    BidiClass bidi() const { return static_cast<BidiClass>(bits & 0xF); }
    JoiningType joining() const { return static_cast<JoiningType>((bits >> 4) & 0x7); }
    bool is_mark() const { return (bits >> 7) & 1; }            // General_Category=Mark
    bool is_virama() const { return (bits >> 8) & 1; }          // Canonical_Combining_Class=9
    bool may_change_in_nfc() const { return (bits >> 9) & 3; }  // quick check fails, or ccc != 0
};
CharProps char_props(char32_t c);

// Canonical composition (NFC) of s, in place.
void to_nfc(std::u32string& s);

}  // namespace weburl::detail
