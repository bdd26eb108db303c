#include "korva/signin/record.hpp"

#include <chrono>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace korva::signin {

namespace {

constexpr std::size_t kUserIdMin = 1, user_id_max = 64;
constexpr std::size_t kTokenMin = 16, token_max = 4096;

bool is_alnum(unsigned char c) noexcept { return base::is_ascii_alnum(static_cast<char>(c)); }

// Kept here rather than calling lock.hpp's now_ms so that this file stays free of <expected>
// (the fuzz build compiles it with a compiler whose library lacks it).
std::int64_t wall_ms() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// The stored secret's reader. JSON as RFC 8259 defines it (no byte-order mark, no comments, white
// space only space, tab, LF and CR); members with other names are checked for form and skipped
// whatever their values (also numbers past any floating-point range, and lone surrogate
// escapes). Nested values are skipped without recursion, so no depth can exhaust the stack.
class RecordReader {
public:
    explicit RecordReader(std::string_view text) noexcept : s_(text) {}

    std::optional<SharedRecord> read() {
        if (!base::is_valid_utf8(s_)) return std::nullopt;
        white_space();
        bool ok = false;
        if (eat('{'))
            ok = object_form();
        else if (eat('['))
            ok = array_form();
        if (!ok) return std::nullopt;
        white_space();
        if (i_ != s_.size() || seen_ != kAllFields) return std::nullopt;
        return record_;
    }

private:
    enum class Field : unsigned { V, UserId, Token, UpdatedAt, Other };
    static constexpr unsigned kAllFields = 0b1111;
    static constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

    bool at_end() const noexcept { return i_ >= s_.size(); }
    char peek() const noexcept { return at_end() ? '\0' : s_[i_]; }
    bool eat(char c) noexcept {
        if (peek() != c || at_end()) return false;
        ++i_;
        return true;
    }
    void white_space() noexcept {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool literal(std::string_view word) noexcept {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    static bool is_digit(char c) noexcept { return base::is_ascii_digit(c); }
    bool hex4(unsigned& out) noexcept {
        if (s_.size() - i_ < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = base::hex_value(s_[i_++]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        return true;
    }
    // A string at the cursor, decoded into `out` when given.
    bool string(std::string* out) {
        if (!eat('"')) return false;
        for (;;) {
            if (at_end()) return false;
            const char c = s_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                if (out) out->push_back(c);
                continue;
            }
            if (at_end()) return false;
            const char e = s_[i_++];
            char plain = '\0';
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u':
                    break;
                default:
                    return false;
            }
            if (e != 'u') {
                if (out) out->push_back(plain);
                continue;
            }
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            if (!out) continue;
            // Every name and field alphabet is ASCII: a code point past it only has to stay out
            // of them, so it is kept as U+FFFD (lone surrogates, valid JSON, too).
            if (cp < 0x80)
                out->push_back(static_cast<char>(cp));
            else
                out->append(kReplacementCharacter);
        }
    }

    // A number at the cursor; `integral` tells whether it has neither fraction nor exponent.
    bool number(std::string_view& lexeme, bool& integral) noexcept {
        const std::size_t begin = i_;
        (void)eat('-');
        if (eat('0')) {
        } else if (is_digit(peek()) && !at_end()) {
            while (!at_end() && is_digit(s_[i_])) ++i_;
        } else {
            return false;
        }
        integral = true;
        if (eat('.')) {
            integral = false;
            if (at_end() || !is_digit(s_[i_])) return false;
            while (!at_end() && is_digit(s_[i_])) ++i_;
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (at_end() || !is_digit(s_[i_])) return false;
            while (!at_end() && is_digit(s_[i_])) ++i_;
        }
        lexeme = s_.substr(begin, i_ - begin);
        return true;
    }

    // A JSON integer at the cursor within [min, max].
    bool integer(std::int64_t min, std::int64_t max, std::int64_t& out) noexcept {
        std::string_view lexeme;
        bool integral = false;
        if (!number(lexeme, integral) || !integral) return false;
        const bool negative = lexeme.front() == '-';
        if (negative) lexeme.remove_prefix(1);
        // The largest magnitude allowed on this side of zero (computed without overflow).
        std::uint64_t limit = static_cast<std::uint64_t>(max);
        if (negative) limit = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1u : 0u;
        std::uint64_t magnitude = 0;
        for (const char c : lexeme) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (digit > limit || magnitude > (limit - digit) / 10) return false;
            magnitude = magnitude * 10 + digit;
        }
        out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        return true;
    }

    // Any JSON value, checked for form and dropped.
    bool skip_value() {
        std::string open;  // the containers entered, innermost last: '{' or '['
        for (;;) {
            white_space();
            if (eat('{')) {
                white_space();
                if (!eat('}')) {
                    open.push_back('{');
                    if (!member_name(nullptr)) return false;
                    continue;  // the member's value comes next
                }
            } else if (eat('[')) {
                white_space();
                if (!eat(']')) {
                    open.push_back('[');
                    continue;
                }
            } else if (peek() == '"') {
                if (!string(nullptr)) return false;
            } else if (peek() == '-' || is_digit(peek())) {
                std::string_view lexeme;
                bool integral = false;
                if (!number(lexeme, integral)) return false;
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return false;
            }
            // After a value: a separator, or the end of one or more containers.
            for (;;) {
                if (open.empty()) return true;
                white_space();
                if (eat(',')) {
                    if (open.back() == '{' && !member_name(nullptr)) return false;
                    break;
                }
                if (!eat(open.back() == '{' ? '}' : ']')) return false;
                open.pop_back();
            }
        }
    }

    // A member's name and its colon; the cursor then stands before the value.
    bool member_name(std::string* name) {
        white_space();
        if (!string(name)) return false;
        white_space();
        return eat(':');
    }

    bool field_value(Field f) {
        white_space();
        std::int64_t n = 0;
        switch (f) {
            case Field::V:
                if (!integer(0, 255, n)) return false;
                record_.v = static_cast<std::uint8_t>(n);
                return true;
            case Field::UserId:
                return peek() == '"' && string(&record_.user_id);
            case Field::Token:
                return peek() == '"' && string(&record_.refresh_token);
            case Field::UpdatedAt:
                if (!integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), n)) {
                    return false;
                }
                record_.updated_at = n;
                return true;
            case Field::Other:
                return skip_value();
        }
        return false;
    }

