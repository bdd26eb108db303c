// Text-to-speech through the speech dispatcher's client spd-say, found with which.
//
// The commands run on one speech thread, one after the other in the order the page called them
// (so a cancel always runs before the speaking it precedes), never on the main loop; the waited
// children (which, "spd-say -C") are bounded by child::kWaitBound, the speaking child is detached.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"

namespace korva::shell {

inline constexpr std::string_view kSpeechTool = "spd-say";
inline constexpr std::size_t kSpokenTextLimit = 400;  // Unicode scalar values

// Runs "which spd-say" (output discarded) and waits: "spd-say" when it ended with status 0.
std::optional<std::string> find_speech_tool();

// Runs job on the speech thread after every job handed over before it. Any thread.
void run_speech_job(std::move_only_function<void()> job);

// tts_available: whether spd-say was found at the first call; the answer is kept for the process.
CommandResult tts_available();
// tts_speak: cancels current speech, then starts spd-say on the first 400 characters of text
// (each NUL spoken as a space: an argument cannot hold one).
CommandResult tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate);
// tts_stop: cancels speech when spd-say is there. Always null.
CommandResult tts_stop();

// The steps of tts_speak, exposed for tests.
std::string_view first_scalars(std::string_view utf8, std::size_t limit);
bool is_unicode_blank(std::string_view utf8);  // empty, or only White_Space characters
std::string rate_word(float rate);
std::string_view lang_subtag(std::string_view lang);
std::vector<std::string> speak_arguments(std::string_view spoken, const std::optional<std::string>& lang, float rate);

}  // namespace korva::shell
