// Context records: versions and embedded assets.
#include <keel/context.hpp>

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace {

using namespace keel;

// Checks that version text is parsed strictly and printed back unchanged, and that embedded assets
// go in compressed and are unpacked when read. compress() makes the Brotli data that the asset
// test inserts.
TEST(SemVer, ParsesAndRefuses) {
    auto v = SemVer::parse("1.0.0");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (SemVer{1, 0, 0, "", ""}));
    EXPECT_EQ(v->to_string(), "1.0.0");
    auto full = SemVer::parse("12.3.45-rc.1+build.7");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (SemVer{12, 3, 45, "rc.1", "build.7"}));
    EXPECT_EQ(full->to_string(), "12.3.45-rc.1+build.7");
    // Among these are leading zeros, empty parts, a leading blank and a number too large for 64
    // bits (about 10^20 against a limit near 1.8 * 10^19).
    for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "a.b.c", "1.0.-1",
                            "1..0", " 1.0.0", "99999999999999999999.0.0"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Holds the room available on the way in and the number of bytes written on the way out, which
    // the resize then uses.
    std::size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data());
    out.resize(n);
    return out;
}

TEST(Assets, DecompressOnReadAndLookUpByExactKey) {
    Assets a;
    const std::string page = "<!doctype html>\n<html><body></body></html>\n";
    a.insert("/index.html", compress(page));
    a.insert("/broken.js", {1, 2, 3, 4});
    auto got = a.get("/index.html");
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), page);
    EXPECT_FALSE(a.get("index.html"));
    EXPECT_FALSE(a.get("/INDEX.html"));
    EXPECT_FALSE(a.get("/broken.js"));  // bytes that do not decompress give nothing
    EXPECT_TRUE(a.contains("/broken.js"));
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"/broken.js", "/index.html"}));
    a.insert("/empty", compress(""));
    // An empty asset is a found value with no bytes, unlike a missing key, which gives no value.
    EXPECT_EQ(a.get("/empty"), Bytes{});
}

}  // namespace
