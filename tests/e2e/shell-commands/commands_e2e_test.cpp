// The shell's page commands from real pages: a keel application with the generated context and
// the shell's dispatcher, pages at the panel's https origin, real windows under openbox, real
// files and real child processes. Tools the desktop lacks (spd-say, xdg-open) are recording
// scripts on the PATH this process sets for itself; which is the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

#include "build_generated_context.hpp"
#include "keel_fixture.hpp"
#include "korva/build_settings.hpp"
#include "commands/dispatch.hpp"
#include "panel/panel.hpp"
#include "commands/updater.hpp"
#include "recording_tools.hpp"

namespace fs = std::filesystem;
using keel::Json;
using keel::testing::TestApp;

namespace {

// Set once in main, before any thread: this process's own tools, temporary folder and records.
fs::path g_root;
// These folders are computed on each call because g_root is empty until main sets it; a constant
// at namespace level would be built too early.
fs::path tools_dir() { return g_root / "bin"; }
fs::path records_dir() { return g_root / "records"; }
// This is the TMPDIR that main sets, plus the folder name used by the update commands. The
// Installer tests look here for what the shell wrote.
fs::path download_dir() { return g_root / "tmp" / "korva-update"; }
korva::test::RecordingTools tools() { return korva::test::RecordingTools(tools_dir()); }

std::string panel_page(std::string_view path = "/app/tile-toggle") {
    return "https://" + std::string(korva::settings::kPanelHost) + std::string(path);
}

// Binary mode keeps the NUL bytes that the recorded argument lists contain. A file that cannot be
// opened reads as an empty string, so a comparison fails instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Encodes with padding by collecting bits and giving out six at a time. For "A" (65) the first
// character is 65 >> 2 = 16, Q; the two bits left over become (65 << 4) & 63 = 16, Q again, and
// the padding makes it QQ==.
std::string base64(std::string_view raw) {
    static const char* al = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    // The unsigned type keeps bytes from 0x80 up from being sign-extended into acc. Old bits run
    // off the top of acc without harm: at most 13 are pending, and the mask picks out the six in
    // use.
    for (unsigned char c : raw) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) out += al[(acc >> (bits -= 6)) & 63];
    }
    // One or two input bytes at the end leave 2 or 4 bits, which are filled up with zero bits on
    // the right to make one more character.
    if (bits) out += al[(acc << (6 - bits)) & 63];
    while (out.size() % 4) out += '=';
    return out;
}

// A failure is thrown, because the result is needed as a plain value inside the start-up
// expression of shell(). gtest reports the exception as a failure of the running test.
keel::Context shell_context() {
    auto c = korva::context::build_generated_context(korva::context::embedded_assets());
    if (!c) throw std::runtime_error("context: " + c.error());
    return std::move(*c);
}

// The update commands work on the UpdateSlot held as managed state, so it has to be there before a
// page can call them.
keel::Status setup_slot(keel::App& app) {
    korva::shell::manage_update_slot(app);
    return {};
}

// The application starts on first use and is then shared by all tests of the process. Windows and
// managed state therefore carry over from one test to the next, which is why tests close their
// windows and why PoisonedSlot affects what may run after it.
TestApp& shell() {
    static std::unique_ptr<TestApp> app = [] {
        auto a = TestApp::start(
            {.context = shell_context(), .handler = korva::shell::dispatch_command, .setup = setup_slot});
        if (!a) throw std::runtime_error("keel: " + a.error());
        return std::move(*a);
    }();
    return *app;
}

const std::string kBlank = keel::testing::html_page("<p>panel</p>");

// A child writing a file raises no loop event: poll for it.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The result is false when the time runs out. Callers that drop it check the state themselves
    // afterwards.
    return shell().poll_until(done, timeout);
}

// A window with label on a page at base_url, replacing one of that label.
keel::Window page(const std::string& label, const std::string& base_url = panel_page()) {
    auto& s = shell();
    // A label stays taken until its window is really gone, so building straight after close()
    // would fail. Handles to the replaced window that a test still holds are dead from here on.
    if (auto old = s.app().get_window(label)) {
        (void)old->close();
        wait_for([&] { return !old->is_alive(); }, std::chrono::seconds(10));
    }
    auto w = s.open_html(label, kBlank, base_url);
    if (!w) throw std::runtime_error("window " + label + ": " + w.error());
    return *w;
}

// The command name is quoted as a JSON string, while args_js is pasted in as a JavaScript
// expression. That lets a test pass new Uint8Array([1, 2, 3]) or 'a'.repeat(500). A rejected
// invoke comes back as the error side of the result.
std::expected<Json, std::string> call(keel::Window& w, std::string_view cmd, std::string_view args_js = "{}") {
    return shell().eval_json(
        w, "return await window.__KEEL__.core.invoke(" + Json(cmd).dump() + ", " + std::string(args_js) + ");");
}

// Commands that return nothing answer null. Both this constant and err() have the same type as the
// result of call(), so one EXPECT_EQ checks success and content together.
const std::expected<Json, std::string> kNull = Json(nullptr);
std::expected<Json, std::string> err(std::string s) { return std::unexpected(std::move(s)); }

}  // namespace

// ---- dispatcher --------------------------------------------------------------------------------

