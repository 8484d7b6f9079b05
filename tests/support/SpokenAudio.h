#pragma once

#include <string>
#include <vector>

namespace qv::test {

// Speech for tests, made by flite.
struct SpokenAudio {
  // 16 kHz mono, scaled so that converting them back to 16-bit gives `pcm` again (except -32768,
  // which that conversion never gives: it comes back as -32767).
  std::vector<float> samples;
  // The WAV file's 16-bit little-endian body as flite wrote it.
  std::string pcm;
};

// `text` spoken by flite's "awb" voice. Adds a test failure and returns nothing when flite is
// missing or writes something other than 16 kHz mono 16-bit audio.
SpokenAudio speak(const std::string& text);

}  // namespace qv::test
