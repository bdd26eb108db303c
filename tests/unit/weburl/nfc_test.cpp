// NFC of the IDNA step against the Unicode normalisation conformance cases (a selection made
// by data/make_nfc_cases.py): each source, its NFD and its NFC must all compose to the NFC.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "unicode.hpp"

namespace {

std::u32string code_points(const std::string& field) {
    std::u32string out;
    std::istringstream in(field);
    std::string hex;
    while (in >> hex) out.push_back(static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
    return out;
}

std::string show(std::u32string_view s) {
    std::ostringstream o;
    for (char32_t c : s) o << std::hex << std::uppercase << static_cast<unsigned long>(c) << ' ';
    return o.str();
}

TEST(WeburlNfc, ComposesLikeTheConformanceCases) {
    std::ifstream in(WEBURL_NFC_CASES);
    ASSERT_TRUE(in) << "cannot open " << WEBURL_NFC_CASES;
    std::string line;
    int cases = 0, failures = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string source, nfc, nfd;
        std::getline(fields, source, ';');
        std::getline(fields, nfc, ';');
        std::getline(fields, nfd, ';');
        const std::u32string want = code_points(nfc);
        for (const std::string& from : {source, nfd, nfc}) {
            std::u32string got = code_points(from);
            weburl::detail::to_nfc(got);
            if (got != want && ++failures <= 20)
                ADD_FAILURE() << "NFC of " << show(code_points(from)) << "gave " << show(got) << "want " << show(want);
        }
        ++cases;
    }
    EXPECT_GT(cases, 5000);  // the file was read whole
    EXPECT_EQ(failures, 0);
}

}  // namespace
