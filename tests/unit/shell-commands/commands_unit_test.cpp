// The shell's page-command parts without a display: decoders, name and label rules, the chunk
// base64, progress, speech arguments, the update slot on real files, and child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/args.hpp"
#include "commands/child_process.hpp"
#include "commands/open_app_window.hpp"
#include "commands/tts.hpp"
#include "commands/updater.hpp"
#include "commands/window_commands.hpp"
#include "recording_tools.hpp"
#include "temp_dir.hpp"
#include "scoped_env.hpp"

namespace fs = std::filesystem;
using namespace korva::shell;

namespace {

keel::Args json_args(const char* text) { return keel::Args(keel::Json::parse(text)); }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using korva::test::ScopedEnv;
using korva::test::TempDir;

}  // namespace

// ---- decoders ----------------------------------------------------------------------------------

TEST(Decoders, FramesEveryFailureAndKeepsAbsentApart) {
    const std::string frame_total = "invalid args `total` for command `korva_update_begin`: ";
    struct Case {
        const char* args;
        std::optional<std::uint64_t> value;
        std::string error;  // empty: decodes to value
    } cases[] = {
        {R"({})", std::nullopt, ""},
        {R"({"total":null})", std::nullopt, ""},
        {R"({"total":0})", 0, ""},
        {R"({"total":18446744073709551615})", 18446744073709551615ull, ""},
        {R"({"total":-5})", std::nullopt, frame_total + "invalid value: integer `-5`, expected u64"},
        {R"({"total":1.5})", std::nullopt, frame_total + "invalid type: floating point `1.5`, expected u64"},
        {R"({"total":1e30})", std::nullopt, frame_total + "invalid type: floating point `1e+30`, expected u64"},
        {R"({"total":"3"})", std::nullopt, frame_total + "invalid type: string \"3\", expected u64"},
        {R"({"total":true})", std::nullopt, frame_total + "invalid type: boolean `true`, expected u64"},
        {R"({"total":[1]})", std::nullopt, frame_total + "invalid type: sequence, expected u64"},
        {R"({"Total":5})", std::nullopt, ""},  // keys match exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto got = decode_optional_u64_arg("korva_update_begin", json_args(c.args), "total");
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(Decoders, RequiredTextOptionalTextAndRate) {
    const auto text = [](const char* a) { return decode_string_arg("tts_speak", json_args(a), "text"); };
    EXPECT_EQ(text(R"({"text":"hi"})").value(), "hi");
    EXPECT_EQ(text(R"({"text":""})").value(), "");
    EXPECT_EQ(text(R"({})").error(),
              "invalid args `text` for command `tts_speak`: command tts_speak missing required key text");
    EXPECT_EQ(text(R"([1,2])").error(),
              "invalid args `text` for command `tts_speak`: command tts_speak missing required key text");
    EXPECT_EQ(text(R"({"text":null})").error(),
              "invalid args `text` for command `tts_speak`: invalid type: null, expected a string");
    EXPECT_TRUE(
        text(R"({"text":12})").error().starts_with("invalid args `text` for command `tts_speak`: invalid type: "));
    EXPECT_EQ(text(R"({"text":{}})").error(),
              "invalid args `text` for command `tts_speak`: invalid type: map, expected a string");

    const keel::Args bytes(keel::Bytes{1, 2, 3});
    EXPECT_EQ(decode_string_arg("korva_update_chunk", bytes, "data").error(),
              "invalid args `data` for command `korva_update_chunk`: command korva_update_chunk expected a value "
              "for key data but the IPC call used a bytes payload");
    EXPECT_FALSE(decode_optional_string_arg("tts_speak", bytes, "lang").has_value());

    const auto lang = [](const char* a) { return decode_optional_string_arg("tts_speak", json_args(a), "lang"); };
    EXPECT_EQ(lang(R"({})").value(), std::nullopt);
    EXPECT_EQ(lang(R"({"lang":null})").value(), std::nullopt);
    EXPECT_EQ(lang(R"({"lang":""})").value(), std::optional<std::string>(""));
    EXPECT_EQ(lang(R"({"lang":5})").error(),
              "invalid args `lang` for command `tts_speak`: invalid type: integer `5`, expected a string");

    const auto rate = [](const char* a) { return decode_rate_arg("tts_speak", json_args(a), "rate"); };
    EXPECT_EQ(rate(R"({})").value(), 1.0f);
    EXPECT_EQ(rate(R"({"rate":null})").value(), 1.0f);
    EXPECT_EQ(rate(R"({"rate":2})").value(), 2.0f);
    EXPECT_EQ(rate(R"({"rate":1.755})").value(), 1.755f);
    EXPECT_EQ(rate(R"({"rate":1e300})").value(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(rate(R"({"rate":"1"})").error(),
              "invalid args `rate` for command `tts_speak`: invalid type: string \"1\", expected f32");

    const auto width = [](const char* a) { return decode_optional_f64_arg("korva_window_ctl", json_args(a), "width"); };
    EXPECT_EQ(width(R"({"width":-3})").value(), -3.0);
    EXPECT_EQ(width(R"({"width":null})").value(), std::nullopt);
    EXPECT_EQ(width(R"({"width":"wide"})").error(),
              "invalid args `width` for command `korva_window_ctl`: invalid type: string \"wide\", expected f64");
}

TEST(Decoders, LongTextsAreCutInTheDescription) {
    const std::string big(5000, 'A');
    auto got = decode_optional_u64_arg("korva_update_begin", keel::Args(keel::Json{{"total", big}}), "total");
    ASSERT_FALSE(got.has_value());
    EXPECT_LT(got.error().size(), 200u);
    EXPECT_NE(got.error().find("AAAA...\""), std::string::npos);
}

// ---- text-to-speech parts -----------------------------------------------------------------------

TEST(Speech, RateWordsIn32BitArithmetic) {
    const struct {
        float rate;
        const char* word;
    } cases[] = {{0.0f, "-90"},
                 {-3.0f, "-90"},
                 {0.1f, "-90"},
                 {0.5f, "-50"},
                 {1.0f, "0"},
                 {1.25f, "25"},
                 {1.5f, "50"},
                 {1.755f, "76"},
                 {2.0f, "100"},
                 {7.0f, "100"},
                 {0.375f, "-63"},
                 {1.125f, "13"},
                 {std::numeric_limits<float>::infinity(), "100"},
                 {std::numeric_limits<float>::quiet_NaN(), "0"}};
    for (const auto& c : cases) EXPECT_EQ(rate_word(c.rate), c.word) << c.rate;
}

TEST(Speech, ArgumentVectors) {
    using V = std::vector<std::string>;
    EXPECT_EQ(speak_arguments("hi", std::nullopt, 1.0f), (V{"-r", "0", "--", "hi"}));
    EXPECT_EQ(speak_arguments("hi", "fa-IR", 1.5f), (V{"-r", "50", "-l", "fa", "--", "hi"}));
    EXPECT_EQ(speak_arguments("-x", "en_US", 1.0f), (V{"-r", "0", "-l", "en", "--", "-x"}));
    EXPECT_EQ(speak_arguments(" a ", "zh-Hant-TW", 1.0f), (V{"-r", "0", "-l", "zh", "--", " a "}));
    EXPECT_EQ(speak_arguments("a", "", 1.0f), (V{"-r", "0", "-l", "", "--", "a"}));
    EXPECT_EQ(speak_arguments("a", "_x", 1.0f), (V{"-r", "0", "-l", "", "--", "a"}));
    EXPECT_EQ(speak_arguments("a", "FR", 1.0f), (V{"-r", "0", "-l", "FR", "--", "a"}));
}

TEST(Speech, CutsAtScalarValuesAndTestsUnicodeBlanks) {
    const std::string ascii(500, 'a');
    EXPECT_EQ(first_scalars(ascii, 400).size(), 400u);
    std::string persian;
    for (int i = 0; i < 400; ++i) persian += "\xD8\xB3";  // 400 letters, 800 bytes
    EXPECT_EQ(first_scalars(persian, 400), persian);
    EXPECT_EQ(first_scalars(persian + "\xD8\xB3", 400), persian);
    EXPECT_EQ(first_scalars("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");

    EXPECT_TRUE(is_unicode_blank(""));
    EXPECT_TRUE(is_unicode_blank(" \n\t\r \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // NBSP, ideographic, LS
    EXPECT_FALSE(is_unicode_blank(" \xE2\x80\x8B "));                           // zero-width space is not
    EXPECT_FALSE(is_unicode_blank("  x  "));
}

// ---- window label -------------------------------------------------------------------------------

TEST(WindowLabel, KeepsSafeCharactersUpTo48) {
    const struct {
        std::optional<std::string> in;
        std::string out;
    } cases[] = {{std::nullopt, "korva-game"},
                 {"", "korva-game"},
                 {"!!! ...", "korva-game"},
                 {"hello world!", "helloworld"},
                 {"a/b.c_d-e\xD8\xB3", "abc_d-e"},
                 {std::string(60, 'q'), std::string(48, 'q')},
                 {"main", "main"}};
    for (const auto& c : cases) EXPECT_EQ(window_label(c.in), c.out);
}

// ---- installer parts ----------------------------------------------------------------------------

TEST(InstallerName, SanitisingAndKinds) {
    const struct {
        std::string in;
        std::optional<std::string> name;
        bool supported;
    } cases[] = {
        {"../../x/Setup 2.0.EXE", "Setup2.0.EXE", true},
        {"C:\\dl\\a/b\\tool.msi", "tool.msi", true},
        {"...exe.", "exe", false},
        {"\xD9\x86\xD8\xB5\xD8\xA8.deb", "deb", false},
        {std::string(129, 'a') + ".msi", std::nullopt, false},
        {std::string(124, 'a') + ".msi", std::string(124, 'a') + ".msi", true},
        {"dir/", std::nullopt, false},
        {"dir\\", std::nullopt, false},
        {"...", std::nullopt, false},
        {"Korva.AppImage", "Korva.AppImage", true},
        {"k: v.deb", "kv.deb", true},
        {"a.appimage.txt", "a.appimage.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto got = sanitize_installer_name(c.in);
        EXPECT_EQ(got, c.name);
        if (got) {
            EXPECT_EQ(is_supported_installer(*got), c.supported);
        }
    }
}

TEST(ChunkBase64, LenientRules) {
    const struct {
        std::string in;
        std::optional<std::string> out;  // nullopt: "bad base64"
    } cases[] = {
        {"QUJD", "ABC"},
        {"QU\nJD", "ABC"},
        {" Q\tU\r\nJ D ", "ABC"},
        {"QQ", "A"},
        {"Q", ""},
        {"", ""},
        {"QUJD=", "ABC"},
        {"QUJD=\x01-_!!not base64", "ABC"},
        {"QUJ-D", std::nullopt},
        {"QUJ_", std::nullopt},
        {"QU\vJD", std::nullopt},
        {"QU\fJD", std::nullopt},
        {"QUJD\xC3\xA9", std::nullopt},
        {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
        {"SGVsbG8sIHdvcmxkIQ", "Hello, world!"},
        {"SGVsbG8s\nIHdvcmxk\nIQ==", "Hello, world!"},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<std::uint8_t> out;
        const bool ok = lenient_base64_decode(c.in, out);
        ASSERT_EQ(ok, c.out.has_value());
        if (ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), *c.out);
        }
    }
}

TEST(ChunkBase64, FastAndSlowPathsAgreeOnEveryAlignment) {
    std::string raw;
    for (int i = 0; i < 3000; ++i) raw += static_cast<char>((i * 7919) & 0xFF);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i + 2 < raw.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                           static_cast<unsigned char>(raw[i + 2]);
        for (int k = 3; k >= 0; --k) b64 += alphabet[(v >> (6 * k)) & 63];
    }
    for (std::size_t gap = 1; gap < 20; ++gap) {
        std::string spaced;
        for (std::size_t i = 0; i < b64.size(); ++i) {
            if (i % (gap * 3 + 1) == gap) spaced += '\n';
            spaced += b64[i];
        }
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(lenient_base64_decode(spaced, out));
        ASSERT_EQ(std::string(out.begin(), out.end()), raw) << gap;
    }
}

TEST(Progress, PercentAndPayloadOrder) {
    EXPECT_EQ(progress_percent(5, 0), -1);
    EXPECT_EQ(progress_percent(1, 3), 33);
    EXPECT_EQ(progress_percent(2, 3), 67);
    EXPECT_EQ(progress_percent(1, 200), 1);  // 0.5 rounds away from zero
    EXPECT_EQ(progress_percent(9, 3), 100);
    EXPECT_EQ(progress_payload_text({4096, 16384, 25}), R"({"received":4096,"total":16384,"percent":25})");
    EXPECT_EQ(progress_payload_text({1, 0, -1}), R"({"received":1,"total":0,"percent":-1})");
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(path_text("/tmp/a\xD8\xB3"), "/tmp/a\xD8\xB3");
    EXPECT_EQ(path_text("/tmp/\xFF"
                        "a"),
              "/tmp/\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(path_text("/tmp/\xE2\x82"), "/tmp/\xEF\xBF\xBD");
    EXPECT_EQ(path_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

// ---- update slot with real files ----------------------------------------------------------------

class UpdateFiles : public ::testing::Test {
protected:
    TempDir tmp{"shell-commands"};
    ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    fs::path folder() const { return tmp.path() / "korva-update"; }
};

TEST(UpdateFolder, TmpdirAsSetElseTmp) {
    {
        ScopedEnv e("TMPDIR", "/x/y");
        EXPECT_EQ(download_folder(), fs::path("/x/y/korva-update"));
    }
    {
        ScopedEnv e("TMPDIR", "");
        EXPECT_EQ(download_folder(), fs::path("korva-update"));
    }
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::unsetenv("TMPDIR");
    EXPECT_EQ(download_folder(), fs::path("/tmp/korva-update"));
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST_F(UpdateFiles, BeginMakesAPrivateFolderAndTruncates) {
    UpdateSlot slot;
    auto path = update_begin(slot, "../../x/Setup 2.0.EXE", 6);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(path->get<std::string>(), (folder() / "Setup2.0.EXE").string());
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_EQ(append_chunk(slot, "QUJD").value().received, 3u);
    EXPECT_EQ(read_file(folder() / "Setup2.0.EXE"), "ABC");
    auto again = update_begin(slot, "Setup2.0.EXE", std::nullopt);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(read_file(folder() / "Setup2.0.EXE"), "");
    const auto p = append_chunk(slot, "QQ").value();
    EXPECT_EQ(p.received, 1u);
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.percent, -1);

    EXPECT_EQ(update_begin(slot, "...exe.", 1).error(), "unsupported installer kind");
    EXPECT_EQ(update_begin(slot, "dir/", 1).error(), "bad installer name");
}

TEST_F(UpdateFiles, UnsafeFoldersAreRefusedAndNothingIsWritten) {
    UpdateSlot slot;
    const auto elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"symlink", [&] { fs::create_directory_symlink(elsewhere, folder()); }, "not a real directory"},
        {"another user",
         [&] {
             fs::create_directory(folder());
             ::chmod(folder().c_str(), 0700);
             ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
         },
         "owned by another user"},
        {"a file", [&] { std::ofstream(folder()) << "x"; }, "not a real directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user" && ::geteuid() != 0) continue;  // needs chown
        fs::remove_all(folder());
        c.make();
        auto got = update_begin(slot, "Korva.AppImage", 10);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "download folder " + folder().string() + " refused: " + c.reason);
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(append_chunk(slot, "QUJD").error(), "no download in progress");
    }
}

TEST_F(UpdateFiles, OwnLooseFolderIsTightenedToPrivate) {
    UpdateSlot slot;
    // What a sibling shell leaves under a desktop umask, and looser still.
    for (const ::mode_t mode : {0775, 0777, 0770, 0755, 01777}) {
        SCOPED_TRACE(mode);
        fs::remove_all(folder());
        fs::create_directory(folder());
        ASSERT_EQ(::chmod(folder().c_str(), mode), 0);
        ASSERT_TRUE(update_begin(slot, "Korva.AppImage", 10).has_value());
        struct stat st {};
        ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST_F(UpdateFiles, PlantedLinkAsTheFileIsNotFollowed) {
    UpdateSlot slot;
    fs::create_directory(folder(), tmp.path());
    ::chmod(folder().c_str(), 0700);
    const auto target = tmp.path() / "victim";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, folder() / "x.deb");
    ASSERT_TRUE(update_begin(slot, "x.deb", 1).has_value());  // the link goes, a fresh file takes its place
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder() / "x.deb")));
    ASSERT_TRUE(append_chunk(slot, "QQ").has_value());
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(read_file(folder() / "x.deb"), "A");
}

TEST_F(UpdateFiles, OldInstallerIsReplacedByAFreshFile) {
    UpdateSlot slot;
    fs::create_directory(folder(), tmp.path());
    ::chmod(folder().c_str(), 0700);
    // An old installer another name points at: a fresh file must not write through the old one.
    std::ofstream(folder() / "y.deb") << "old installer";
    fs::create_hard_link(folder() / "y.deb", tmp.path() / "other-name");
    ASSERT_TRUE(update_begin(slot, "y.deb", 1).has_value());
    ASSERT_TRUE(append_chunk(slot, "QQ").has_value());
    EXPECT_EQ(read_file(folder() / "y.deb"), "A");
    EXPECT_EQ(read_file(tmp.path() / "other-name"), "old installer");
}

TEST_F(UpdateFiles, PoisonedSlotAnswersAndChangesNothing) {
    UpdateSlot slot;
    ASSERT_TRUE(update_begin(slot, "a.deb", 3).has_value());
    ASSERT_TRUE(append_chunk(slot, "QUJD").has_value());
    try {
        auto held = slot.lock();
        ASSERT_TRUE(held.has_value());
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {}
    EXPECT_TRUE(slot.is_poisoned());
    EXPECT_EQ(update_begin(slot, "a.deb", 3).error(), "state poisoned");
    EXPECT_EQ(read_file(folder() / "a.deb"), "ABC");  // not truncated
    EXPECT_EQ(append_chunk(slot, "QUJD").error(), "state poisoned");
    EXPECT_EQ(append_chunk(slot, "-").error(), "bad base64");
    EXPECT_EQ(launch_installer(slot).error(), "state poisoned");
    EXPECT_EQ(read_file(folder() / "a.deb"), "ABC");
}

TEST_F(UpdateFiles, InstallChecksSizesThenLaunches) {
    korva::test::RecordingTools tools(tmp.path() / "bin");
    tools.add("xdg-open");
    ScopedEnv path("PATH", tools.dir().string());
    UpdateSlot slot;

    EXPECT_EQ(launch_installer(slot).error(), "no download in progress");
    ASSERT_TRUE(update_begin(slot, "pkg.deb", std::nullopt).has_value());
    ASSERT_TRUE(append_chunk(slot, "").has_value());
    EXPECT_EQ(launch_installer(slot).error(), "incomplete download");

    ASSERT_TRUE(update_begin(slot, "pkg.deb", 2).has_value());
    ASSERT_EQ(append_chunk(slot, "QUJD").value().percent, 100);
    EXPECT_EQ(launch_installer(slot).error(), "size mismatch");

    ASSERT_TRUE(update_begin(slot, "pkg.deb", 3).has_value());
    ASSERT_TRUE(append_chunk(slot, "QUJD").has_value());
    { std::ofstream(folder() / "pkg.deb", std::ios::app) << "Z"; }  // changed behind the slot
    EXPECT_EQ(launch_installer(slot).error(), "incomplete download");

    ASSERT_TRUE(update_begin(slot, "pkg.deb", 3).has_value());
    ASSERT_TRUE(append_chunk(slot, "QUJD").has_value());
    auto answer = launch_installer(slot);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->get<std::string>(), (folder() / "pkg.deb").string());
    for (int i = 0; i < 200 && tools.calls("xdg-open").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tools.calls("xdg-open"), (std::vector<std::vector<std::string>>{{(folder() / "pkg.deb").string()}}));

    fs::remove(folder() / "pkg.deb");
    EXPECT_EQ(launch_installer(slot).error(), "incomplete download");
    EXPECT_FALSE(append_chunk(slot, "QUJD").has_value());  // deleted meanwhile: not re-created
    EXPECT_FALSE(fs::exists(folder() / "pkg.deb"));
}

TEST_F(UpdateFiles, InstallerKinds) {
    UpdateSlot slot;
    // An exe this system cannot run: the exec-format error, not a shell's attempt at it. The
    // file is made without execute bits, so as it lands it is refused even before that.
    ASSERT_TRUE(update_begin(slot, "Setup.exe", 4).has_value());
    ASSERT_TRUE(append_chunk(slot, "TVqQAA").has_value());  // "MZ" header bytes
    ::chmod((folder() / "Setup.exe").c_str(), 0644);
    EXPECT_EQ(launch_installer(slot).error(), "Failed to start installer: " + std::system_category().message(EACCES));
    ::chmod((folder() / "Setup.exe").c_str(), 0755);
    EXPECT_EQ(launch_installer(slot).error(), "Failed to start installer: " + std::system_category().message(ENOEXEC));

    // An AppImage: made 0755 whatever it was, then run itself.
    const auto marker = tmp.path() / "ran";
    const std::string script = "#!/bin/sh\necho \"$#:$*\" > " + marker.string() + "\n";
    ASSERT_TRUE(update_begin(slot, "New.AppImage", script.size()).has_value());
    std::string b64;
    {
        static const char* al = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s = script;
        unsigned acc = 0;
        int bits = 0;
        for (unsigned char ch : s) {
            acc = (acc << 8) | ch;
            bits += 8;
            while (bits >= 6) b64 += al[(acc >> (bits -= 6)) & 63];
        }
        if (bits) b64 += al[(acc << (6 - bits)) & 63];
    }
    ASSERT_EQ(append_chunk(slot, b64).value().received, script.size());
    ::chmod((folder() / "New.AppImage").c_str(), 0600);
    ASSERT_TRUE(launch_installer(slot).has_value());
    struct stat st {};
    ASSERT_EQ(::stat((folder() / "New.AppImage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (int i = 0; i < 300 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(marker), "0:\n");
}

// ---- child processes ----------------------------------------------------------------------------

class Children : public ::testing::Test {
protected:
    TempDir tmp{"shell-commands"};
    korva::test::RecordingTools tools{tmp.path() / "bin"};
    void SetUp() override { tools.add("rec"); }
    std::vector<std::vector<std::string>> wait_for_calls(std::size_t n) {
        for (int i = 0; i < 300 && tools.calls("rec").size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return tools.calls("rec");
    }
};

TEST_F(Children, ArgumentsArePassedAsWordsWithoutAShell) {
    ScopedEnv path("PATH", "/nonexistent:" + tools.dir().string());
    const std::vector<std::string> args{"-- x", "$(touch " + (tmp.path() / "pwned").string() + ")", "", "a\nb", "*"};
    ASSERT_TRUE(child::start_detached({"rec", args, true}).has_value());
    EXPECT_EQ(wait_for_calls(1), (std::vector<std::vector<std::string>>{args}));
    EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
    EXPECT_EQ(child::run_and_wait({"rec", {"1"}, true}, std::chrono::seconds(5)), 0);
    EXPECT_EQ(tools.calls("rec").size(), 2u);
}

TEST_F(Children, DetachedChildrenLeaveNoZombie) {
    ScopedEnv path("PATH", tools.dir().string());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(child::start_detached({"rec", {std::to_string(i)}, true}).has_value());
    wait_for_calls(5);
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // nothing of ours to collect, ever
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(Children, StartFailuresCarryTheSystemText) {
    ScopedEnv path("PATH", tools.dir().string());
    EXPECT_EQ(child::start_detached({"no-such-tool", {}, true}).error(), std::system_category().message(ENOENT));
    const auto not_exec = tmp.path() / "plain";
    std::ofstream(not_exec) << "data";
    ::chmod(not_exec.c_str(), 0644);
    if (::geteuid() != 0) {
        EXPECT_EQ(child::start_detached({not_exec.string(), {}, true}).error(), std::system_category().message(EACCES));
    }
    ::chmod(not_exec.c_str(), 0755);
    EXPECT_EQ(child::start_detached({not_exec.string(), {}, true}).error(), std::system_category().message(ENOEXEC));
    EXPECT_EQ(child::run_and_wait({"no-such-tool", {}, true}, std::chrono::seconds(1)), std::nullopt);
}

TEST_F(Children, WaitedChildrenHaveABound) {
    tools.add("slow", 0, "exec /bin/sleep 30\n");
    tools.add("fails", 3);
    ScopedEnv path("PATH", tools.dir().string());
    EXPECT_EQ(child::run_and_wait({"fails", {}, true}, std::chrono::seconds(5)), 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child::run_and_wait({"slow", {}, true}, std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // the killed child was collected
}
