#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ports/SpeechRecognizer.h"
#include "support/Task.h"

namespace qv::Transcriber {

// Messages of on-device recognition.
inline constexpr std::string_view notAllowedMessage =
    "Turn on Quorvane Voice in the desktop's settings → Privacy & Security → Speech Recognition.";
inline constexpr std::string_view unavailableMessage =
    "The on-device recognizer's speech recognition isn't available right now.";

// The recognizer for `language` (a locale identifier; empty means the system's locale), else the one
// for "en-US", else none.
std::shared_ptr<SpeechRecognizer::Recognizer> recognizer(SpeechRecognizer& speech, std::string_view language);

// How long `apple` waits for the recognizer before giving up: generous, and longer for longer
// recordings, since it only guards against a recognizer that never answers.
double waitLimit(size_t samples);

// What `apple` throws when its task is cancelled.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "The recognition was cancelled."; }
};

// Transcribes a finished recording (16 kHz mono) on the computer, through a temporary WAV file in
// `temporaryFolder` that is gone again when this ends. Main thread. Fails with a `VoiceError`, or
// with the error of writing the file. Cancelling the task stops the recognition and deletes the
// file at once, and fails with `Cancelled`.
Task<std::string> apple(std::vector<float> samples, std::vector<std::string> words, std::string language,
                        std::shared_ptr<SpeechRecognizer> speech, std::filesystem::path temporaryFolder);

}  // namespace qv::Transcriber
