// URL conformance runner: reads test data in the WHATWG URL test-data format and checks
// every case against weburl.
//
//   url_conformance FILE...
//
// Parsing cases: {input, base, href, origin?, protocol, ..., hash} or {input, base, failure}.
// To-ASCII cases: {input, output} (output null = failure), checked through the parser as
// the host of "https://" + input + "/x".
// Strings may hold lone surrogates (\uD800 with no partner): they are read as U+FFFD, as the
// URL API turns them into U+FFFD before parsing.
// The last line is "N passed, M failed"; the exit status is non-zero when M > 0.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "korva/build_settings.hpp"
#include "weburl/url.hpp"

namespace {

using nlohmann::json;

struct Tally {
    long passed = 0;
    long failed = 0;
};

std::string show(std::string_view s) { return json(std::string(s)).dump(); }

std::string describe(const json& c) {
    std::string d = "input " + c.at("input").dump();
    if (c.contains("base") && !c["base"].is_null()) d += " base " + c["base"].dump();
    return d;
}

// Returns the mismatches of one parsing case (empty when it passes).
std::string check_parse_case(const json& c) {
    std::string input = c.at("input").get<std::string>();
    std::expected<weburl::Url, weburl::ParseError> r =
        std::unexpected(weburl::ParseError{weburl::ParseErrorCode::InvalidBase});
    if (c.contains("base") && c["base"].is_string())
        r = weburl::parse(input, std::string_view(c["base"].get_ref<const std::string&>()));
    else
        r = weburl::parse(input);

    bool expect_failure = c.value("failure", false);
    if (expect_failure) {
        if (r) return "expected failure, got href " + show(r->href());
        return {};
    }
    if (!r) return "unexpected failure: " + std::string(r.error().text());

    std::string problems;
    auto field = [&](const char* name, std::string_view got) {
        if (!c.contains(name)) return;
        const std::string& want = c[name].get_ref<const std::string&>();
        if (got != want) problems += std::string("\n    ") + name + ": expected " + show(want) + ", got " + show(got);
    };
    field("href", r->href());
    field("protocol", r->protocol());
    field("username", r->username());
    field("password", r->password());
    field("host", r->host());
    field("hostname", r->hostname());
    field("port", r->port());
    field("pathname", r->pathname());
    field("search", r->search());
    field("hash", r->hash());
    if (c.contains("origin")) field("origin", r->origin());
    // The serialisation must parse back to itself.
    if (problems.empty()) {
        auto again = weburl::parse(r->href());
        if (!again || again->href() != r->href()) problems += "\n    href does not reparse to itself";
    }
    return problems;
}

std::string check_toascii_case(const json& c) {
    std::string input = c.at("input").get<std::string>();
    auto r = weburl::parse("https://" + input + "/x");
    if (c["output"].is_null()) {
        if (r) return "expected failure, got host " + show(r->host());
        return {};
    }
    const std::string& want = c["output"].get_ref<const std::string&>();
    if (!r) return "unexpected failure: " + std::string(r.error().text());
    std::string problems;
    if (r->host() != want) problems += "\n    host: expected " + show(want) + ", got " + show(r->host());
    if (r->hostname() != want) problems += "\n    hostname: expected " + show(want) + ", got " + show(r->hostname());
    if (r->pathname() != "/x") problems += "\n    pathname: got " + show(r->pathname());
    if (r->href() != "https://" + want + "/x")
        problems += "\n    href: expected " + show("https://" + want + "/x") + ", got " + show(r->href());
    return problems;
}

std::filesystem::path resolve(const std::filesystem::path& p) {
    if (std::filesystem::exists(p) || p.is_absolute()) return p;
    // A bare name such as "wpt-url/urltestdata.json" is looked up in the shared test data.
    auto shared = std::filesystem::path(korva::settings::kUrlTestDataDir) / p;
    return std::filesystem::exists(shared) ? shared : p;
}

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
        char c = s[k];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

// JSON text with every \u escape of a lone surrogate replaced by \uFFFD (the JSON reader
// refuses them); escapes of well-formed pairs and everything outside strings stay.
std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            out.push_back(c);
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text.substr(i, 2));
            ++i;
            continue;
        }
        auto unit = hex4(text, i + 2);
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
            out.append(text.substr(i, 2));
            ++i;
            continue;
        }
        if (*unit <= 0xDBFF && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u") {
            auto low = hex4(text, i + 8);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 11;
                continue;
            }
        }
        out.append("\\uFFFD");
        i += 5;
    }
    return out;
}

bool run_file(const std::filesystem::path& path, Tally& tally) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot open " << path << "\n";
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json data;
    try {
        data = json::parse(replace_lone_surrogates(text));
    } catch (const std::exception& e) {
        std::cerr << path << ": not valid JSON: " << e.what() << "\n";
        return false;
    }
    if (!data.is_array()) {
        std::cerr << path << ": expected a JSON array\n";
        return false;
    }
    for (const auto& c : data) {
        if (c.is_string()) continue;  // comment
        std::string problems;
        try {
            if (!c.is_object() || !c.contains("input") || !c["input"].is_string()) {
                problems = "malformed case " + c.dump();
            } else if (c.contains("output")) {
                problems = check_toascii_case(c);
            } else {
                problems = check_parse_case(c);
            }
        } catch (const std::exception& e) {
            problems = std::string("malformed case: ") + e.what();
        }
        if (problems.empty()) {
            ++tally.passed;
        } else {
            ++tally.failed;
            std::cout << "FAIL " << path.filename().string() << ": "
                      << (c.is_object() && c.contains("input") ? describe(c) : c.dump()) << ": " << problems << "\n";
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: url_conformance FILE...\n";
        return 2;
    }
    Tally tally;
    bool ok = true;
    for (int i = 1; i < argc; ++i) ok = run_file(resolve(argv[i]), tally) && ok;
    if (!ok) ++tally.failed;  // an unreadable file counts as a failure
    std::cout << tally.passed << " passed, " << tally.failed << " failed" << std::endl;
    return tally.failed > 0 ? 1 : 0;
}
