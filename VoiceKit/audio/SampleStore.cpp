/*
 * Gathers one recording block by block, and feeds a sliding window of it through the spectrum into
 * the meter.
 */
#include "audio/SampleStore.h"

#include <algorithm>

#include "audio/Spectrum.h"

namespace qv {

void SampleStore::reset() {
  std::lock_guard guard(lock);
  samples.clear();
  recent.clear();
  meter = BandMeter();
}

std::vector<float> SampleStore::append(std::span<const float> block, size_t limit) {
  std::vector<float> window;
  {
    std::lock_guard guard(lock);
    if (samples.size() < limit) {
      const size_t room = limit - samples.size();
      samples.insert(samples.end(), block.begin(), block.begin() + std::min(room, block.size()));
    }
    // A long block replaces the window outright; a shorter one pushes out the oldest samples, so
    // 160 new ones on a full window drop the first 160.
    if (block.size() >= recentWindow) {
      recent.assign(block.end() - recentWindow, block.end());
    } else {
      recent.insert(recent.end(), block.begin(), block.end());
      if (recent.size() > recentWindow) recent.erase(recent.begin(), recent.end() - recentWindow);
    }
    // This copy lets the spectrum run unlocked.
    window = recent;
  }
  const auto decibels = Spectrum::decibels(window);
  std::lock_guard guard(lock);
  return meter.levels(decibels);
}

}  // namespace qv
