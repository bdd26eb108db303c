// Installer streaming: a real page sends a 64 MiB file in 1 MiB base64 chunks through
// korva_update_chunk, and the same chunks through a bare command that only decodes and
// discards them; plus the chunk decoder alone. Run under tools/with-desktop.
//
// Prints: decoder: <MiB/s of base64 text>, decoder_output: <MiB/s of bytes>, bare_path, full_path
// (MiB/s of file bytes, best of the rounds) and full_vs_bare (per cent).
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
#include "main/args.hpp"
#include "main/dispatch.hpp"
#include "main/updater.hpp"

namespace {

constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kChunkText = 1u << 20;  // base64 characters per chunk
constexpr int kRounds = 3;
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

void bench_decoder() {
    std::vector<std::uint8_t> raw(kChunkText / 4 * 3);
    std::mt19937 rng(7);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64(raw.data(), raw.size());
    std::vector<std::uint8_t> out;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 64; ++i)
            if (!korva::shell::lenient_base64_decode(text, out) || out.size() != raw.size()) std::abort();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("decoder: %.0f MiB/s\n", mib_per_s(64 * text.size(), best));
    std::printf("decoder_output: %.0f MiB/s\n", mib_per_s(64 * raw.size(), best));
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

    double best_bare = 1e9, best_full = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        auto bare = app.eval_json(*win, "return await window.__pass('bench_bare_chunk');", std::chrono::seconds(120));
        auto begin = app.eval_json(*win,
                                   "return await window.__KEEL__.core.invoke('korva_update_begin', "
                                   "{filename: 'bench.AppImage', total: " + std::to_string(kFileBytes) + "});");
        auto full = app.eval_json(*win, "return await window.__pass('korva_update_chunk');", std::chrono::seconds(120));
        if (!bare || !begin || !full) {
            std::fprintf(stderr, "bench_update: %s\n",
                         (!bare ? bare.error() : !begin ? begin.error() : full.error()).c_str());
            return 1;
        }
        if ((*full)[1].get<std::uint64_t>() != kFileBytes) {
            std::fprintf(stderr, "bench_update: received %s\n", (*full)[1].dump().c_str());
            return 1;
        }
        best_bare = std::min(best_bare, (*bare)[0].get<double>() / 1000);
        best_full = std::min(best_full, (*full)[0].get<double>() / 1000);
    }
    std::printf("bare_path: %.0f MiB/s\n", mib_per_s(kFileBytes, best_bare));
    std::printf("full_path: %.0f MiB/s\n", mib_per_s(kFileBytes, best_full));
    std::printf("full_vs_bare: %.0f %%\n", 100.0 * best_bare / best_full);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(korva::shell::download_folder(), ec);
    _exit(0);
}
