// The real program: the command-line sign-in mode, and a running shell whose watcher notices a
// sign-out made by the command-line mode of a second process. Every address the program would
// reach (the panel page, the logout call) goes to a refusing proxy on 127.0.0.1, through the
// standard proxy variables that WebKit and the HTTPS client both honour.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <korva/build_settings.hpp>

#include "panel_fixture.hpp"
#include "program_process.hpp"

namespace korva::test {
namespace {

using namespace std::chrono_literals;

const std::string kStateFlag = "--korva-signin-state";
const std::string kSignoutFlag = "--korva-signout";
const std::string kElsewhereLine =
    "[korva-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall";

class RealProgram : public SigninTest {
protected:
    std::map<std::string, std::optional<std::string>> env() const {
        return {{"KORVA_SIGNIN_DIR", dir().string()}, {"https_proxy", proxy_.url()}, {"http_proxy", proxy_.url()},
                {"HTTPS_PROXY", proxy_.url()},        {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
    }
    // Runs the command-line mode to its end.
    Program run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> extra = {}) {
        auto vars = env();
        for (auto& [k, v] : extra) vars[k] = v;
        Program p(args, vars);
        status_ = p.wait(20s);
        return p;
    }
    std::vector<std::string> connects_to_panel() const {
        std::vector<std::string> hits;
        for (const auto& l : proxy_.request_lines()) {
            if (l.starts_with("CONNECT " + std::string(korva::settings::kPanelHost) + ":443")) hits.push_back(l);
        }
        return hits;
    }

    LoopbackProxy proxy_;
    std::optional<int> status_;
};

TEST_F(RealProgram, StateQueryPrintsTheStateAndStateWinsOverSignOut) {
    Program none = run({kStateFlag});
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(none.out_text, "shared sign-in: signed out\n");

    store_record(sample_record());
    for (const auto& args :
         {std::vector<std::string>{kStateFlag}, {kStateFlag, kSignoutFlag}, {kSignoutFlag, kStateFlag}}) {
        Program p = run(args, {{"KORVA_SHARED_SIGNIN", "0"}});  // not consulted by this mode
        EXPECT_EQ(status_, 0);
        EXPECT_EQ(p.out_text, "shared sign-in: signed in\n");
        EXPECT_EQ(p.err_text.find("sign-out"), std::string::npos);
    }
    EXPECT_TRUE(stored_record());
    EXPECT_FALSE(std::filesystem::exists(dir() / "signed-out-at"));
    EXPECT_TRUE(proxy_.request_lines().empty());
}

TEST_F(RealProgram, SignOutWithAndWithoutARecord) {
    store_record(sample_record());
    // After a start address, with shared sign-in off for running shells: the sign-out still runs.
    Program removed = run({std::string(korva::settings::kPanelUrl), kSignoutFlag}, {{"KORVA_SHARED_SIGNIN", "0"}});
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(removed.out_text, "shared sign-in: signed out (record removed)\n");
    EXPECT_FALSE(stored_record());
    EXPECT_EQ(connects_to_panel().size(), 1u);  // the logout, refused by the proxy: still signed out
    const auto first = ks::read_signed_out_at(dir());
    EXPECT_GT(first, 0);

    Program none = run({kSignoutFlag});
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(none.out_text, "shared sign-in: signed out (no record)\n");
    EXPECT_GT(ks::read_signed_out_at(dir()), first);
    EXPECT_EQ(connects_to_panel().size(), 1u);
}

TEST_F(RealProgram, SignOutFailuresGoToStandardErrorWithStatusTwo) {
    store_record(sample_record());
    hold_device_lock();
    Program busy = run({kSignoutFlag});
    EXPECT_EQ(status_, 2);
    EXPECT_EQ(busy.out_text, "");
    EXPECT_EQ(busy.err_text, "shared sign-in: sign-out failed (busy)\n");
    EXPECT_TRUE(stored_record());
    std::filesystem::remove(dir() / "device.lock");

    // No session bus: the state reads as signed out; the sign-out cannot read the vault.
    const std::map<std::string, std::optional<std::string>> no_bus{
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir() / "no-bus").string()}};
    Program state = run({kStateFlag}, no_bus);
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(state.out_text, "shared sign-in: signed out\n");
    Program no_vault = run({kSignoutFlag}, no_bus);
    EXPECT_EQ(status_, 2);
    EXPECT_EQ(no_vault.err_text, "shared sign-in: sign-out failed (no-vault)\n");
    EXPECT_TRUE(stored_record());
}

TEST_F(RealProgram, AcceptedFirstArgumentIsTheAddressTheMainWindowLoads) {
    // Only the port shows through the proxy, so the accepted address names one of its own.
    const std::string host(korva::settings::kPanelHost);
    Program shell({"https://" + host + ":8443/app/other?x=1"}, [&] {
        auto vars = env();
        vars["KORVA_SHARED_SIGNIN"] = "0";
        return vars;
    }());
    ASSERT_TRUE(shell.wait_for_line("[korva-signin] start: off", 30s)) << shell.err_text;
    const auto connects_to = [&](const std::string& port) {
        const auto lines = proxy_.request_lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with("CONNECT " + host + ":" + port + " "); });
    };
    const auto t0 = std::chrono::steady_clock::now();
    while (!connects_to("8443") && since(t0) < 30s) shell.read_for(100ms);
    EXPECT_TRUE(connects_to("8443")) << shell.err_text;
    EXPECT_FALSE(connects_to("443")) << "the built-in address was loaded";
}

