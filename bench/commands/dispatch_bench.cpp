// Page-command dispatch: nanoseconds per call through the shell's dispatcher, for the paths that
// answer without a window, a task or a child process: names it does not take (the not-found
// path, a case variant, a name the access table admits without a handler), a window command
// from no window, and the first failing argument of an inline command.
//
// The cases take turns in interleaved rounds (bench/keel/rounds.hpp); a round times a batch of
// prepared calls of one case. Prints each case's median and p99 over rounds. Needs no display.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "rounds.hpp"

namespace {

constexpr std::size_t kRounds = 300;
constexpr std::size_t kBatch = 4000;

struct Case {
    const char* label;
    const char* command;
    const char* args;  // JSON
    bool handled;      // what dispatch_command must report
};

const Case kCases[] = {
    {"unknown_name", "korva_nothing_here", "{}", false},
    {"case_variant", "Korva_App_Ready", "{}", false},
    {"admitted_without_handler", "wemi_set_options", "{}", false},
    {"window_command_no_window", "korva_app_ready", "{}", true},
    {"speak_bad_text", "tts_speak", R"({"text":12})", true},
    {"open_app_window_missing_url", "korva_open_app_window", "{}", true},
};
constexpr std::size_t kCaseCount = sizeof kCases / sizeof kCases[0];

std::vector<keel::Invocation> batch(const Case& c) {
    std::vector<keel::Invocation> calls(kBatch);
    const keel::Json args = keel::Json::parse(c.args);
    for (auto& call : calls) {
        call.command = c.command;
        call.args = keel::Args(args);
    }
    return calls;
}

}  // namespace

int main() {
    std::vector<std::vector<double>> per_call(kCaseCount);
    bool right = true;
    bench::interleave(kRounds + 1, kCaseCount, [&](std::size_t i, std::size_t round) {
        auto calls = batch(kCases[i]);
        std::size_t handled = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto& call : calls) handled += korva::shell::dispatch_command(call) ? 1 : 0;
        const auto end = std::chrono::steady_clock::now();
        right = right && handled == (kCases[i].handled ? kBatch : 0);
        if (round == 0) return right;  // warm-up
        per_call[i].push_back(std::chrono::duration<double, std::nano>(end - start).count() / double(kBatch));
        return right;
    });
    if (!right) {
        std::fprintf(stderr, "a case was handled against its expectation\n");
        return 1;
    }
    for (std::size_t i = 0; i < kCaseCount; ++i)
        bench::print(kCases[i].label, bench::summarize(per_call[i]), "ns/call", 1, 1);
    return 0;
}
