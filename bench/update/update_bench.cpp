// Installer streaming: a real page sends a 64 MiB file in 1 MiB base64 chunks through
// korva_update_chunk (the full path), and the same chunks through a bare command that only
// decodes and discards them; plus the chunk decoder alone. Run under tools/with-desktop.
//
// The two paths take interleaved rounds (rounds.hpp): each round times one pass of each over
// the whole file, in an order that alternates, and full_vs_bare is taken inside each round (the
// bare pass's time over the full pass's, per cent). The decoder runs 15 rounds of 64 chunks.
//
// Prints, each as the median over rounds with p99 (towards the slow side), spread and the
// median's rough 95 % half-width: decoder (MiB/s of base64 text), decoder_output (MiB/s of
// bytes), bare_path and full_path (MiB/s of file bytes), full_vs_bare (per cent).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "keel_fixture.hpp"
#include "rounds.hpp"
#include "main/args.hpp"
#include "main/dispatch.hpp"
#include "main/updater.hpp"

namespace {

constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kChunkText = 1u << 20;  // base64 characters per chunk
constexpr std::size_t kRounds = 40;
constexpr std::string_view kBare = "bench_bare_chunk";

std::string base64(const std::uint8_t* p, std::size_t n) {
    static const char* al = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += al[v >> 18];
        out += al[(v >> 12) & 63];
        out += al[(v >> 6) & 63];
        out += al[v & 63];
    }
    if (i < n) {
        unsigned v = p[i] << 16;
        if (i + 1 < n) v |= p[i + 1] << 8;
        out += al[v >> 18];
        out += al[(v >> 12) & 63];
        out += i + 1 < n ? al[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

double mib_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

// bytes per round in MiB/s, from each round's seconds.
void print_rate(const char* name, std::size_t bytes, const std::vector<double>& seconds) {
    std::vector<double> rates;
    for (double t : seconds) rates.push_back(mib_per_s(bytes, t));
    bench::print(name, bench::summarize(rates, bench::Worse::lower), "MiB/s", 1, 0);
}

void bench_decoder() {
    std::vector<std::uint8_t> raw(kChunkText / 4 * 3);
    std::mt19937 rng(7);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64(raw.data(), raw.size());
    std::vector<std::uint8_t> out;
    std::vector<double> seconds;
    for (int round = 0; round < 15; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 64; ++i)
            if (!korva::shell::lenient_base64_decode(text, out) || out.size() != raw.size()) std::abort();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    print_rate("decoder", 64 * text.size(), seconds);
    print_rate("decoder_output", 64 * raw.size(), seconds);
}

// The bare command: what any chunk command must do at least (take the text, decode it).
bool handler(keel::Invocation& inv) {
    if (inv.command != kBare) return korva::shell::dispatch_command(inv);
    auto data = korva::shell::decode_string_view_arg(inv.command, inv.args, "data");
    std::vector<std::uint8_t> bytes;
    if (!data)
        inv.reply.reject(data.error());
    else if (!korva::shell::lenient_base64_decode(*data, bytes))
        inv.reply.reject("bad base64");
    else
        inv.reply.resolve(keel::Json(bytes.size()));
    return true;
}

// The page: makes the chunks once, then times one pass of a command over the whole file.
constexpr const char* kPageScript = R"JS(
window.__makeChunks = (fileBytes, chunkText) => {
  const rawPerChunk = chunkText / 4 * 3;
  const distinct = [];
  for (let k = 0; k < 4; k++) {
    const raw = new Uint8Array(rawPerChunk);
    for (let i = 0; i < raw.length; i++) raw[i] = (i * 131 + k * 17 + (i >> 9)) & 255;
    let s = '';
    for (let i = 0; i < raw.length; i += 0x8000) s += String.fromCharCode.apply(null, raw.subarray(i, i + 0x8000));
    distinct.push(btoa(s));
  }
  window.__chunks = [];
  for (let left = fileBytes, k = 0; left > 0; left -= rawPerChunk, k++) {
    const c = distinct[k % 4];
    window.__chunks.push(left >= rawPerChunk ? c : btoa(atob(c).slice(0, left)));
  }
  return window.__chunks.length;
};
window.__pass = async (cmd) => {
  const inv = window.__KEEL__.core.invoke;
  const t0 = performance.now();
  let last = 0;
  for (const data of window.__chunks) last = await inv(cmd, {data});
  return [performance.now() - t0, last];
};
)JS";

}  // namespace

int main() {
    bench_decoder();

    auto started = keel::testing::TestApp::start(
        {.context = keel::testing::test_context({"korva_update_begin", "korva_update_chunk", std::string(kBare)}),
         .handler = handler,
         .setup = [](keel::App& app) -> keel::Status {
             korva::shell::manage_update_slot(app);
             return {};
         }});
    if (!started) {
        std::fprintf(stderr, "bench_update: %s\n", started.error().c_str());
        return 1;
    }
    auto& app = **started;
    auto win = app.open_html("main", keel::testing::html_page("<p>bench</p>", kPageScript),
                             keel::testing::panel_page("/app/tile-toggle"));
    if (!win) {
        std::fprintf(stderr, "bench_update: %s\n", win.error().c_str());
        return 1;
    }
    auto n = app.eval_json(*win, "return window.__makeChunks(" + std::to_string(kFileBytes) + ", " +
                                     std::to_string(kChunkText) + ");",
                           std::chrono::seconds(120));
    if (!n) {
        std::fprintf(stderr, "bench_update: %s\n", n.error().c_str());
        return 1;
    }

    // One timed pass of a path; the full path's upload is begun first, outside the timing.
    enum Path : std::size_t { kBarePath, kFullPath };
    std::vector<double> seconds[2];
    auto pass = [&](std::size_t path, std::size_t) {
        if (path == kFullPath) {
            auto begin = app.eval_json(*win,
                                       "return await window.__KEEL__.core.invoke('korva_update_begin', "
                                       "{filename: 'bench.AppImage', total: " + std::to_string(kFileBytes) + "});");
            if (!begin) {
                std::fprintf(stderr, "bench_update: %s\n", begin.error().c_str());
                return false;
            }
        }
        const std::string cmd(path == kFullPath ? std::string_view("korva_update_chunk") : kBare);
        auto r = app.eval_json(*win, "return await window.__pass('" + cmd + "');", std::chrono::seconds(120));
        if (!r) {
            std::fprintf(stderr, "bench_update: %s\n", r.error().c_str());
            return false;
        }
        if (path == kFullPath && (*r)[1].get<std::uint64_t>() != kFileBytes) {
            std::fprintf(stderr, "bench_update: received %s\n", (*r)[1].dump().c_str());
            return false;
        }
        seconds[path].push_back((*r)[0].get<double>() / 1000);
        return true;
    };
    // A warm-up round, then the recorded ones.
    if (!bench::interleave(1, 2, pass)) return 1;
    seconds[kBarePath].clear();
    seconds[kFullPath].clear();
    if (!bench::interleave(kRounds, 2, pass)) return 1;
    print_rate("bare_path", kFileBytes, seconds[kBarePath]);
    print_rate("full_path", kFileBytes, seconds[kFullPath]);
    std::vector<double> ratio;
    for (std::size_t r = 0; r < kRounds; ++r) ratio.push_back(100 * seconds[kBarePath][r] / seconds[kFullPath][r]);
    bench::print("full_vs_bare", bench::summarize(ratio, bench::Worse::lower), "%", 1, 1);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(korva::shell::download_folder(), ec);
    _exit(0);
}
