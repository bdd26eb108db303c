// Installer streaming: a real page sends a 64 MiB file in 1 MiB base64 chunks through
// korva_update_chunk (the full path), and the same chunks through a bare command that only
// decodes and discards them; plus the chunk decoder alone. Run under tools/with-desktop.
//
// The two paths are interleaved chunk by chunk: every chunk goes through one and then the
// other, the order alternating from chunk to chunk, so a busy machine slows both alike. A round
// is a quarter of the file (about 21 chunks); full_vs_bare is taken inside each round (the full
// path's MiB/s over the bare path's, per cent). 30 files make 120 rounds, after a warm-up file.
// Calls are timed natively, by their arrivals at the command handler.
// The decoder runs 30 rounds of 64 chunks.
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
#include "commands/args.hpp"
#include "commands/dispatch.hpp"
#include "commands/updater.hpp"

namespace {

constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kChunkText = 1u << 20;  // base64 characters per chunk
constexpr std::size_t kFiles = 30;
constexpr std::size_t kQuarters = 4;  // rounds per file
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

// MiB/s over rounds, from each round's bytes and seconds.
void print_rate(const char* name, const std::vector<std::size_t>& bytes, const std::vector<double>& seconds) {
    std::vector<double> rates;
    for (std::size_t r = 0; r < seconds.size(); ++r) rates.push_back(mib_per_s(bytes[r], seconds[r]));
    bench::print(name, bench::summarize(rates, bench::Worse::Lower), "MiB/s", 1, 0);
}

void bench_decoder() {
    std::vector<std::uint8_t> raw(kChunkText / 4 * 3);
    std::mt19937 rng(7);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    const std::string text = base64(raw.data(), raw.size());
    std::vector<std::uint8_t> out;
    std::vector<double> seconds;
    for (int round = 0; round < 30; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 64; ++i)
            if (!korva::shell::lenient_base64_decode(text, out) || out.size() != raw.size()) std::abort();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    print_rate("decoder", std::vector<std::size_t>(seconds.size(), 64 * text.size()), seconds);
    print_rate("decoder_output", std::vector<std::size_t>(seconds.size(), 64 * raw.size()), seconds);
}

// Each chunk call's arrival at the handler: which path, when, and its file bytes. Main thread.
struct Arrival {
    bool full;
    std::chrono::steady_clock::time_point at;
    std::size_t bytes;
};
std::vector<Arrival> g_arrivals;

void arrive(const keel::Invocation& inv, bool full) {
    const keel::Json* a = inv.args.json();
    const auto* data =
        a && a->is_object() && a->contains("data") ? (*a)["data"].get_ptr<const std::string*>() : nullptr;
    g_arrivals.push_back({full, std::chrono::steady_clock::now(), data ? data->size() / 4 * 3 : 0});
}

// Notes each chunk call's arrival, then runs the shell's command or the bare one: what any chunk
// command must do at least (take the text, decode it).
bool handler(keel::Invocation& inv) {
    const bool full = inv.command == "korva_update_chunk";
    if (full || inv.command == kBare) arrive(inv, full);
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

// The page: makes the chunks once; __pairs sends chunks [from, to) through both commands, each
// chunk through one and then the other, the order alternating from chunk to chunk, and gives
// the full path's last answer.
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
window.__pairs = async (from, to, bare, full) => {
  const inv = window.__KEEL__.core.invoke;
  let last = 0;
  for (let i = from; i < to; i++) {
    const data = window.__chunks[i];
    for (const cmd of (i & 1) ? [bare, full] : [full, bare]) {
      const r = await inv(cmd, {data});
      if (cmd === full) last = r;
    }
  }
  return last;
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
    auto n = app.eval_json(
        *win, "return window.__makeChunks(" + std::to_string(kFileBytes) + ", " + std::to_string(kChunkText) + ");",
        std::chrono::seconds(120));
    if (!n) {
        std::fprintf(stderr, "bench_update: %s\n", n.error().c_str());
        return 1;
    }

    // A round is a quarter of the file: its chunks go through both paths, interleaved chunk by
    // chunk; the full path begins a new upload every four rounds (outside the timing). A
    // warm-up file, then kFiles recorded ones. A call's time is the gap from its arrival at the
    // handler to the next call's arrival (its handling, answer and the next send, which is the
    // same for both paths); the round's last call has no such gap and is left out.
    const std::size_t chunks = n->get<std::size_t>();
    std::vector<double> seconds[2], ratio;
    std::vector<std::size_t> bytes[2];
    auto file = [&](bool record) {
        auto begin = app.eval_json(*win,
                                   "return await window.__KEEL__.core.invoke('korva_update_begin', "
                                   "{filename: 'bench.AppImage', total: " +
                                       std::to_string(kFileBytes) + "});");
        if (!begin) {
            std::fprintf(stderr, "bench_update: %s\n", begin.error().c_str());
            return false;
        }
        for (std::size_t q = 0; q < kQuarters; ++q) {
            const std::size_t from = chunks * q / kQuarters, to = chunks * (q + 1) / kQuarters;
            g_arrivals.clear();
            auto r = app.eval_json(*win,
                                   "return await window.__pairs(" + std::to_string(from) + ", " + std::to_string(to) +
                                       ", '" + std::string(kBare) + "', 'korva_update_chunk');",
                                   std::chrono::seconds(120));
            if (!r) {
                std::fprintf(stderr, "bench_update: %s\n", r.error().c_str());
                return false;
            }
            if (q + 1 == kQuarters && r->get<std::uint64_t>() != kFileBytes) {
                std::fprintf(stderr, "bench_update: received %s\n", r->dump().c_str());
                return false;
            }
            if (!record) continue;
            double s[2] = {0, 0};
            std::size_t b[2] = {0, 0};
            for (std::size_t i = 0; i + 1 < g_arrivals.size(); ++i) {
                s[g_arrivals[i].full] += std::chrono::duration<double>(g_arrivals[i + 1].at - g_arrivals[i].at).count();
                b[g_arrivals[i].full] += g_arrivals[i].bytes;
            }
            for (int p : {0, 1}) {
                seconds[p].push_back(s[p]);
                bytes[p].push_back(b[p]);
            }
            ratio.push_back(100 * mib_per_s(b[1], s[1]) / mib_per_s(b[0], s[0]));
        }
        return true;
    };
    if (!file(false)) return 1;
    for (std::size_t f = 0; f < kFiles; ++f)
        if (!file(true)) return 1;
    print_rate("bare_path", bytes[0], seconds[0]);
    print_rate("full_path", bytes[1], seconds[1]);
    bench::print("full_vs_bare", bench::summarize(ratio, bench::Worse::Lower), "%", 1, 1);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(korva::shell::download_folder(), ec);
    _exit(0);
}
