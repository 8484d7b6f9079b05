// The capture thread's work for one block, the spectrum alone, and what starting a recording costs
// the main thread on a real sound server.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/Recorder.h"
#include "audio/Spectrum.h"
#include "platform/fake/FakeAudioInput.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/linux/PulseAudioInput.h"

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

// A sound server of the benchmark's own, with a silent source that runs in real time, reached
// through PULSE_SERVER while it lives.
class PrivateSoundServer {
 public:
  PrivateSoundServer() {
    char pattern[] = "/tmp/qv-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    const std::string socket = (dir_ / "native").string();
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--realtime=no",
                                     "--log-target=stderr",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                     "-L",
                                     "module-null-source source_name=mic rate=48000 channels=2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                    "XDG_STATE_HOME=" + (dir_ / "state").string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    for (int i = 0; pid_ > 0 && i < 250 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~PrivateSoundServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_COOKIE");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  bool running() const { return pid_ > 0 && std::filesystem::exists(dir_ / "native"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// What a press costs the main thread (and so the keys and the pill): the time spent in
// `Recorder::start` on a healthy server. Counters: the main thread's time in `stop`, and how long
// after the press the first block of samples is in the store (the server's and the capture's
// latency, spent off the main thread).
void BM_RecorderStartOnASoundServer(benchmark::State& state) {
  PrivateSoundServer server;
  if (!server.running()) {
    state.SkipWithError("pulseaudio did not start");
    return;
  }
  qv::VirtualLoop loop;
  qv::ScopedMainLoop scoped(loop);
  auto input = std::make_shared<qv::PulseAudioInput>();
  qv::Recorder recorder(input);
  bool failed = false;
  recorder.onFailure = [&](const qv::Recorder::Failure&) { failed = true; };
  if (!loop.runUntil([&] { return input->connected(); }, 10)) {
    state.SkipWithError("no connection to the sound server");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double stopSeconds = 0, firstBlockSeconds = 0;
  for (auto _ : state) {
    const auto pressed = Clock::now();
    recorder.start();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - pressed).count());
    const bool arrived = loop.runUntil(
        [&] {
          std::lock_guard lock(recorder.store->lock);
          return failed || !recorder.store->samples.empty();
        },
        5);
    if (!arrived || failed) {
      state.SkipWithError("the capture did not start");
      break;
    }
    firstBlockSeconds += std::chrono::duration<double>(Clock::now() - pressed).count();
    const auto stopping = Clock::now();
    benchmark::DoNotOptimize(recorder.stop());
    stopSeconds += std::chrono::duration<double>(Clock::now() - stopping).count();
    loop.runUntilIdle();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["stop_us"] = stopSeconds / n * 1e6;
  state.counters["firstBlock_ms"] = firstBlockSeconds / n * 1e3;
}
BENCHMARK(BM_RecorderStartOnASoundServer)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
