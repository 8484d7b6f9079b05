/*
 * Encodes float samples as a WAV file and tells whether a recording gets loud enough to be speech.
 * The encoder sizes the buffer first, then fills header and samples in file order through one
 * advancing pointer. The loudness test reads the raw floats and stops at the first window that
 * passes.
 */
#include "audio/Audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv::Audio {

namespace {

// Writes little-endian values into a buffer sized beforehand: the file is built in one allocation.
class Writer {
 public:
  // Nothing checks the end of the buffer, so the caller must size it for every byte written.
  explicit Writer(uint8_t* at) : at_(at) {}
  void u32(uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) *at_++ = static_cast<uint8_t>(v >> shift);
  }
  void u16(uint16_t v) {
    *at_++ = static_cast<uint8_t>(v);
    *at_++ = static_cast<uint8_t>(v >> 8);
  }
  void tag(const char (&text)[5]) {
    std::memcpy(at_, text, 4);
    at_ += 4;
  }

 private:
  uint8_t* at_;
};

}  // namespace

int16_t pcm16(float sample) {
  // A NaN would make the conversion to an integer undefined; it carries no sound anyway.
  if (std::isnan(sample)) return 0;
  float clipped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<int16_t>(clipped * 32767.0f);
}

std::vector<uint8_t> wav(std::span<const float> samples, int sampleRate) {
  const auto dataBytes = static_cast<uint32_t>(2 * samples.size());
  const auto rate = static_cast<uint32_t>(sampleRate);
  std::vector<uint8_t> out(44 + 2 * samples.size());
  Writer w(out.data());
  w.tag("RIFF");
  // This size leaves out the first 8 bytes, the tag and the size itself: 44 - 8 = 36.
  w.u32(36 + dataBytes);
  w.tag("WAVE");
  w.tag("fmt ");
  w.u32(16);
  w.u16(1);  // integer PCM
  w.u16(1);  // mono
  w.u32(rate);
  w.u32(2 * rate);
  w.u16(2);
  w.u16(16);
  w.tag("data");
  w.u32(dataBytes);
  for (float x : samples) w.u16(static_cast<uint16_t>(pcm16(x)));
  return out;
}

bool hasSpeech(std::span<const float> samples) {
  constexpr size_t window = 800;
  for (size_t start = 0; start < samples.size(); start += window) {
    auto part = samples.subspan(start, std::min(window, samples.size() - start));
    float sum = 0;
    for (float x : part) sum += x * x;
    float rms = std::sqrt(sum / static_cast<float>(part.size()));
    // Maps -55 dB to 0 and -10 dB to 1, so 0.35 is crossed at -39.25 dB. The lower bound keeps
    // log10 away from zero on digital silence.
    float level = (20.0f * std::log10(std::max(rms, 0.0000001f)) + 55.0f) / 45.0f;
    if (std::clamp(level, 0.0f, 1.0f) > 0.35f) return true;
  }
  return false;
}

}  // namespace qv::Audio
