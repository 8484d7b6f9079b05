#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qv::Audio {

// The bytes of a 16-bit mono PCM WAV file of `samples` (floats in -1...1): a 44-byte header and the
// samples, nothing else. Each sample is clipped to -1...1, scaled by 32767 and truncated toward zero;
// NaN counts as silence. The header's sizes are 32-bit: at most 2,147,483,629 samples.
std::vector<uint8_t> wav(std::span<const float> samples, int sampleRate);

// Whether some 50 ms stretch (800 samples at 16 kHz) of `samples` is louder than background noise:
// an RMS above about -39 dB relative to full scale.
bool hasSpeech(std::span<const float> samples);

// One float as a 16-bit PCM sample, as `wav` writes it.
int16_t pcm16(float sample);

}  // namespace qv::Audio
