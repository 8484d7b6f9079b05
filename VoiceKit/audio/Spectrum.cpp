/*
 * Measures how strong each voice band is in the newest audio. A frame is windowed, transformed
 * once, and each band then reports the highest magnitude among its bins. The transform's setup is
 * shared by all callers and built on first use, while the frame and its output are local to the
 * call.
 */
#include "audio/Spectrum.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

namespace qv::Spectrum {

namespace {

constexpr float binWidth = sampleRate / size;

// Everything the transform needs, made once and reused by every call.
struct Setup {
  // A failed allocation leaves the pointer null, which the caller answers with the floor values.
  Setup() : fft(kiss_fftr_alloc(size, 0, nullptr, nullptr), &kiss_fftr_free) {
    for (int n = 0; n < size; ++n)
      window[n] = static_cast<float>(0.5 * (1 - std::cos(2 * std::numbers::pi * n / size)));
  }
  std::unique_ptr<kiss_fftr_state, decltype(&kiss_fftr_free)> fft;
  std::array<float, size> window{};
  // The FFT configuration holds scratch space, so one transform runs at a time.
  std::mutex mutex;
};

Setup& setup() {
  static Setup s;
  return s;
}

}  // namespace

const std::array<float, bandCount + 1>& edges() {
  static const auto values = [] {
    std::array<float, bandCount + 1> e{};
    for (int k = 0; k <= bandCount; ++k)
      e[k] = 120.0f * std::pow(4000.0f / 120.0f, static_cast<float>(k) / bandCount);
    return e;
  }();
  return values;
}

BinRange bins(int band) {
  const auto& e = edges();
  // Bin 0, the constant offset, is left out, and each band gets at least one bin. Band 0 runs from
  // 120 to about 198 Hz: 3.84 and 6.34 truncate to [3, 6).
  int lo = std::max(static_cast<int>(e[band] / binWidth), 1);
  int hi = std::max(std::min(static_cast<int>(e[band + 1] / binWidth), size / 2), lo + 1);
  return {lo, hi};
}

std::vector<float> decibels(std::span<const float> samples) {
  Setup& s = setup();
  if (samples.size() < size / 2 || !s.fft) return std::vector<float>(bandCount, floorDecibels);
  if (samples.size() > size) samples = samples.last(size);

  std::array<float, size> frame{};
  // The window is indexed by position in the padded frame, so the newest sample sits at its end
  // whatever the count.
  const size_t pad = size - samples.size();
  for (size_t i = 0; i < samples.size(); ++i) frame[pad + i] = samples[i] * s.window[pad + i];

  std::array<kiss_fft_cpx, size / 2 + 1> out;
  {
    std::lock_guard lock(s.mutex);
    kiss_fftr(s.fft.get(), frame.data(), out.data());
  }

  std::vector<float> result(bandCount);
  for (int b = 0; b < bandCount; ++b) {
    auto [lo, hi] = bins(b);
    // Starting above zero keeps the logarithm finite; an empty band reads -120 dB, below the floor
    // given for too few samples.
    float peak = 0.000001f;
    for (int k = lo; k < hi; ++k) peak = std::max(peak, 2 * std::hypot(out[k].r, out[k].i));
    result[b] = 20 * std::log10(peak);
  }
  return result;
}

}  // namespace qv::Spectrum