TEST(Dispatcher, DecodingErrorsFromThePage) {
    auto main = page("main");
    // The three bad totals fail in different ways: -1 is an integer outside the range, 2.5 is not
    // whole, and 1e21 lies above the largest u64, about 1.8e19, and is reported as a floating
    // point number.
    const struct {
        const char* cmd;
        const char* args;
        std::string answer;  // "!" + text: the exact error; "^" + text: an error that begins so
    } cases[] = {
        {"tts_speak", "{}",
         "!invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
        {"tts_speak", "{text: null}",
         "!invalid args `text` for command `tts_speak`: invalid type: null, expected a string"},
        {"tts_speak", "{text: 7}", "^invalid args `text` for command `tts_speak`: invalid type: "},
        {"tts_speak", "{text: 'x', lang: 3}", "^invalid args `lang` for command `tts_speak`: invalid type: "},
        {"tts_speak", "{text: 'x', rate: '1'}", "^invalid args `rate` for command `tts_speak`: invalid type: "},
        {"korva_update_begin", "{}",
         "!invalid args `filename` for command `korva_update_begin`: command korva_update_begin missing required key "
         "filename"},
        {"korva_update_begin", "{filename: 'a.deb', total: -1}",
         "!invalid args `total` for command `korva_update_begin`: invalid value: integer `-1`, expected u64"},
        {"korva_update_begin", "{filename: 'a.deb', total: 2.5}",
         "!invalid args `total` for command `korva_update_begin`: invalid type: floating point `2.5`, expected u64"},
        {"korva_update_begin", "{filename: 'a.deb', total: 1e21}",
         "^invalid args `total` for command `korva_update_begin`: invalid type: floating point `"},
        {"korva_update_chunk", "{}",
         "!invalid args `data` for command `korva_update_chunk`: command korva_update_chunk missing required key data"},
        {"korva_update_chunk", "new Uint8Array([1, 2, 3])",
         "!invalid args `data` for command `korva_update_chunk`: command korva_update_chunk expected a value for key "
         "data "
         "but the IPC call used a bytes payload"},
        {"korva_open_app_window", "{url: false}",
         "!invalid args `url` for command `korva_open_app_window`: invalid type: boolean `false`, expected a string"},
        {"korva_window_ctl", "{}",
         "!invalid args `op` for command `korva_window_ctl`: command korva_window_ctl missing required key op"},
        {"korva_window_ctl", "{op: 'size', width: '9'}",
         "^invalid args `width` for command `korva_window_ctl`: invalid type: "},
        {"korva_open_window", "{url: null}",
         "!invalid args `url` for command `korva_open_window`: invalid type: null, expected a string"},
        {"korva_open_window", "{url: 'https://x', label: ['a']}",
         "!invalid args `label` for command `korva_open_window`: invalid type: sequence, expected a string"},
        {"korva_signin_mint", "{}",
         "!invalid args `access` for command `korva_signin_mint`: command korva_signin_mint missing required key "
         "access"},
        {"korva_signin_share", "{ticket: 5}",
         "^invalid args `ticket` for command `korva_signin_share`: invalid type: "},
        {"wemi_devtools", "{}", "!Command wemi_devtools not found"},
        {"wemi_private_window", "{}", "!Command wemi_private_window not found"},
        {"wemi_set_options", "{}", "!Command wemi_set_options not found"},
    };
    // The trace names the command and its arguments, as all cases share the same checks below.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        auto got = call(main, c.cmd, c.args);
        ASSERT_FALSE(got.has_value()) << got->dump();
        // The first character picks exact or prefix comparison, and substr(1) removes it from the
        // expected text.
        if (c.answer[0] == '!')
            EXPECT_EQ(got.error(), c.answer.substr(1));
        else
            EXPECT_TRUE(got.error().starts_with(c.answer.substr(1))) << got.error();
    }
}

TEST(Dispatcher, NamesMatchExactly) {
    // Names outside the access table never reach the dispatcher, so this one asks it directly.
    for (const char* name : {"TTS_STOP", "tts_stop ", "tts_sto", "korva_update_Begin", "korva_signin_forget_her",
                             "korva_signin_forget_herex", "", "korva_tile_toggle"}) {
        // Only the name is filled in, since false is expected before arguments or reply matter.
        // The names differ from real ones by case, a trailing space, or a missing or added letter,
        // so comparing by prefix or ignoring case would be caught.
        keel::Invocation inv;
        inv.command = name;
        EXPECT_FALSE(korva::shell::dispatch_command(inv)) << name;
    }
}

// ---- own-page gate -----------------------------------------------------------------------------

