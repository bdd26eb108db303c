// URL parse rate. Prints "<figure>: <value> <unit>" lines; targets on one core: 7.5 million or more
// panel-address parses per second, 5 million or more of the mixed inputs.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "korva/build_settings.hpp"
#include "weburl/url.hpp"

namespace {

// Written once per rate() call, and volatile, so the compiler must keep the summed results and
// with them the calls that produced them.
volatile std::size_t sink;

// Runs body over the inputs for about `seconds`, returns operations per second.
template <class Body>
double rate(const std::vector<std::string>& inputs, Body body, double seconds = 0.5) {
    using clock = std::chrono::steady_clock;
    std::size_t ops = 0, acc = 0;
    auto start = clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    clock::time_point now;
    do {
        // The clock is read only after 64 passes over the inputs, which keeps its cost out of the
        // figure: six inputs mean 384 calls per reading. At least one such batch runs, however
        // slow the body is.
        for (int round = 0; round < 64; ++round)
            for (const auto& in : inputs) {
                acc += body(in);
                ++ops;
            }
        now = clock::now();
    } while (now < deadline);
    sink = acc;
    // Divides by the time really spent, not by `seconds`, because the last batch normally runs
    // past the deadline.
    return static_cast<double>(ops) / std::chrono::duration<double>(now - start).count();
}

void figure(const char* name, double value, const char* unit) { std::printf("%s: %.0f %s\n", name, value, unit); }

}  // namespace

int main() {
    const std::string host(korva::settings::kPanelHost);
    const std::vector<std::string> panel = {
        std::string(korva::settings::kPanelUrl),
        "https://" + host + "/app/tile-toggle",
        "https://" + host + "/app/tile-toggle?standalone=1",
        "https://" + host + ":8443/app/settings?tab=audio&lang=fa",
        "https://" + host + "/",
        "https://" + host + "/api/v1/session?device=desktop&sv=1.0.0.2",
    };
    const std::vector<std::string> relative = {"/app/other?x=1", "../x", "?q=2", "#top", "item/7"};
    const std::vector<std::string> mixed = {
        "HTTPS://App.Korva.Example:443/App/Tile-Toggle?A=1", "http://127.1:8080/x",   "http://[2001:db8::1]/x",
        "https://user:pw@" + host + "/a/./b/../c",           "data:text/plain,hello", "file:///C:/x/y",
    };
    const std::vector<std::string> idn = {"https://b\u00fccher.example/x",
                                          "https://\u03b2\u03cc\u03bb\u03bf\u03c2.example/"};

    // The timed lambda for the panel rate dereferences the parse result without a check, so a
    // panel address that fails must end the program here, before any timing.
    for (const auto& in : panel)
        if (!weburl::parse(in)) {
            std::fprintf(stderr, "bench input does not parse: %s\n", in.c_str());
            return 1;
        }
    auto base = weburl::parse(korva::settings::kPanelUrl);
    if (!base) return 1;

    double panel_rate = rate(panel, [](const std::string& s) { return weburl::parse(s)->href().size(); });
    figure("panel address parse rate", panel_rate, "parses/s");
    // The same measurement turned round, not a second run: 8 million parses per second is 125 ns
    // each.
    figure("panel address parse time", 1e9 / panel_rate, "ns");
    // Each input is resolved against the one parsed base, which the lambda borrows by pointer;
    // parsing the base is not part of the time.
    figure("relative to panel parse rate",
           rate(relative, [&](const std::string& s) { return weburl::parse(s, &*base)->href().size(); }), "parses/s");
    figure("mixed address parse rate",
           rate(mixed, [](const std::string& s) { return weburl::parse(s)->href().size(); }), "parses/s");
    figure("international host parse rate",
           rate(idn, [](const std::string& s) { return weburl::parse(s)->href().size(); }), "parses/s");
    figure("panel parse and host compare rate",
           rate(panel,
                [&](const std::string& s) {
                    auto u = weburl::parse(s);
                    // Adds 1 for a match and 0 otherwise. The test of `u` comes first, so a failed
                    // parse is never dereferenced.
                    return static_cast<std::size_t>(u && u->scheme() == "https" && u->hostname() == host);
                }),
           "checks/s");
    // The single input only drives the loop and its text is ignored; the already parsed base is
    // serialised again on each call.
    figure("origin serialisation rate", rate({"x"}, [&](const std::string&) { return base->origin().size(); }),
           "origins/s");
    // A hostile host: one label of 20000 distinct ideographs (UTF-8, three bytes each). Its
    // parse must stay far from the seconds a quadratic Punycode step would take.
    std::string long_host = "https://";
    // The range ends at 0x9C1F, inside the three-byte UTF-8 span, so one fixed pattern fits every
    // character: 0x4E00 becomes E4 B8 80.
    for (char32_t c = 0x4E00; c < 0x4E00 + 20000; ++c) {
        long_host += static_cast<char>(0xE0 | (c >> 12));
        long_host += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        long_host += static_cast<char>(0x80 | (c & 0x3F));
    }
    long_host += "/";
    const double long_rate = rate(
        {long_host}, [](const std::string& s) { return weburl::parse(s)->href().size(); }, 0.2);
    figure("long international host parse time", 1e6 / long_rate, "us");
    return 0;
}
