#include "korva/signin/record.hpp"

#include <chrono>
#include <cstddef>
#include <limits>

#include <nlohmann/json.hpp>

namespace korva::signin {

namespace {

constexpr std::size_t user_id_min = 1, user_id_max = 64;
constexpr std::size_t token_min = 16, token_max = 4096;

bool is_alnum(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Kept here rather than calling lock.hpp's now_ms so that this file stays free of <expected>
// (the fuzz build compiles it with a compiler whose library lacks it).
std::int64_t wall_ms() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

using json = nlohmann::json;

// Reads the record's fields from SAX events so that a repeated member is seen (a DOM parse keeps
// only the last one) and unknown members are skipped without being built.
class RecordReader final : public nlohmann::json_sax<json> {
public:
    enum class Field { V, UserId, Token, UpdatedAt, Other };

    std::optional<SharedRecord> result() const {
        if (!done_ || seen_ != all_fields) return std::nullopt;
        return record_;
    }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t n) override {
        if (skipping()) return true;
        if (!begin_value()) return false;
        switch (current_) {
        case Field::V:
            if (n < 0 || n > 255) return false;
            record_.v = static_cast<std::uint8_t>(n);
            return true;
        case Field::UpdatedAt: record_.updated_at = n; return true;
        case Field::Other: return true;
        default: return false;
        }
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (skipping()) return true;
        if (!begin_value()) return false;
        switch (current_) {
        case Field::V:
            if (n > 255) return false;
            record_.v = static_cast<std::uint8_t>(n);
            return true;
        case Field::UpdatedAt:
            if (n > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return false;
            record_.updated_at = static_cast<std::int64_t>(n);
            return true;
        case Field::Other: return true;
        default: return false;
        }
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& s) override {
        if (skipping()) return true;
        if (!begin_value()) return false;
        switch (current_) {
        case Field::UserId: record_.user_id = std::move(s); return true;
        case Field::Token: record_.refresh_token = std::move(s); return true;
        case Field::Other: return true;
        default: return false;
        }
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            form_ = Form::Object;
            ++depth_;
            return true;
        }
        return open_nested();
    }
    bool key(string_t& k) override {
        if (depth_ != 1) return true;
        Field f = Field::Other;
        if (k == "v") f = Field::V;
        else if (k == "user_id") f = Field::UserId;
        else if (k == "refresh_token") f = Field::Token;
        else if (k == "updated_at") f = Field::UpdatedAt;
        if (f != Field::Other) {
            const unsigned bit = 1u << static_cast<unsigned>(f);
            if (seen_ & bit) return false;
            seen_ |= bit;
        }
        current_ = f;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) {
            form_ = Form::Array;
            ++depth_;
            return true;
        }
        return open_nested();
    }
    bool end_array() override {
        if (depth_ == 1 && form_ == Form::Array && index_ != 4) return false;
        return close();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Form { None, Object, Array };
    static constexpr unsigned all_fields = 0b1111;

    bool skipping() const noexcept { return depth_ >= 2; }

    // In the array form each value at depth 1 is the next field in order.
    bool begin_value() {
        if (depth_ == 0) return false;  // a bare scalar is no record
        if (form_ == Form::Array) {
            if (index_ >= 4) return false;
            current_ = static_cast<Field>(index_++);
            seen_ |= 1u << static_cast<unsigned>(current_);
        }
        return true;
    }
    bool scalar() {
        if (skipping()) return true;
        if (!begin_value()) return false;
        return current_ == Field::Other;
    }
    // An object or array as a value: fine for an unknown member, a wrong type for the fields.
    bool open_nested() {
        if (!skipping()) {
            if (!begin_value() || current_ != Field::Other) return false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 0) done_ = true;
        return true;
    }

    SharedRecord record_;
    Form form_ = Form::None;
    Field current_ = Field::Other;
    unsigned seen_ = 0;
    unsigned index_ = 0;
    std::size_t depth_ = 0;
    bool done_ = false;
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
    if (text.size() < user_id_min || text.size() > user_id_max) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_alnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

bool is_valid_refresh_token(std::string_view text) noexcept {
    return text.size() >= token_min && text.size() <= token_max && !has_foreign_token_char(text);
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
    RecordReader reader;
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    } catch (...) {
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    auto record = reader.result();
    if (!record || record->v != 1 || !is_valid_user_id(record->user_id) ||
        !is_valid_refresh_token(record->refresh_token)) {
        return std::nullopt;
    }
    return record;
}

}  // namespace korva::signin