TEST(Gate, TrueOnlyForMainOnAnHttpsPanelPage) {
    const std::string host(korva::settings::kPanelHost);
    // The cases vary one thing at a time: port, user part, scheme, extra labels before or after
    // the host, and the window label. User part, query and fragment do not change the answer.
    const struct {
        const char* label;
        std::string url;
        bool own;
    } cases[] = {
        {"main", "https://" + host + "/app/tile-toggle?standalone=1", true},
        {"main", "https://" + host + ":443/other/path?q#f", true},
        {"main", "https://" + host + ":8443/", false},  // the access table lists the default port only
        {"main", "https://user:pw@" + host + "/", true},
        {"main", "http://" + host + "/app/tile-toggle", false},
        {"main", "https://other." + host + "/", false},
        {"main", "https://" + host + ".evil.example/", false},
        {"mainx", "https://" + host + "/", false},
        {"Main", "https://" + host + "/", false},
        {"korva-battle-1", "https://" + host + "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.url);
        // Label and address are fixed when a window is made, so each case opens its own.
        auto w = page(c.label, c.url);
        // Refused by the gate or, for windows and origins the table does not list, before it.
        EXPECT_EQ(call(w, "korva_app_ready").has_value(), c.own);
        (void)w.close();
        // Waiting for the end keeps the window of one case out of the next.
        wait_for([&] { return !w.is_alive(); }, std::chrono::seconds(10));
    }
}

TEST(Gate, GateAndReadyCommands) {
    // is_visible() gives an expected value, and an error in it equals neither true nor false. A
    // failing query therefore counts as "not yet" for both directions.
    const auto visible_is = [](keel::Window& w, bool visible) {
        return wait_for([&] { return w.is_visible() == visible; }, std::chrono::seconds(5));
    };
    auto main = page("main");
    // This page has the panel's address but another label, so its calls get as far as the gate and
    // are refused there with the gate's own message.
    auto battle = page("korva-battle-2");
    // Both gate commands show the hidden main window; refused, they leave a window hidden.
    for (const char* gate : {"korva_gate_open", "korva_gate_show"}) {
        SCOPED_TRACE(gate);
        // Both windows are hidden again for each command, so a visible window afterwards can only
        // be the work of the command under test.
        for (auto* w : {&main, &battle}) {
            ASSERT_TRUE(w->hide());
            ASSERT_TRUE(visible_is(*w, false));
        }
        EXPECT_EQ(call(main, gate), kNull);
        EXPECT_TRUE(visible_is(main, true));
        EXPECT_EQ(call(battle, gate), err("gate: not the application's own page"));
        // That something stays hidden cannot be polled for. The pause gives a late show time to
        // happen before the check.
        shell().pump_for(std::chrono::milliseconds(200));
        EXPECT_EQ(battle.is_visible(), false);
    }
    ASSERT_TRUE(battle.show());
    EXPECT_EQ(call(main, "korva_app_ready"), kNull);
    EXPECT_EQ(call(battle, "korva_app_ready"), err("ready: not the application's own page"));
    // Opening main again closes the earlier main window, so the handle named main must not be used
    // after this line.
    auto elsewhere = page("main", "https://" + std::string(korva::settings::kSiblingHost) + "/");
    EXPECT_EQ(call(elsewhere, "korva_app_ready"), err("ready: not the application's own page"));
    (void)battle.close();
}

// ---- second instance ---------------------------------------------------------------------------

TEST(SecondInstance, StartsThisProgramWithTheNormalisedAddress) {
    auto main = page("main");
    const std::string host(korva::settings::kPanelHost);
    EXPECT_EQ(call(main, "korva_open_app_window", "{url: 'http://" + host + "/x'}"), err("foreign host refused"));
    EXPECT_EQ(call(main, "korva_open_app_window", "{url: 'https://elsewhere.example/'}"), err("foreign host refused"));
    EXPECT_EQ(call(main, "korva_open_app_window", "{url: 'not a url'}"), err("bad address"));
    // A started instance would leave a record, so an empty folder shows that the refused addresses
    // launched nothing.
    EXPECT_TRUE(fs::is_empty(records_dir()));

    // The shell starts its own executable, which here is this test program. Its main sees the
    // https: argument and goes to second_instance, which writes the record read below.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The first pair shows the scheme put in lower case and an empty path turned into "/". The
    // second shows that port, path and query pass through unchanged.
    const struct {
        std::string given, passed;
    } cases[] = {
        {"HTTPS://" + host, "https://" + host + "/"},
        {"https://" + host + ":8443/app/other?x=1", "https://" + host + ":8443/app/other?x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Older records are removed first, so the next one found belongs to this case.
        for (auto& e : fs::directory_iterator(records_dir())) fs::remove(e.path());
        EXPECT_EQ(call(main, "korva_open_app_window", "{url: " + Json(c.given).dump() + "}"), kNull);
        fs::path record;
        wait_for(
            [&] {
                // Only names ending in .done count: second_instance renames its file to that once
                // it is completely written.
                for (auto& e : fs::directory_iterator(records_dir()))
                    if (e.path().extension() == ".done") record = e.path();
                return !record.empty();
            },
            std::chrono::seconds(10));
        ASSERT_FALSE(record.empty()) << "the second instance did not start";
        const pid_t pid = std::stoi(record.stem().string());
        // The whole argument list is compared, each argument ended by a NUL byte: the program's
        // path first, then the address and nothing more.
        EXPECT_EQ(read_file(record), self + '\0' + c.passed + '\0');
        // The file name carries the process id, so 1234.done belongs to process 1234. The instance
        // would otherwise stay waiting after the test.
        EXPECT_EQ(::kill(pid, SIGTERM), 0);
    }
}

// ---- text-to-speech ----------------------------------------------------------------------------

TEST(Speech, ArgumentVectorsThroughARecordingTool) {
    auto t = tools();
    t.add("spd-say");
    auto main = page("main");
    using Calls = std::vector<std::vector<std::string>>;
    // These are the UTF-8 bytes of a four-letter word; they must reach the tool unchanged.
    const std::string persian = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";
    // The expected rates fit (rate - 1) * 100, rounded: 1.5 gives 50 and 1.755 gives 76. The ends
    // are limited, 0 giving -90 and 7 giving 100. A language is cut at its first hyphen or
    // underscore, and text at 400 characters. The "--" keeps a text such as "-n" from being read
    // as an option.
    const struct {
        std::string args;
        std::vector<std::string> spoken;
    } cases[] = {
        {"{text: 'hello'}", {"-r", "0", "--", "hello"}},
        {"{text: '" + persian + "', lang: 'fa-IR', rate: 1.5}", {"-r", "50", "-l", "fa", "--", persian}},
        {"{text: 'x', lang: 'en_US', rate: 1.755}", {"-r", "76", "-l", "en", "--", "x"}},
        {"{text: 'x', lang: 'zh-Hant-TW', rate: 0}", {"-r", "-90", "-l", "zh", "--", "x"}},
        {"{text: 'x', lang: '', rate: 7}", {"-r", "100", "-l", "", "--", "x"}},
        {"{text: 'x', lang: null, rate: null}", {"-r", "0", "--", "x"}},
        {"{text: '-n  '}", {"-r", "0", "--", "-n  "}},
        {"{text: 'a'.repeat(500)}", {"-r", "0", "--", std::string(400, 'a')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        t.clear("spd-say");
        EXPECT_EQ(call(main, "tts_speak", c.args), kNull);
        // The answer may come before the tool has written its record, so the test waits for both
        // runs, the cancel and the speech.
        wait_for([&] { return t.calls("spd-say").size() >= 2; }, std::chrono::seconds(10));
        EXPECT_EQ(t.calls("spd-say"), (Calls{{"-C"}, c.spoken}));  // the cancel run first
    }
    t.clear("spd-say");
    // The doubled backslashes leave the escapes to JavaScript. The text is a space, a line break,
    // a tab and U+3000, a wide space that must count as blank as well.
    EXPECT_EQ(call(main, "tts_speak", "{text: ' \\n\\t \\u3000'}"), kNull);
    // The stop leaves one known entry, so the record can be checked for nothing else. It is read
    // without waiting, so the cancel run must be finished when tts_stop answers.
    EXPECT_EQ(call(main, "tts_stop"), kNull);
    EXPECT_EQ(t.calls("spd-say"), (Calls{{"-C"}}));  // the blank text ran nothing

    t.remove("spd-say");
    EXPECT_EQ(call(main, "tts_speak", "{text: 'hi'}"), err("no tts backend"));
    // Blank text gets the same error here, although it succeeded above: the tool is looked for
    // before the text is examined. Stopping without a tool still succeeds.
    EXPECT_EQ(call(main, "tts_speak", "{text: '   '}"), err("no tts backend"));
    EXPECT_EQ(call(main, "tts_stop"), kNull);
}

// The availability answer is kept for the life of a process, so these run in fresh ones.
bool in_fresh_process() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The full test name serves twice: as the gtest filter of the new process and as the mark that
    // tells this process it is the fresh one.
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // True lets the calling test run its body. The parent gets false after the child has ended and
    // leaves its own copy of the body out.
    if (const char* fresh = std::getenv("KORVA_E2E_FRESH"); fresh && name == fresh) return true;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KORVA_E2E_FRESH", name.c_str(), 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = "--gtest_filter=" + name;
        ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's test result arrives as its exit status, which is not 0 if a check failed there.
    // Status 127 means that the program could not be started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " failed in its own process";
    return false;
}

TEST(Speech, AvailabilityIsComputedOnce) {
    if (!in_fresh_process()) return;
    auto t = tools();
    t.add("spd-say");
    auto main = page("main");
    EXPECT_EQ(call(main, "tts_available"), Json(true));
    // The tool is gone but the kept answer stays true. tts_speak looks for the tool again at each
    // call, so it fails all the same.
    t.remove("spd-say");
    EXPECT_EQ(call(main, "tts_available"), Json(true));
    EXPECT_EQ(call(main, "tts_speak", "{text: 'hi'}"), err("no tts backend"));
}

TEST(Speech, UnavailableWithoutTheTool) {
    if (!in_fresh_process()) return;
    tools().remove("spd-say");
    auto main = page("main");
    EXPECT_EQ(call(main, "tts_available"), Json(false));
    // A kept "no" holds just like a kept "yes": adding the tool later changes nothing in this
    // process.
    tools().add("spd-say");
    EXPECT_EQ(call(main, "tts_available"), Json(false));
}

TEST(Speech, SpeaksThroughTheRealClient) {
    // The check comes before the new process is started, so the skip appears in the parent's
    // report and not just in the child's.
    if (!fs::exists("/usr/bin/spd-say")) GTEST_SKIP() << "speech-dispatcher is not installed";
    if (!in_fresh_process()) return;
    auto t = tools();
    // PATH holds only the tools folder, so the installed client has to be linked into it to be
    // found.
    t.link("spd-say", "/usr/bin/spd-say");
    auto main = page("main");
    EXPECT_EQ(call(main, "tts_available"), Json(true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(main, "tts_speak", "{text: 'hello from the shell', lang: 'en-GB', rate: 1.25}"), kNull);
    EXPECT_EQ(call(main, "tts_stop"), kNull);
    // Even a speech service that never answers holds the window only for the bounded waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// ---- installer ---------------------------------------------------------------------------------

TEST(Installer, ChunksProgressEventsAndChecks) {
    auto main = page("main");
    // Awaiting listen makes sure the listener is registered before the first chunk is sent; a
    // missed event would shorten the list compared below.
    ASSERT_TRUE(shell().eval_json(main, R"(
        window.__events = [];
        await window.__KEEL__.event.listen('korva://update-progress', (e) => window.__events.push(e.payload));
    )"));
    // Everything up to the last slash is dropped and the space is removed, which leaves
    // Setup2.0.EXE. The file therefore stays inside the download folder.
    auto begin = call(main, "korva_update_begin", "{filename: '../../x/Setup 2.0.EXE', total: 3}");
    ASSERT_TRUE(begin.has_value()) << begin.error();
    EXPECT_EQ(*begin, Json((download_dir() / "Setup2.0.EXE").string()));
    struct stat st {};
    ASSERT_EQ(::stat(download_dir().c_str(), &st), 0);
    // The mask 07777 covers the set-id and sticky bits too, so the folder must have exactly the
    // owner's rights and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // QQ without padding is accepted and gives the byte A. Each answer is the running total: a
    // lone Q holds only six bits and adds nothing, and in the last text the decoding stops at "=",
    // so only B is added.
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'QQ'}"), Json(1));
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'Q-'}"), err("bad base64"));
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'Q'}"), Json(1));
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'Qg=-!'}"), Json(2));
    EXPECT_EQ(read_file(download_dir() / "Setup2.0.EXE"), "AB");
    // The page looks up to 100 times, 20 ms apart, for three events. The refused chunk sends none,
    // while the lone Q sends one with an unchanged count. Percentages are rounded: 1 of 3 is 33
    // and 2 of 3 is 67.
    auto events = shell().eval_json(main, R"(
        for (let i = 0; i < 100 && window.__events.length < 3; i++) await new Promise(r => setTimeout(r, 20));
        return window.__events.map(e => [Object.keys(e).join(','), e.received, e.total, e.percent]);
    )");
    ASSERT_TRUE(events.has_value()) << events.error();
    const std::string order = "received,total,percent";
    EXPECT_EQ(*events,
              Json::parse("[[\"" + order + "\",1,3,33],[\"" + order + "\",1,3,33],[\"" + order + "\",2,3,67]]"));

    EXPECT_EQ(call(main, "korva_update_install"), err("size mismatch"));
    // Three more bytes bring the total to 2 + 3 = 5. Receiving more than announced is not refused
    // by the chunk itself, but by the install that follows.
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'QUJD'}"), Json(5));
    EXPECT_EQ(call(main, "korva_update_install"), err("size mismatch"));  // 5 of 3: percent stayed 100

    // A new begin starts the count at 0 again. Without a total there is no size to compare, yet an
    // empty download is still refused, with an error of its own.
    ASSERT_TRUE(call(main, "korva_update_begin", "{filename: 'k.deb'}").has_value());
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: ''}"), Json(0));
    EXPECT_EQ(call(main, "korva_update_install"), err("incomplete download"));
    EXPECT_EQ(call(main, "korva_update_begin", "{filename: 'k.rpm'}"), err("unsupported installer kind"));
    // After both levels of escaping the name is dir followed by one backslash. The backslash
    // separates folders as a slash does, so no file name remains.
    EXPECT_EQ(call(main, "korva_update_begin", "{filename: 'dir\\\\'}"), err("bad installer name"));
    EXPECT_EQ(call(main, "korva_update_begin", "{filename: 'a'.repeat(129) + '.msi'}"), err("bad installer name"));

    // An exe this system cannot run answers the exec-format error, and the shell goes on.
    ASSERT_TRUE(call(main, "korva_update_begin", "{filename: 'Setup.exe', total: 4}").has_value());
    // The text decodes to four bytes, matching total, so the size check passes. The execute bit is
    // then set by hand, because without it the start would fail for lack of permission and not for
    // the file's format.
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'TVqQAA=='}"), Json(4));
    ::chmod((download_dir() / "Setup.exe").c_str(), 0755);
    EXPECT_EQ(call(main, "korva_update_install"),
              err("Failed to start installer: " + std::system_category().message(ENOEXEC)));
    // A successful install ends the shell after a delay of more than 800 ms, as the tests below
    // measure. Running the loop for 1200 ms would bring out such an exit if the failed start had
    // scheduled one.
    shell().pump_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(shell().application().exit_code().has_value());
    EXPECT_EQ(call(main, "korva_app_ready"), kNull);
}

