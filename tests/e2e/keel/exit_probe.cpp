// A keel program for the exit tests: runs the real loop (run() never returns) in one of a few
// modes and ends as keel ends it.
#include "keel_fixture.hpp"

#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    keel::SetupHook hook = [mode](keel::App& app) -> keel::Status {
        if (mode == "setup-fails") return std::unexpected(std::string("no luck"));
        if (mode == "worker-exit-3") {
            std::thread([app] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                app.exit(3);
            }).detach();
            return {};
        }
        if (mode == "close-last-window") {
            auto w = app.window_builder("main", keel::WebviewUrl::from_html("<p>x</p>", keel::testing::panel_page("/")))
                         .build();
            if (!w) return std::unexpected(w.error());
            std::thread([w = *w]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                (void)w.close();
            }).detach();
            return {};
        }
        return std::unexpected("unknown mode " + mode);
    };
    keel::Builder builder(keel::testing::test_context(), hook, nullptr);
    builder.ephemeral_storage(true);
    auto app = std::move(builder).build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 100;
    }
    app->run();
}
