// Text-to-speech through the speech dispatcher's client spd-say, found with which.
//
// The commands run inline on the main thread; the waited children (which, "spd-say -C") are
// bounded by child::kWaitBound, the speaking child is detached.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/args.hpp"

namespace korva::shell {

inline constexpr std::string_view kSpeechTool = "spd-say";
inline constexpr std::size_t kSpokenTextLimit = 400;  // Unicode scalar values

// Runs "which spd-say" (output discarded) and waits: "spd-say" when it ended with status 0.
std::optional<std::string> find_speech_tool();

// tts_available: whether spd-say was found at the first call; the answer is kept for the process.
CommandResult tts_available();
// tts_speak: cancels current speech, then starts spd-say on the first 400 characters of text.
CommandResult tts_speak(std::string_view text, const std::optional<std::string>& lang, float rate);
// tts_stop: cancels speech when spd-say is there. Always null.
CommandResult tts_stop();

// The steps of tts_speak, exposed for tests.
std::string_view first_scalars(std::string_view utf8, std::size_t limit);
bool is_unicode_blank(std::string_view utf8);  // empty, or only White_Space characters
std::string rate_word(float rate);
std::string_view lang_subtag(std::string_view lang);
std::vector<std::string> speak_arguments(std::string_view spoken, const std::optional<std::string>& lang,
                                         float rate);

}  // namespace korva::shell