TEST(Installer, ProgressReachesEveryWindowNotOnlyTheCallingOne) {
    auto main = page("main");
    // Another window, on another of the maker's hosts.
    auto other = page("korva-battle-9", "https://" + std::string(korva::settings::kSiblingHost) + "/game");
    const std::string listen = R"(
        window.__events = [];
        await window.__KEEL__.event.listen('korva://update-progress', (e) => window.__events.push(e.payload));
    )";
    const std::string seen = R"(
        for (let i = 0; i < 100 && window.__events.length < 2; i++) await new Promise(r => setTimeout(r, 20));
        return window.__events.map(e => [e.received, e.total, e.percent]);
    )";
    // Both pages listen before the download begins, so they must collect the same events.
    for (auto* w : {&main, &other}) ASSERT_TRUE(shell().eval_json(*w, listen));
    ASSERT_TRUE(call(main, "korva_update_begin", "{filename: 'every.deb', total: 4}").has_value());
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'QQ'}"), Json(1));
    // QkNE adds three bytes to the first one, so progress goes from 1 of 4, 25 percent, to 4 of 4,
    // 100 percent.
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'QkNE'}"), Json(4));
    const Json both = Json::parse("[[1,4,25],[4,4,100]]");
    EXPECT_EQ(shell().eval_json(main, seen), both);
    EXPECT_EQ(shell().eval_json(other, seen), both);
    (void)other.close();
}

