// Configuration, package information, icons, the embedded page and the global page script of the
// generated context.
#include "base/glib_ptr.hpp"
#include "context/build_generated_context.hpp"
#include "korva/build_settings.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace settings = korva::settings;

// The tests compare the generated context with literal values and with the files it was made from,
// which they read from the source tree at run time. One context is built on first use and shared
// by all of them, so they only read it. The icon tests decode the image files with GdkPixbuf and
// put them through the same pixel check as the embedded icon.
const keel::Context& context() {
    static const keel::Context ctx = *korva::context::build_generated_context(korva::context::embedded_assets());
    return ctx;
}

// Resolved against the source directory set at build time, so the tests do not depend on the
// working directory.
fs::path source(std::string_view rel) { return fs::path(settings::kSourceDir) / rel; }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails the caller's comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Config, ConfigurationValues) {
    const keel::Configuration& c = context().config;
    EXPECT_EQ(c.product_name, "Korva-tile-toggle");
    EXPECT_EQ(c.version, "1.0.0");
    EXPECT_EQ(c.identifier, settings::kIdentifier);
    EXPECT_EQ(c.frontend_dist, "../dist-stub");
    EXPECT_TRUE(c.windows.empty());
    // One check for two optionals: it fails if either policy is set.
    EXPECT_FALSE(c.security.csp || c.security.dev_csp);
    EXPECT_EQ(c.security.pattern, keel::SecurityPattern::Plain);
    EXPECT_EQ(context().pattern, keel::SecurityPattern::Plain);
    EXPECT_TRUE(c.capabilities.empty());
    EXPECT_TRUE(c.with_global_page_object);
    EXPECT_FALSE(c.enable_gtk_app_id);
    EXPECT_FALSE(c.macos_private_api);
    EXPECT_EQ(c.plugins, keel::Json::object());
    EXPECT_EQ(c.bundle.rpm_release, "1");
    EXPECT_EQ(c.bundle.android_min_sdk_version, 24u);
}