    bool mark_seen(Field f) noexcept {
        if (f == Field::Other) return true;
        const unsigned bit = 1u << static_cast<unsigned>(f);
        if (seen_ & bit) return false;
        seen_ |= bit;
        return true;
    }

    static Field field_named(std::string_view name) noexcept {
        if (name == "v") return Field::V;
        if (name == "user_id") return Field::UserId;
        if (name == "refresh_token") return Field::Token;
        if (name == "updated_at") return Field::UpdatedAt;
        return Field::Other;
    }

    bool object_form() {
        white_space();
        if (eat('}')) return true;  // no members: fails as incomplete
        for (;;) {
            std::string name;
            if (!member_name(&name)) return false;
            const Field f = field_named(name);
            if (!mark_seen(f) || !field_value(f)) return false;
            white_space();
            if (eat(',')) continue;
            return eat('}');
        }
    }

    bool array_form() {
        constexpr Field order[] = {Field::V, Field::UserId, Field::Token, Field::UpdatedAt};
        for (std::size_t k = 0; k < std::size(order); ++k) {
            white_space();
            if (k > 0 && !eat(',')) return false;
            if (!mark_seen(order[k]) || !field_value(order[k])) return false;
        }
        white_space();
        return eat(']');
    }

    std::string_view s_;
    std::size_t i_ = 0;
    SharedRecord record_;
    unsigned seen_ = 0;
};

}  // namespace

bool has_foreign_token_char(std::string_view text) noexcept {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
        if (!ok) return true;
    }
    return false;
}

bool is_valid_user_id(std::string_view text) noexcept {
    if (text.size() < kUserIdMin || text.size() > user_id_max) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

bool is_valid_refresh_token(std::string_view text) noexcept {
    return text.size() >= kTokenMin && text.size() <= token_max && !has_foreign_token_char(text);
}

std::optional<SharedRecord> SharedRecord::make(std::string_view user_id, std::string_view refresh_token) {
    if (!is_valid_user_id(user_id) || !is_valid_refresh_token(refresh_token)) return std::nullopt;
    SharedRecord r;
    r.v = 1;
    r.user_id = std::string(user_id);
    r.refresh_token = std::string(refresh_token);
    r.updated_at = wall_ms();
    return r;
}

std::string SharedRecord::to_json() const {
    // Both alphabets are plain ASCII without quote or backslash: no escapes are needed.
    std::string out;
    out.reserve(64 + user_id.size() + refresh_token.size());
    out.append(R"({"v":)").append(std::to_string(v));
    out.append(R"(,"user_id":")").append(user_id);
    out.append(R"(","refresh_token":")").append(refresh_token);
    out.append(R"(","updated_at":)").append(std::to_string(updated_at)).append("}");
    return out;
}

std::optional<SharedRecord> parse_shared_record(std::string_view text) {
    std::optional<SharedRecord> record;
    try {
        record = RecordReader(text).read();
    } catch (...) {
        return std::nullopt;  // out of memory
    }
    if (!record || record->v != 1 || !is_valid_user_id(record->user_id) ||
        !is_valid_refresh_token(record->refresh_token)) {
        return std::nullopt;
    }
    return record;
}

}  // namespace korva::signin