TEST(Installer, FolderLeftLooseByASiblingShellIsTightened) {
    auto main = page("main");
    // Removing the folder first gives a known start. The loose mode is set by chmod afterwards,
    // since the mode given at creation would be reduced by the umask.
    fs::remove_all(download_dir());
    fs::create_directories(download_dir());
    ::chmod(download_dir().c_str(), 0775);  // a sibling shell under a desktop umask
    ASSERT_TRUE(call(main, "korva_update_begin", "{filename: 'x.AppImage', total: 1}").has_value());
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place would show its own
    // mode.
    ASSERT_EQ(::lstat(download_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'QQ'}"), Json(1));
    EXPECT_EQ(read_file(download_dir() / "x.AppImage"), "A");
    fs::remove_all(download_dir());
}

TEST(Installer, PoisonedSlot) {
    auto main = page("main");
    ASSERT_TRUE(call(main, "korva_update_begin", "{filename: 'p.deb', total: 1}").has_value());
    auto& slot = shell().app().state<korva::shell::UpdateSlot>();
    // The exception destroys the held lock while the stack unwinds, and that marks the slot as
    // poisoned. The mark stays on the slot of the shared application, so later tests in this
    // process cannot use the update commands; the install tests that follow run in processes of
    // their own.
    try {
        auto held = slot.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(call(main, "korva_update_begin", "{filename: 'p.deb'}"), err("state poisoned"));
    EXPECT_EQ(call(main, "korva_update_chunk", "{data: 'QQ'}"), err("state poisoned"));
    EXPECT_EQ(call(main, "korva_update_install"), err("state poisoned"));
}

// A successful install ends the process, so each runs in a shell process of its own (this
// program in child mode, below): the page streams the file, installs, and the loop ends.
namespace {
// Both fields keep -1 when there is nothing to report: status if the child had to be killed,
// exit_after_launch_ms if no launch time was written. Tests check the second for 0 or more before
// they judge its size.
struct InstallRun {
    int status = -1;
    double exit_after_launch_ms = -1;
};

InstallRun run_install_child(const std::string& kind) {
    const auto stamp = g_root / ("launched-" + kind);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KORVA_E2E_INSTALL", kind.c_str(), 1);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    InstallRun run;
    int status = 0;
    // The child gives up by itself after 40 seconds with status 4. This longer limit only matters
    // if even that does not happen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polling every 5 ms, and not blocking, allows the deadline and still fixes the end of the
    // process to within a few milliseconds.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The launch time comes from the date program, so the end must be taken from the system clock
    // as well. A steady clock has no common zero with it.
    const auto ended = std::chrono::system_clock::now();
    // Death by a signal is reported as 128 plus its number, as shells do: SIGKILL, 9, would give
    // 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (fs::exists(stamp)) {
        const auto launched =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(std::stoll(read_file(stamp)))));
        run.exit_after_launch_ms = std::chrono::duration<double, std::milli>(ended - launched).count();
    }
    return run;
}
}  // namespace

