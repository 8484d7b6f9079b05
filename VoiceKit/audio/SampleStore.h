#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "audio/BandMeter.h"

namespace qv {

// One recording in memory, shared by the capture thread (which appends) and the main thread (which
// resets it, takes the samples and reads the meter). Every field is guarded by `lock`; readers
// outside take it too.
class SampleStore {
 public:
  // How much of the newest audio the band levels look at.
  static constexpr size_t recentWindow = 512;

  // Empties the recording and zeroes the meter.
  void reset();

  // Adds one converted block (the samples stop growing at `limit`; the window and the meter go on)
  // and returns the band levels of the newest `recentWindow` samples. The spectrum is computed
  // outside the lock, so the main thread never waits on it.
  std::vector<float> append(std::span<const float> block, size_t limit);

  // Every sample of the recording so far (16 kHz mono), up to the limit.
  std::vector<float> samples;
  // The newest `recentWindow` samples, fewer at the very start.
  std::vector<float> recent;
  BandMeter meter;
  mutable std::mutex lock;
};

}  // namespace qv
