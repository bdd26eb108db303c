// The longest main-loop stall while a page runs a burst of commands: 100 tts_speak calls, a
// sign-in state query against a keyring that answers after 2 s, and a refused 200 MiB post
// from a foreign frame (beside the same post refused from its headers alone, the engine's own
// share). A 1 ms timer on the main loop notes every gap between its runs; a stall is the
// longest gap less the 1 ms period. Target: under 16 ms each (the post: beyond its baseline).
//
// Run under tools/with-desktop, which gives the keyring: prints "<figure>: <value> ms" lines.
// spd-say is a stand-in on a private PATH that takes 30 ms per run, as the real client does
// about; the keyring is the desktop's own, paused (SIGSTOP) for 2 s and then resumed.
#include "build_generated_context.hpp"
#include "keel_fixture.hpp"
#include "keyring_support.hpp"
#include "korva/build_settings.hpp"
#include "commands/dispatch.hpp"
#include "commands/updater.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using keel::Json;
using keel::testing::TestApp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Notes the longest gap between runs of a 1 ms main-loop timer while armed.
struct StallMeter {
    Clock::time_point last{};
    double longest_ms = 0;
    bool armed = false;
    guint source = 0;

    void start() { source = g_timeout_add_full(G_PRIORITY_HIGH, 1, &StallMeter::tick, this, nullptr); }
    void arm() {
        longest_ms = 0;
        last = Clock::now();
        armed = true;
    }
    double disarm() {
        armed = false;
        return std::max(0.0, longest_ms - 1.0);
    }
    static gboolean tick(gpointer p) {
        auto* m = static_cast<StallMeter*>(p);
        const auto now = Clock::now();
        if (m->armed)
            m->longest_ms = std::max(m->longest_ms, std::chrono::duration<double, std::milli>(now - m->last).count());
        m->last = now;
        return G_SOURCE_CONTINUE;
    }
};

void print(const char* name, double ms) { std::printf("%s: %.1f ms\n", name, ms); }

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("korva-stall-bench." + std::to_string(::getpid()));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "tmp");
    {
        std::ofstream s(root / "bin" / "spd-say");
        s << "#!/bin/sh\nsleep 0.03\nexit 0\n";
    }
    ::chmod((root / "bin" / "spd-say").c_str(), 0755);
    fs::create_symlink("/usr/bin/which", root / "bin" / "which");
    fs::create_symlink("/usr/bin/sleep", root / "bin" / "sleep");
    fs::create_symlink("/usr/bin/openssl", root / "bin" / "openssl");
    ::setenv("PATH", (root / "bin").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

    auto context = korva::context::build_generated_context(korva::context::embedded_assets());
    if (!context) return std::fprintf(stderr, "context: %s\n", context.error().c_str()), 1;
    auto app = TestApp::start({.context = std::move(*context),
                               .handler = korva::shell::dispatch_command,
                               .setup = [](keel::App& a) -> keel::Status {
                                   korva::shell::manage_update_slot(a);
                                   return {};
                               }});
    if (!app) return std::fprintf(stderr, "keel: %s\n", app.error().c_str()), 1;
    const std::string frame_script = R"(
        addEventListener('message', async e => {
            if (e.data !== 'go') return;
            const r = await window.__KEEL__.core.invoke('korva_app_ready', { s: 'x'.repeat(200 * 1048576) })
                .then(() => 'admitted', String);
            parent.postMessage(r, '*');
        });)";
    auto server =
        keel::testing::TlsServer::start({{"/frame", keel::testing::html_page("foreign frame", frame_script)}});
    if (!server) return std::fprintf(stderr, "tls: %s\n", server.error().c_str()), 1;
    const std::string panel = "https://" + std::string(korva::settings::kPanelHost) + "/app/tile-toggle";
    auto w = (*app)->open_html("main", keel::testing::html_page("<p>panel</p>"), panel);
    if (!w) return std::fprintf(stderr, "window: %s\n", w.error().c_str()), 1;
    (void)(*server)->trust(*w);

    StallMeter meter;
    meter.start();
    auto run = [&](const char* name, const std::string& body) {
        meter.arm();
        auto r = (*app)->eval_json(*w, body, std::chrono::seconds(120));
        const double stall = meter.disarm();
        if (!r)
            std::fprintf(stderr, "%s: %s\n", name, r.error().c_str());
        else if (!r->is_null())
            std::fprintf(stderr, "%s: %s\n", name, r->dump().c_str());
        return stall;
    };

    // 1. A hundred speech calls at once, and a call of the panel beside them.
    print("stall_100_tts_speak", run("tts", R"(
        const k = window.__KEEL__.core.invoke;
        const all = [];
        for (let i = 0; i < 100; i++) all.push(k('tts_speak', { text: 'word ' + i }));
        await k('korva_app_ready');
        await Promise.all(all);)"));

    // 2. The state query while the keyring does not answer for 2 s.
    (void)(*app)->eval_json(*w,
                            "return await window.__KEEL__.core.invoke('korva_signin_state');");  // the service is up
    const pid_t keyring = korva::test::secret_service_pid();
    if (keyring <= 0) {
        std::fprintf(stderr, "no Secret Service on the session bus: run under tools/with-desktop\n");
    } else {
        ::kill(keyring, SIGSTOP);
        std::thread resume([keyring] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ::kill(keyring, SIGCONT);
        });
        print("stall_signin_state_slow_keyring", run("state", R"(
            await window.__KEEL__.core.invoke('korva_signin_state');)"));
        resume.join();
    }

    // 3. A 200 MiB post: refused from its headers (no key) as the baseline, then refused by the
    // access check from a foreign frame, which holds a real key and token.
    const std::string big = "'x'.repeat(200 * 1048576)";
    print("stall_200mib_post_refused_by_headers", run("baseline", R"(
        const body = )" + big + R"(;
        await fetch('keel-ipc://localhost/korva_app_ready', { method: 'POST', body,
            headers: { 'Content-Type': 'application/octet-stream' } }).then(r => r.text()).catch(() => 0);)"));
    const std::string frame_src = (*server)->origin() + "/frame";
    (void)(*app)->eval_json(*w,
                            "await new Promise(r => { const f = document.createElement('iframe'); f.onload = r;"
                            " f.src = " +
                                Json(frame_src).dump() + "; document.body.appendChild(f); }); return 1;");
    // The frame's own script makes the call when the top frame asks it to.
    print("stall_200mib_post_refused_by_access", run("refused", R"(
        const f = document.querySelector('iframe').contentWindow;
        const got = new Promise(r => addEventListener('message', e => r(e.data), { once: true }));
        f.postMessage('go', '*');
        return await got;)"));
    std::error_code ec;
    fs::remove_all(root, ec);
    std::fflush(nullptr);
    ::_exit(0);
}