// The sign-in folder that the program computes under the given environment changes.
std::filesystem::path signin_dir_under(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : changes) {
        const char* old = std::getenv(name.c_str());
        saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::filesystem::path dir = ks::signin_dir();
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    return dir;
}

// Another local user made the predictable folder first (no XDG_RUNTIME_DIR) and put a link to the
// victim's file where the stamp goes: the sign-out refuses the folder as busy, says why, and
// neither the victim's file nor the vault is touched.
TEST_F(RealProgram, SignOutRefusesAFolderMadeByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    const std::filesystem::path base = tmp_.path() / "tmp";
    const std::filesystem::path victim = tmp_.path() / "victim.txt";
    std::filesystem::create_directories(base);
    ::chmod(base.c_str(), 01777);
    write_file(victim, "precious\n");
    const std::string home = "/home/victim";
    const std::map<std::string, std::optional<std::string>> victim_env{{"KORVA_SIGNIN_DIR", std::nullopt},
                                                                       {"XDG_RUNTIME_DIR", std::nullopt},
                                                                       {"TMPDIR", base.string()},
                                                                       {"HOME", home}};
    const std::filesystem::path folder = signin_dir_under(victim_env);
    ASSERT_EQ(folder.parent_path(), base);
    std::filesystem::create_directory(folder);
    std::filesystem::create_symlink(victim, folder / "signed-out-at");
    ASSERT_EQ(::lchown((folder / "signed-out-at").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0777);
    store_record(sample_record());

    Program p = run({kSignoutFlag}, victim_env);
    EXPECT_EQ(status_, 2);
    EXPECT_EQ(p.out_text, "");
    EXPECT_EQ(p.err_text, "[korva-signin] sign-in folder refused: " + folder.string() +
                              " (it is owned by another user)\nshared sign-in: sign-out failed (busy)\n");
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_TRUE(stored_record());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_FALSE(std::filesystem::exists(folder / "device.lock"));
}

// Whatever stands where the stamp goes in our own folder, the sign-out finishes, leaves a plain
// stamp file there and writes through nothing.
TEST_F(RealProgram, SignOutReplacesAStampThatIsAFifoOrALink) {
    const std::filesystem::path victim = tmp_.path() / "victim.txt";
    struct Case {
        std::string name;
        void (*make)(const std::filesystem::path& stamp, const std::filesystem::path& victim);
    };
    const Case cases[] = {
        {"fifo",
         [](const std::filesystem::path& s, const std::filesystem::path&) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); }},
        {"link",
         [](const std::filesystem::path& s, const std::filesystem::path& v) { std::filesystem::create_symlink(v, s); }},
    };
    for (const Case& c : cases) {
        std::filesystem::create_directories(dir());
        write_file(victim, "precious\n");
        std::error_code ec;
        std::filesystem::remove(dir() / "signed-out-at", ec);
        c.make(dir() / "signed-out-at", victim);
        Program p = run({kSignoutFlag});
        EXPECT_EQ(status_, 0) << c.name;
        EXPECT_EQ(p.out_text, "shared sign-in: signed out (no record)\n") << c.name;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir() / "signed-out-at")))
            << c.name;
        EXPECT_GT(ks::read_signed_out_at(dir()), 0) << c.name;
        EXPECT_EQ(read_file(victim), "precious\n") << c.name;
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"signed-out-at"}) << c.name;
    }
}

// A FIFO where the stamp goes does not keep the shell from starting and showing its page.
TEST_F(RealProgram, ShellStartsPastAStampThatIsAFifo) {
    std::filesystem::create_directories(dir());
    ASSERT_EQ(::mkfifo((dir() / "signed-out-at").c_str(), 0600), 0);
    Program shell({}, env());
    ASSERT_TRUE(shell.wait_for_line("[korva-signin] start: own sign-in (no-record)", 30s)) << shell.err_text;
    for (int i = 0; i < 100 && connects_to_panel().empty(); ++i) shell.read_for(100ms);
    EXPECT_FALSE(connects_to_panel().empty()) << "the main window loads the panel through the proxy";
}

TEST_F(RealProgram, RunningShellNoticesASignOutByAnotherProcess) {
    write_stamp(5000);  // a sign-out before this shell started never fires its watcher
    Program shell({}, env());
    ASSERT_TRUE(shell.wait_for_line("[korva-signin] start: own sign-in (no-record)", 30s)) << shell.err_text;
    ASSERT_TRUE(shell.wait_for_line("never", 3200ms) == std::nullopt);
    EXPECT_EQ(signin_lines(shell.err_text), std::vector<std::string>{"[korva-signin] start: own sign-in (no-record)"});
    ASSERT_FALSE(connects_to_panel().empty()) << "the main window loads the panel through the proxy";
    const auto loads_before = connects_to_panel().size();

    Program signout = run({kSignoutFlag});
    ASSERT_EQ(status_, 0);
    auto took = shell.wait_for_line(kElsewhereLine, 4s);
    ASSERT_TRUE(took) << shell.err_text;
    EXPECT_LE(*took, 2000ms);  // within one tick (1.5 s) and the read
    shell.read_for(3200ms);    // two more ticks: the same stamp does nothing more
    auto lines = signin_lines(shell.err_text);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kElsewhereLine), 1);
    EXPECT_GT(connects_to_panel().size(), loads_before);  // the start address was loaded again
}

}  // namespace
}  // namespace korva::test