TEST(Config, BundleIconsAreTheFiveFilesInOrder) {
    const std::vector<std::string>& icons = context().config.bundle.icons;
    // The order counts: the names are compared index by index.
    const std::vector<std::string> names = {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png", "icon.ico"};
    ASSERT_EQ(icons.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        fs::path p(icons[i]);
        EXPECT_TRUE(p.is_absolute()) << icons[i];
        EXPECT_EQ(p.filename(), names[i]);
        EXPECT_EQ(p.parent_path().filename(), "desktop-icons");
        EXPECT_TRUE(fs::is_regular_file(p)) << icons[i];
    }
}

TEST(Config, PackageInformation) {
    const keel::PackageInfo& p = context().package_info;
    EXPECT_EQ(p.name, "Korva-tile-toggle");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(p.version, (keel::SemVer{1, 0, 0, "", ""}));
    EXPECT_EQ(p.version.to_string(), context().config.version);
    EXPECT_EQ(p.authors, "Korva");
    EXPECT_EQ(p.description, "Korva desktop standalone \u2014 tile-toggle");
    // The size is in bytes: 38 characters, of which the dash takes three bytes in UTF-8, make 40.
    EXPECT_EQ(p.description.size(), 40u);
    EXPECT_EQ(p.package_name, "korva_tile_toggle");
}

TEST(Config, GlobalPageScriptIsTheOneEntry) {
    // Both assertions must come first: front() needs a present and non-empty list.
    ASSERT_TRUE(context().global_scripts.has_value());
    ASSERT_EQ(context().global_scripts->size(), 1u);
    EXPECT_EQ(context().global_scripts->front(), keel::global_page_script());
}

TEST(Assets, IndexHtmlDecompressesToThePage) {
    const keel::Assets& assets = context().assets;
    EXPECT_EQ(assets.keys(), std::vector<std::string>{"/index.html"});
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    const std::string text(page->begin(), page->end());
    EXPECT_EQ(text, read_file(source("src/context/dist-stub/index.html")));
    EXPECT_EQ(std::ranges::count(text, '\n'), 10);
    EXPECT_TRUE(text.starts_with("<!doctype html>\n<!--\n"));
    EXPECT_TRUE(text.ends_with("\n-->\n<html><body></body></html>\n"));
    // The page has no inline script or style, which fits the empty hash lists below.
    EXPECT_EQ(text.find("<script"), std::string::npos);
    EXPECT_EQ(text.find("<style"), std::string::npos);
    EXPECT_TRUE(assets.global_script_hashes.empty());
    EXPECT_TRUE(assets.inline_script_hashes.empty());
}

TEST(Assets, OtherPathsGiveNothing) {
    const keel::Assets& assets = context().assets;
    // The lookup is exact: no added slash, no folding of case, no default page for "/", and no
    // query cut off.
    for (const char* path : {"index.html", "/index.htm", "/index.html/", "/INDEX.html", "/", "", "/index.html?x"})
        EXPECT_FALSE(assets.get(path).has_value()) << path;
}

// Straight-alpha RGBA: corners fully transparent, the middle opaque, most of the square opaque.
void expect_rounded_square(const std::uint8_t* rgba, std::size_t width, std::size_t height, std::size_t stride,
                           const std::string& what) {
    // The stride is in bytes and may be larger than width * 4. In the 32-pixel icon with stride
    // 128, the alpha of pixel (31, 0) is byte 31 * 4 + 3 = 127, the last of its row.
    auto alpha = [&](std::size_t x, std::size_t y) { return rgba[y * stride + x * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << what;
    EXPECT_EQ(alpha(width - 1, 0), 0) << what;
    EXPECT_EQ(alpha(0, height - 1), 0) << what;
    EXPECT_EQ(alpha(width - 1, height - 1), 0) << what;
    EXPECT_EQ(alpha(width / 2, height / 2), 255) << what;
    EXPECT_EQ(alpha(width / 2, 0), 255) << what;  // the edge between the corners is solid
    std::size_t opaque = 0;
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) opaque += alpha(x, y) == 255;
    // More than 80 percent, in whole numbers: a 32x32 icon has 1024 pixels, so 820 opaque ones
    // pass (8200 > 8192) and 819 do not.
    EXPECT_GT(opaque * 10, width * height * 8) << what;
}

TEST(Icons, DefaultWindowIconIsTheDecoded32x32) {
    ASSERT_TRUE(context().default_window_icon.has_value());
    const keel::Icon& icon = *context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels of 4 bytes, without padding between rows.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    expect_rounded_square(icon.rgba.data(), 32, 32, 32 * 4, "default window icon");
    EXPECT_FALSE(context().app_icon.has_value());
    EXPECT_FALSE(context().tray_icon.has_value());

    base::GErrorPtr error;
    // The loader returns a new reference, so it is adopted; ref() would add a second one and leak
    // the image.
    const auto owned = base::GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_file(source("desktop-icons/32x32.png").c_str(), base::out(error)));
    GdkPixbuf* pb = owned.get();
    ASSERT_NE(pb, nullptr) << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pb), 4);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    const guint8* px = gdk_pixbuf_read_pixels(pb);
    // Compared row by row, 128 bytes each, because the pixbuf may pad its rows while the embedded
    // icon does not.
    for (int y = 0; y < 32; ++y)
        EXPECT_EQ(0, std::memcmp(px + y * stride, icon.rgba.data() + y * 128, 128)) << "row " << y;
}

TEST(Icons, CommittedFilesAreRoundedSquares) {
    struct Case {
        const char* file;
        int side;
    };
    // icon.ico: the loader picks one of its images; any of them must be the same drawing.
    const Case cases[] = {
        {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"icon.png", 0}, {"icon.ico", 0}};
    for (const Case& c : cases) {
        base::GErrorPtr error;
        const auto owned = base::GObjectPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_file(source(std::string("desktop-icons/") + c.file).c_str(), base::out(error)));
        GdkPixbuf* pb = owned.get();
        ASSERT_NE(pb, nullptr) << c.file << ": " << (error ? error->message : "");
        const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
        EXPECT_EQ(w, h) << c.file;
        // Side 0 stands for a size that is not fixed here; such an image must still be square.
        if (c.side) {
            EXPECT_EQ(w, c.side) << c.file;
        }
        // The pixel check reads every fourth byte as alpha, so an image with three channels must
        // stop here.
        ASSERT_EQ(gdk_pixbuf_get_n_channels(pb), 4) << c.file;
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb)) << c.file;
        expect_rounded_square(gdk_pixbuf_read_pixels(pb), static_cast<std::size_t>(w), static_cast<std::size_t>(h),
                              static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pb)), c.file);
    }
}

}  // namespace
