#include "commands/args.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace korva::shell {
namespace {

// What each decoder wants, as the mismatch descriptions name it.
constexpr std::string_view kWantText = "a string";
constexpr std::string_view kWantU64 = "u64";
constexpr std::string_view kWantF64 = "f64";
constexpr std::string_view kWantF32 = "f32";
// Texts longer than this are cut in a mismatch description: an error is no place for a payload.
constexpr std::size_t kShownTextBytes = 40;

std::string missing_key_detail(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

std::string format_double(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc{}) return "?";
    std::string s(buf, end);
    if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string shown_text(const std::string& s) {
    std::size_t cut = s.size();
    bool cut_short = false;
    if (cut > kShownTextBytes) {
        cut = kShownTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        cut_short = true;
    }
    std::string quoted = keel::Json(s.substr(0, cut)).dump(-1, ' ', false, keel::Json::error_handler_t::replace);
    if (cut_short) quoted.insert(quoted.size() - 1, "...");
    return quoted;
}

// The found value, in the words of the mismatch descriptions.
std::string describe(const keel::Json& v) {
    switch (v.type()) {
        case keel::Json::value_t::null:
            return "null";
        case keel::Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case keel::Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case keel::Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case keel::Json::value_t::number_float:
            return "floating point `" + format_double(v.get<double>()) + "`";
        case keel::Json::value_t::string:
            return "string " + shown_text(v.get_ref<const std::string&>());
        case keel::Json::value_t::array:
            return "sequence";
        case keel::Json::value_t::object:
            return "map";
        case keel::Json::value_t::binary:
            return "byte array";
        case keel::Json::value_t::discarded:
            break;
    }
    return "unknown value";
}

std::string invalid_type(const keel::Json& found, std::string_view wanted) {
    return "invalid type: " + describe(found) + ", expected " + std::string(wanted);
}

std::string invalid_value(const keel::Json& found, std::string_view wanted) {
    return "invalid value: " + describe(found) + ", expected " + std::string(wanted);
}

// The member under key: a value, nullptr when missing, or the bytes-payload error.
Decoded<const keel::Json*> member(std::string_view command, const keel::Args& args, std::string_view key) {
    if (args.is_bytes()) return std::unexpected(decoding_error(command, key, bytes_payload_detail(command, key)));
    const keel::Json* json = args.json();
    if (json == nullptr || !json->is_object()) return nullptr;
    auto it = json->find(key);
    if (it == json->end()) return nullptr;
    return &*it;
}

}  // namespace

std::string decoding_error(std::string_view command, std::string_view key, std::string_view detail) {
    std::string out;
    out.reserve(40 + command.size() + key.size() + detail.size());
    out += "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += detail;
    return out;
}

Decoded<std::string_view> decode_string_view_arg(std::string_view command, const keel::Args& args,
                                                 std::string_view key) {
    auto m = member(command, args, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m == nullptr) return std::unexpected(decoding_error(command, key, missing_key_detail(command, key)));
    const keel::Json& v = **m;
    if (!v.is_string()) return std::unexpected(decoding_error(command, key, invalid_type(v, kWantText)));
    return std::string_view(v.get_ref<const std::string&>());
}

Decoded<std::string> decode_string_arg(std::string_view command, const keel::Args& args, std::string_view key) {
    auto view = decode_string_view_arg(command, args, key);
    if (!view) return std::unexpected(std::move(view.error()));
    return std::string(*view);
}

Decoded<std::optional<std::string>> decode_optional_string_arg(std::string_view command, const keel::Args& args,
                                                               std::string_view key) {
    auto m = member(command, args, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>{};
    const keel::Json& v = **m;
    if (!v.is_string()) return std::unexpected(decoding_error(command, key, invalid_type(v, kWantText)));
    return std::optional<std::string>(v.get<std::string>());
}

Decoded<std::optional<std::uint64_t>> decode_optional_u64_arg(std::string_view command, const keel::Args& args,
                                                              std::string_view key) {
    auto m = member(command, args, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint64_t>{};
    const keel::Json& v = **m;
    if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return std::unexpected(decoding_error(command, key, invalid_value(v, kWantU64)));
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
    }
    return std::unexpected(decoding_error(command, key, invalid_type(v, kWantU64)));
}

Decoded<std::optional<double>> decode_optional_f64_arg(std::string_view command, const keel::Args& args,
                                                       std::string_view key) {
    auto m = member(command, args, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m == nullptr || (*m)->is_null()) return std::optional<double>{};
    const keel::Json& v = **m;
    if (!v.is_number()) return std::unexpected(decoding_error(command, key, invalid_type(v, kWantF64)));
    return std::optional<double>(v.get<double>());
}

Decoded<float> decode_rate_arg(std::string_view command, const keel::Args& args, std::string_view key) {
    auto m = member(command, args, key);
    if (!m) return std::unexpected(std::move(m.error()));
    if (*m == nullptr || (*m)->is_null()) return 1.0f;
    const keel::Json& v = **m;
    if (!v.is_number()) return std::unexpected(decoding_error(command, key, invalid_type(v, kWantF32)));
    // Narrowed as IEEE does it: beyond the float range is an infinity.
    const double d = v.get<double>();
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

template <class T>
T ArgReader::keep(Decoded<T> decoded) {
    if (decoded) return std::move(*decoded);
    error_ = std::move(decoded.error());
    return T{};
}

std::string_view ArgReader::text(std::string_view key) {
    if (failed()) return {};
    return keep(decode_string_view_arg(command_, args_, key));
}

std::optional<std::string> ArgReader::optional_text(std::string_view key) {
    if (failed()) return {};
    return keep(decode_optional_string_arg(command_, args_, key));
}

std::optional<std::uint64_t> ArgReader::optional_u64(std::string_view key) {
    if (failed()) return {};
    return keep(decode_optional_u64_arg(command_, args_, key));
}

std::optional<double> ArgReader::optional_f64(std::string_view key) {
    if (failed()) return {};
    return keep(decode_optional_f64_arg(command_, args_, key));
}

float ArgReader::rate(std::string_view key) {
    if (failed()) return {};
    return keep(decode_rate_arg(command_, args_, key));
}

}  // namespace korva::shell