TEST(Installer, AppImageIsMadeExecutableStartedAndTheShellExits) {
    const auto run = run_install_child("appimage");
    EXPECT_EQ(run.status, 0);
    ASSERT_GE(run.exit_after_launch_ms, 0) << "the installer did not run";
    // The shell must stay for a moment after starting the installer, and then really go. The lower
    // bound catches an exit at once, the upper one an exit that takes too long.
    EXPECT_GT(run.exit_after_launch_ms, 800);
    EXPECT_LT(run.exit_after_launch_ms, 5000);
    struct stat st {};
    // The child works under child-tmp, not under this process's TMPDIR. The mode 0755 must come
    // from the shell, since install_child changes the mode only for exe and msi files.
    ASSERT_EQ(::stat((g_root / "child-tmp" / "korva-update" / "Korva-2.0.AppImage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Installer, ExeAndMsiStartThemselvesWithTheSilentUpdateArguments) {
    for (const std::string kind : {"exe", "msi"}) {
        SCOPED_TRACE(kind);
        const auto run = run_install_child(kind);
        EXPECT_EQ(run.status, 0);
        ASSERT_GE(run.exit_after_launch_ms, 0) << "the installer did not run";
        EXPECT_GT(run.exit_after_launch_ms, 800);
        // The length is given because the text contains NUL bytes; without it the string would end
        // after /S. It is 3 + 8 + 3 = 14, counting the NUL after each argument.
        EXPECT_EQ(read_file(g_root / ("arguments-" + kind)), std::string("/S\0/UPDATE\0/R\0", 14));
    }
}

TEST(Installer, DebIsOpenedWithTheDesktopOpener) {
    auto t = tools();
    // The opener writes the launch time that run_install_child looks for, as the package file
    // itself is not run. The date program needs its full path because PATH holds only the tools
    // folder.
    t.add("xdg-open", 0, "/bin/date +%s%N > " + (g_root / "launched-deb").string() + "\n");
    const auto run = run_install_child("deb");
    EXPECT_EQ(run.status, 0);
    EXPECT_GT(run.exit_after_launch_ms, 800);
    // Exactly one call is expected, with the path of the downloaded file as its single argument.
    EXPECT_EQ(
        t.calls("xdg-open"),
        (std::vector<std::vector<std::string>>{{(g_root / "child-tmp" / "korva-update" / "korva.deb").string()}}));
}

// ---- window commands ---------------------------------------------------------------------------

TEST(WindowCtl, OperationsOnTheCallingWindow) {
    auto w = page("korva-battle-7");
    // The window manager applies a new size some time after the command has answered, so the size
    // is polled for.
    const auto size_is = [&](double width, double height) {
        return wait_for([&] { return w.inner_size() == keel::Size{width, height}; }, std::chrono::seconds(5));
    };
    // Values under the lower limit are raised, here from 100 by 100 to 320 by 240.
    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'size', width: 100, height: 100}"), kNull);
    EXPECT_TRUE(size_is(320, 240)) << w.inner_size()->width << "x" << w.inner_size()->height;
    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'size', width: 700, height: 500}"), kNull);
    EXPECT_TRUE(size_is(700, 500));

    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'maximize'}"), kNull);
    EXPECT_TRUE(wait_for([&] { return w.is_maximized().value_or(false); }, std::chrono::seconds(5)));
    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'fullscreen'}"), kNull);
    EXPECT_TRUE(wait_for([&] { return w.is_fullscreen().value_or(false); }, std::chrono::seconds(5)));
    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'size'}"), kNull);  // leaves both, then 1280 x 800
    EXPECT_TRUE(wait_for([&] { return !w.is_fullscreen().value_or(true) && !w.is_maximized().value_or(true); },
                         std::chrono::seconds(5)));
    EXPECT_TRUE(size_is(1280, 800));

    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'frameless'}"), kNull);
    EXPECT_EQ(w.is_decorated(), false);
    // The width is ignored, as only the size operation uses it. The frame is read without waiting,
    // so the change must be in place when the command answers.
    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'framed', width: 1}"), kNull);
    EXPECT_EQ(w.is_decorated(), true);
    // "front" shows a hidden window and takes the focus from another one.
    auto other = page("korva-battle-10");
    // (Asked again while waiting: a window of another test process may take the focus meanwhile.)
    ASSERT_TRUE(wait_for(
        [&] {
            // Focus is asked for again only while the other window lacks it. Both conditions must
            // hold at the same moment, or the later change of focus would prove nothing.
            if (other.is_focused() != true) (void)other.focus();
            return other.is_focused() == true && w.is_focused() == false;
        },
        std::chrono::seconds(5)));
    ASSERT_TRUE(w.hide());
    ASSERT_TRUE(wait_for([&] { return w.is_visible() == false; }, std::chrono::seconds(5)));
    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'front'}"), kNull);
    EXPECT_EQ(w.is_visible(), true);
    EXPECT_TRUE(wait_for([&] { return w.is_focused() == true; }, std::chrono::seconds(5)));
    EXPECT_FALSE(other.is_focused().value_or(true));
    (void)other.close();
    // Operations are matched exactly: other case, a trailing space, an empty name or extra
    // characters after a valid name all give the same error.
    for (const char* op : {"Size", "size ", "", "close\\n", "FRONT"})
        EXPECT_EQ(call(w, "korva_window_ctl", "{op: " + Json(op).dump() + "}"), err("korva_window_ctl: unknown op"))
            << op;

    (void)call(w, "korva_window_ctl", "{op: 'close'}");  // the page may go before its answer
    EXPECT_TRUE(wait_for([&] { return !w.is_alive(); }, std::chrono::seconds(10)));
}

TEST(WindowCtl, SizeIsClampedAbove) {
    // This text is used in the failure message, so an unavailable size shows its error there.
    const auto size_text = [](keel::Window& w) {
        const auto size = w.inner_size();
        return size ? std::to_string(size->width) + "x" + std::to_string(size->height) : size.error();
    };
    auto w = page("korva-battle-8");
    EXPECT_EQ(call(w, "korva_window_ctl", "{op: 'size', width: 10000, height: 9000}"), kNull);
    EXPECT_TRUE(wait_for(
        [&] {
            return w.inner_size() == keel::Size{7680, 4320};
        },
        std::chrono::seconds(5)))
        << size_text(w);
    (void)w.close();

    // A new window asks for the same upper bounds (the window manager then fits what it maps
    // into the screen, so the asked size is what shows the clamp).
    auto main = page("main");
    // The asked size is one above each limit, 7681 for 7680 and 4321 for 4320, so a limit that is
    // off by one would show.
    EXPECT_EQ(call(main, "korva_open_window",
                   "{url: " + Json(panel_page("/big")).dump() + ", label: 'korva-big', width: 7681, height: 4321}"),
              kNull);
    auto big = shell().app().get_window("korva-big");
    ASSERT_TRUE(big.has_value());
    int asked_width = 0, asked_height = 0;
    // GTK calls belong on the main thread, where with_webview runs its callback. The default size
    // is the one requested for the window, whatever size it has on the screen.
    ASSERT_TRUE(big->with_webview([&](WebKitWebView* view) {
        gtk_window_get_default_size(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), &asked_width, &asked_height);
    }));
    EXPECT_EQ(asked_width, 7680);
    EXPECT_EQ(asked_height, 4320);
    (void)big->close();
}

