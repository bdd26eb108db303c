#include "commands/tts.hpp"

#include <base/text.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "commands/child_process.hpp"

namespace korva::shell {
namespace {

constexpr std::string_view kNoBackend = "no tts backend";
constexpr std::string_view kWhich = "which";
constexpr std::string_view kCancel = "-C";
constexpr std::string_view kRate = "-r";
constexpr std::string_view kLang = "-l";
constexpr std::string_view kEndOfOptions = "--";

// Computed at the first tts_available and never again.
std::atomic<bool> available_computed{false};
std::atomic<bool> available_answer{false};

void cancel_speech() {
    (void)child::run_and_wait({std::string(kSpeechTool), {std::string(kCancel)}, false}, child::kWaitBound);
}

struct SpeechQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::move_only_function<void()>> jobs;
    bool started = false;
};

SpeechQueue& speech_queue() {
    static SpeechQueue* q = new SpeechQueue;  // lives to the process end with its thread
    return *q;
}

void serve_speech_jobs(SpeechQueue& q) {
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(q.mutex);
            q.ready.wait(lock, [&] { return !q.jobs.empty(); });
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
        }
        try {
            job();
        } catch (...) {}
    }
}

}  // namespace

void run_speech_job(std::move_only_function<void()> job) {
    SpeechQueue& q = speech_queue();
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
    if (!q.started) {
        std::thread(serve_speech_jobs, std::ref(q)).detach();
        q.started = true;
    }
    q.ready.notify_one();
}

std::optional<std::string> find_speech_tool() {
    const auto status = child::run_and_wait({std::string(kWhich), {std::string(kSpeechTool)}, true}, child::kWaitBound);
    if (status && *status == 0) return std::string(kSpeechTool);
    return std::nullopt;
}

std::string_view first_scalars(std::string_view utf8, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (count == limit) return utf8.substr(0, i);
        ++count;
    }
    return utf8;
}

bool is_unicode_blank(std::string_view s) { return base::trim_unicode_white_space(s).empty(); }

std::string rate_word(float rate) {
    // 32-bit arithmetic throughout: 1.755 gives 76 here, 75 in 64-bit.
    const float r = std::clamp(rate, 0.1f, 2.0f);
    const float v = (r - 1.0f) * 100.0f;
    const float rounded = std::round(v);  // halves away from zero
    std::int32_t i;
    if (std::isnan(rounded))
        i = 0;
    else if (rounded >= 2147483647.0f)
        i = std::numeric_limits<std::int32_t>::max();
    else if (rounded <= -2147483648.0f)
        i = std::numeric_limits<std::int32_t>::min();
    else
        i = static_cast<std::int32_t>(rounded);
    return std::to_string(std::clamp(i, -100, 100));
}

std::string_view lang_subtag(std::string_view lang) { return lang.substr(0, lang.find_first_of("-_")); }

std::vector<std::string> speak_arguments(std::string_view spoken, const std::optional<std::string>& lang, float rate) {
    std::vector<std::string> args{std::string(kRate), rate_word(rate)};
    if (lang) {
        args.emplace_back(kLang);
        args.emplace_back(lang_subtag(*lang));
    }
    args.emplace_back(kEndOfOptions);
    args.emplace_back(spoken);
    return args;
}

CommandResult tts_available() {
    if (!available_computed.load()) {
        available_answer.store(find_speech_tool().has_value());
        available_computed.store(true);
    }
    return keel::Json(available_answer.load());
}

CommandResult tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate) {
    const auto tool = find_speech_tool();
    if (!tool) return std::unexpected(std::string(kNoBackend));
    // An argument ends at its first NUL: each one is spoken as a space instead.
    std::string spoken(first_scalars(text, kSpokenTextLimit));
    std::replace(spoken.begin(), spoken.end(), '\0', ' ');
    if (is_unicode_blank(spoken)) return keel::Json(nullptr);
    cancel_speech();
    if (auto started = child::start_detached({*tool, speak_arguments(spoken, lang, rate), true}); !started)
        return std::unexpected(std::move(started.error()));
    return keel::Json(nullptr);
}

CommandResult tts_stop() {
    if (find_speech_tool()) cancel_speech();
    return keel::Json(nullptr);
}

}  // namespace korva::shell
