// The capture thread's work for one block, and the spectrum alone.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/Recorder.h"
#include "audio/Spectrum.h"
#include "platform/fake/FakeAudioInput.h"
#include "platform/fake/VirtualLoop.h"

namespace {

constexpr double deviceRate = 48000;
constexpr size_t blockFrames = 1024;
constexpr double blockSeconds = blockFrames / deviceRate;

std::vector<float> speechLikeStereo(size_t frames) {
  std::vector<float> out(frames * 2);
  for (size_t f = 0; f < frames; ++f) {
    const double t = f / deviceRate;
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                     0.1 * std::sin(2 * std::numbers::pi * 900 * t) +
                     0.05 * std::sin(2 * std::numbers::pi * 2700 * t);
    out[2 * f] = static_cast<float>(v);
    out[2 * f + 1] = static_cast<float>(0.8 * v);
  }
  return out;
}

// Resample, copy, append to the store, spectrum and bands, and the bands' delivery on the main loop,
// for one 1024-frame block of 48 kHz stereo. "realtime" is how many times faster than the audio.
void BM_CaptureBlock(benchmark::State& state) {
  qv::VirtualLoop loop;
  qv::ScopedMainLoop scoped(loop);
  auto input = std::make_shared<qv::FakeAudioInput>();
  input->format = {deviceRate, 2};
  qv::Recorder recorder(input);
  float sink = 0;
  recorder.onBands = [&](const std::vector<float>& levels) { sink += levels[3]; };
  recorder.start();
  // A second of audio played block by block, round and round.
  const auto audio = speechLikeStereo(static_cast<size_t>(deviceRate));
  const size_t blocks = audio.size() / 2 / blockFrames;
  size_t next = 0;
  for (auto _ : state) {
    input->play(std::span<const float>(audio).subspan(next * blockFrames * 2, blockFrames * 2), blockFrames);
    loop.runUntilIdle();
    next = (next + 1) % blocks;
  }
  recorder.stop();
  benchmark::DoNotOptimize(sink);
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * blockSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureBlock)->Unit(benchmark::kMicrosecond);

void BM_SpectrumDecibels(benchmark::State& state) {
  std::vector<float> frame(qv::Spectrum::size);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(0.3 * std::sin(0.07 * i));
  for (auto _ : state) benchmark::DoNotOptimize(qv::Spectrum::decibels(frame));
}
BENCHMARK(BM_SpectrumDecibels)->Unit(benchmark::kMicrosecond);

}  // namespace