TEST(OpenWindow, RefusalsRaiseAndNewWindows) {
    auto main = page("main");
    auto& s = shell();
    const std::string host(korva::settings::kPanelHost);
    EXPECT_EQ(call(main, "korva_open_window", "{url: 'http://" + host + "/x'}"),
              err("korva_open_window: foreign host refused"));
    EXPECT_EQ(call(main, "korva_open_window", "{url: 'https://" + host + ".evil.example/'}"),
              err("korva_open_window: foreign host refused"));
    EXPECT_EQ(call(main, "korva_open_window", "{url: '//" + host + "/'}"), err("korva_open_window: bad address"));
    // Windows of earlier tests may still be open, so later checks compare with this count and not
    // with fixed numbers.
    const auto before = s.app().windows().size();

    // The label main raises the main window and loads nothing.
    EXPECT_EQ(call(main, "korva_open_window", "{url: 'https://" + host + "/elsewhere', label: 'main'}"), kNull);
    EXPECT_EQ(s.app().windows().size(), before);
    EXPECT_EQ(main.url(), panel_page());

    // A new window: sanitised label, clamped size, default title, the panel address global.
    EXPECT_EQ(call(main, "korva_open_window",
                   "{url: 'https://" + host + ":8443/game?x=1', label: 'private game!', width: 200, height: 200}"),
              kNull);
    // The space and the exclamation mark are removed from the label, which gives privategame.
    auto game = s.app().get_window("privategame");
    ASSERT_TRUE(game.has_value());
    EXPECT_EQ(game->title(), std::string("کوروا"));
    // New windows have a higher lower limit than korva_window_ctl: 200 by 200 becomes 480 by 360
    // here, not 320 by 240.
    EXPECT_TRUE(wait_for([&] { return game->inner_size() == keel::Size{480, 360}; }, std::chrono::seconds(5)));
    std::expected<Json, std::string> globals;
    wait_for(
        [&] {
            // The new page may still be loading, so an attempt can fail or find the value unset.
            // Each try is limited to two seconds and repeated until the first entry is a string.
            globals = s.eval_json(*game, "return [window.__KV_PANEL_URL, typeof window.__KV_BOOT_LANG];",
                                  std::chrono::seconds(2));
            return globals && (*globals)[0].is_string();
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(globals.has_value()) << globals.error();
    EXPECT_EQ(*globals, Json::array({std::string(korva::settings::kPanelUrl), "undefined"}));

    // Raising by label: the existing window keeps its page.
    const auto url_before = game->url();
    EXPECT_EQ(call(main, "korva_open_window", "{url: 'https://" + host + "/other', label: 'private-game-x'}"), kNull);
    auto other = s.app().get_window("private-game-x");
    ASSERT_TRUE(other.has_value());
    // The dot is dropped, so this label also becomes privategame and brings up the existing
    // window. Hyphens are kept, so private-game-x above is a window of its own, and the count
    // rises by two in all.
    EXPECT_EQ(call(main, "korva_open_window", "{url: 'https://" + host + "/third', label: 'private.game'}"), kNull);
    EXPECT_EQ(game->url(), url_before);
    EXPECT_EQ(s.app().windows().size(), before + 2);
    // Sixty letters are cut to a label of 48. An empty title is used as given; the default applies
    // only when no title is passed.
    EXPECT_EQ(call(main, "korva_open_window", "{url: 'https://" + host + "/t', title: '', label: 'x'.repeat(60)}"),
              kNull);
    auto long_label = s.app().get_window(std::string(48, 'x'));
    ASSERT_TRUE(long_label.has_value());
    EXPECT_EQ(long_label->title(), std::string());
    for (auto* w : {&*game, &*other, &*long_label}) (void)w->close();
}

TEST(OpenWindow, DefaultLabelCanCallNothing) {
    auto main = page("main");
    auto& s = shell();
    // Nothing is left of "!!" once the unusable characters are removed, so the label falls back to
    // korva-game.
    EXPECT_EQ(call(main, "korva_open_window", "{url: " + Json(panel_page("/x")).dump() + ", label: '!!'}"), kNull);
    auto game = s.app().get_window("korva-game");
    ASSERT_TRUE(game.has_value());
    std::expected<Json, std::string> answer;
    wait_for(
        [&] {
            answer = s.eval_json(*game, "return await window.__KEEL__.core.invoke('tts_stop', {});",
                                 std::chrono::seconds(2));
            // While the page loads, the evaluation itself can fail. Only an error containing "not
            // allowed" ends the wait, so the comparison below sees the refusal and not a loading
            // error.
            return !answer && answer.error().find("not allowed") != std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(answer, err("Command tts_stop not allowed by ACL"));
    (void)game->close();
}

// ---- child modes and main ----------------------------------------------------------------------

namespace {

// Started by korva_open_app_window: records its argument vector, then waits to be ended.
[[noreturn]] void second_instance(int argc, char** argv) {
    // Each argument is followed by a NUL byte, which cannot occur inside one, so the list can be
    // compared without ambiguity.
    std::string record;
    for (int i = 0; i < argc; ++i) {
        record += argv[i];
        record += '\0';
    }
    const auto base = records_dir() / std::to_string(::getpid());
    { std::ofstream(base.string() + ".tmp", std::ios::binary) << record; }
    // The stream above is closed at the end of its block, so the data is written before the
    // rename. A rename within one folder happens in one step, and the waiting test therefore finds
    // a complete file or none.
    fs::rename(base.string() + ".tmp", base.string() + ".done");
    for (int i = 0; i < 600; ++i) ::sleep(1);  // ended by the test; never lingers past ten minutes
    ::_exit(0);
}

// A shell process whose page streams an installer and installs it: run() ends the process.
[[noreturn]] void install_child(const std::string& kind) {
    ::setenv("TMPDIR", (g_root / "child-tmp").c_str(), 1);
    // The folder must exist before the shell creates its download folder in it. A TMPDIR of its
    // own keeps this child's download apart from the files of the test process.
    fs::create_directories(g_root / "child-tmp");
    // The stand-in installer records its arguments, then the time it ran.
    const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + (g_root / ("arguments-" + kind)).string() +
                               "\n/bin/date +%s%N > " + (g_root / ("launched-" + kind)).string() + "\n";
    // The kind of installer follows from the file extension, and .EXE in capitals must count as
    // exe. An unknown kind makes at() throw.
    const std::map<std::string, std::string> names = {
        {"appimage", "Korva-2.0.AppImage"}, {"deb", "korva.deb"}, {"exe", "KorvaSetup-2.0.EXE"}, {"msi", "korva.msi"}};
    const std::string name = names.at(kind);
    // A deb file is only handed to the opener and not run, so its content does not matter.
    const std::string body = kind == "deb" ? std::string("not really a package") : script;
    // The shell creates the installer file afresh and starts .exe and .msi files as they are, so
    // on this system the filled file must be made executable before the page asks to install it.
    const bool runs_as_is = kind == "exe" || kind == "msi";
    const std::string b64 = base64(body);
    // Each command is awaited so that they arrive in order. The text is cut after 8 characters, a
    // multiple of four, so both pieces decode by themselves: the first gives 6 bytes. For exe and
    // msi the page then stops until someone calls window.__kvFilled.
    const std::string js =
        "addEventListener('load', async () => {"
        " const inv = window.__KEEL__.core.invoke;"
        " await inv('korva_update_begin', {filename: " +
        Json(name).dump() + ", total: " + std::to_string(body.size()) +
        "});"
        " await inv('korva_update_chunk', {data: " +
        Json(b64.substr(0, 8)).dump() +
        "});"
        " await inv('korva_update_chunk', {data: " +
        Json(b64.substr(8)).dump() +
        "});"
        " if (" +
        (runs_as_is ? "true" : "false") +
        ") await new Promise(r => { window.__kvFilled = r; });"
        " await inv('korva_update_install', {});"
        "});";
    auto html = keel::testing::html_page("<p>installer</p>", js);
    // The setup hook captures copies, as it is stored in the builder and runs separately from this
    // code.
    keel::Builder builder(
        shell_context(),
        [html, runs_as_is, installer = g_root / "child-tmp" / "korva-update" / name,
         size = body.size()](keel::App& app) -> keel::Status {
            // The slot comes before the window because the page calls the update commands as soon
            // as it has loaded.
            korva::shell::manage_update_slot(app);
            auto w = app.window_builder("main", keel::WebviewUrl::from_html(html, panel_page())).build();
            if (!w) return std::unexpected(w.error());
            if (runs_as_is) {
                // Setup must return for the page to run, so the waiting is done on another thread.
                // It gets its own copy of the window handle and is detached, since it runs until
                // the process ends.
                std::thread([w = *w, installer, size]() mutable {
                    std::error_code ec;
                    // Until the file exists, file_size sets ec and returns a value that does not
                    // match. Only the full size shows that both chunks have been written.
                    while (fs::file_size(installer, ec) != size || ec)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    // This has to happen before the page is released, or the shell would try to
                    // start a file without the execute bit. Status 5 tells the parent that this
                    // step failed.
                    if (::chmod(installer.c_str(), 0700) != 0) ::_exit(5);
                    // The page may not have reached its wait yet: signal until it has.
                    while (true) {
                        (void)w.eval("window.__kvFilled && window.__kvFilled()");
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }).detach();
            }
            return {};
        },
        korva::shell::dispatch_command);
    builder.ephemeral_storage(true);
    auto app = std::move(builder).build();
    if (!app) {
        // The exit statuses tell the failures apart in the parent: 3 for a failed build, 4 for
        // running out of time and 5 for a failed chmod.
        std::fprintf(stderr, "keel: %s\n", app.error().c_str());
        ::_exit(3);
    }
    // A page that never installs must not keep this child forever.
    std::thread([] {
        // Forty seconds is less than the parent's limit of sixty, so the parent sees status 4 and
        // does not have to kill the child.
        std::this_thread::sleep_for(std::chrono::seconds(40));
        ::_exit(4);
    }).detach();
    app->run();
}

}  // namespace

int main(int argc, char** argv) {
    // The variable is inherited, so finding it means that another copy of this program started
    // this one. Such a child takes over the same root, and without a special mode it goes on to
    // run tests, as in_fresh_process needs.
    if (const char* root = std::getenv("KORVA_E2E_ROOT")) {
        g_root = root;
        if (argc >= 2 && std::string_view(argv[1]).starts_with("https:")) second_instance(argc, argv);
        // Neither mode returns, so both keep the PATH they inherited, which already leads to the
        // parent's tools. install_child sets its own TMPDIR.
        if (const char* kind = std::getenv("KORVA_E2E_INSTALL")) install_child(kind);
    } else {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the X characters in place, so it needs a string of our own that it may
        // write to. The unique folder keeps parallel runs apart.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/shell-commands-e2e.XXXXXX";
        g_root = ::mkdtemp(tmpl.data());
        ::setenv("KORVA_E2E_ROOT", g_root.c_str(), 1);
    }
    fs::create_directories(tools_dir());
    fs::create_directories(records_dir());
    fs::create_directories(g_root / "tmp");
    // PATH is about to be cut down to the tools folder, so a program exists for the shell only if
    // it is put there. This link keeps the real which available, while a test decides whether
    // spd-say or xdg-open can be found.
    tools().link("which", "/usr/bin/which");
    ::setenv("PATH", tools_dir().c_str(), 1);
    ::setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    // _exit does not flush the standard streams, so the end of the test report could be lost
    // without this. It also skips static destructors, which leaves the application held by shell()
    // undestroyed.
    std::fflush(nullptr);
    ::_exit(rc);  // keel's loop and WebKit are left to the process end
}
