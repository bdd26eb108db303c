// The generator refuses broken capability data: the build stops with a message naming the fault,
// and no stale table is left behind for the build to pick up.
#include "base/glib_ptr.hpp"
#include "korva/build_settings.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the context generator as a child process and checks its exit status, its error text and
// whether an output table exists. The fixture loads the real capability, command and settings data
// into memory, and a test may change those documents before it calls generate(). That call writes
// them to a temporary directory and starts the program on the copies, so the source tree stays
// untouched. The config, icons, frontend and core manifests are read straight from the sources.
fs::path source(std::string_view rel) { return fs::path(korva::settings::kSourceDir) / rel; }

// Parsing throws on a missing or malformed file, so a bad input ends the test in SetUp() and never
// reaches the generator.
json load(const fs::path& p) { return json::parse(std::ifstream(p)); }

// The temporary stream closes at the end of the statement, which flushes the file before the child
// process reads it.
void save(const fs::path& p, const json& j) { std::ofstream(p) << j.dump(2); }

struct Outcome {
    // Stays -1 when the program did not start or was ended by a signal; a real exit status is 0 to
    // 255, so the two can't be confused.
    int status = -1;
    std::string err;
};

class Generator : public ::testing::Test {
public:
    void SetUp() override {
        // Process id and test name keep tests that run in parallel out of each other's files.
        dir_ = fs::temp_directory_path() / ("context-generator-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        capability = load(source("capabilities/default.capability.json"));
        commands = load(source("capabilities/commands.json"));
        settings = load(KORVA_CONTEXT_SETTINGS_FILE);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome generate() {
        save(dir_ / "cap.capability.json", capability);
        save(dir_ / "commands.json", commands);
        save(dir_ / "settings.json", settings);
        std::vector<std::string> args = {KORVA_CONTEXT_GENERATOR,
                                         "--settings",
                                         (dir_ / "settings.json").string(),
                                         "--config",
                                         source("capabilities/config.json").string(),
                                         "--commands",
                                         (dir_ / "commands.json").string(),
                                         "--capability",
                                         (dir_ / "cap.capability.json").string(),
                                         "--icons-dir",
                                         source("desktop-icons").string(),
                                         "--frontend-dir",
                                         source("src/context/dist-stub").string(),
                                         "--output",
                                         output().string()};
        for (const auto& e : fs::directory_iterator(source("capabilities/core"))) {
            args.push_back("--manifest");
            args.push_back(e.path().string());
        }
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not grow or change from here
        // until the spawn returns.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Outcome r;
        base::GCharPtr err;
        base::GErrorPtr error;
        gint wait = 0;
        // Blocks until the child ends. No search flag is given, so the program's path is used as
        // it stands and PATH is not consulted.
        if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                          base::out(err), &wait, base::out(error))) {
            ADD_FAILURE() << "cannot run the generator: " << error->message;
            return r;
        }
        r.err = err ? err.get() : "";
        // The wait status is a packed value: an exit with 1 is not stored as the number 1, so it
        // has to be unpacked first.
        r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
        return r;
    }
    fs::path output() const { return dir_ / "out.cpp"; }

    json capability, commands, settings;

private:
    fs::path dir_;
};

TEST_F(Generator, TheCommittedDataGenerates) {
    Outcome r = generate();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(output()));
}

TEST_F(Generator, BrokenDataFailsWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(Generator&)> spoil;
        const char* message;
    };
    const Case cases[] = {
        {"unknown own permission", [](Generator& g) { g.capability["permissions"].push_back("allow-korva-nope"); },
         "unknown permission \"allow-korva-nope\""},
        {"unknown manifest", [](Generator& g) { g.capability["permissions"].push_back("core:nowhere:default"); },
         "unknown permission \"core:nowhere:default\""},
        {"unknown plugin permission",
         [](Generator& g) { g.capability["permissions"].push_back("core:window:allow-fly"); },
         "unknown permission \"core:window:allow-fly\""},
        {"pattern without protocol", [](Generator& g) { g.capability["remote"].push_back("app.korva.example"); },
         "does not compile"},
        {"pattern with a regular expression",
         [](Generator& g) { g.capability["remote"].push_back("https://(a|b).${KORVA_MAKER_DOMAIN}"); },
         "does not compile"},
        {"unknown setting", [](Generator& g) { g.capability["remote"][0] = "https://${KORVA_PANEL_HOSTT}"; },
         "unknown build setting ${KORVA_PANEL_HOSTT}"},
        {"empty setting", [](Generator& g) { g.settings["KORVA_SIBLING_HOST"] = ""; },
         "build setting KORVA_SIBLING_HOST is empty"},
        {"no windows", [](Generator& g) { g.capability["windows"] = json::array(); }, "\"windows\" is empty"},
        {"bad command name", [](Generator& g) { g.commands["commands"].push_back("korva-open"); },
         "invalid command name \"korva-open\""},
        {"command twice", [](Generator& g) { g.commands["commands"].push_back("tts_stop"); },
         "command \"tts_stop\" is listed twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loads the three documents afresh; without it the faults of earlier cases would pile up
        // and the generator might report one of those instead.
        SetUp();
        // Gives the last check its meaning: the generator must have removed this file, not merely
        // have written none.
        std::ofstream(output()) << "// a table of an earlier build\n";
        c.spoil(*this);
        Outcome r = generate();
        // Exactly 1 is wanted, so a crash, which gives -1, does not pass as a refusal.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(output()));
    }
}

}  // namespace
