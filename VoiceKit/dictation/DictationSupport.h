#pragma once

#include <exception>
#include <span>
#include <string>

namespace qv::dictation {

// The sentence a failure shows the user: a `UserError`'s description as it is, anything else as a
// general sentence (its technical text only goes to the log).
std::string describe(const std::exception_ptr& error);

// The recording as a WAV file's bytes at 16 kHz, as the transcription service takes it.
std::string wavString(std::span<const float> samples);

}  // namespace qv::dictation
