// Our own share of the time from letting go of the talk key to the words in the application: whole
// dictations on the fake desktop, with a service and a streaming recognizer that answer at once, so
// every microsecond measured is spent in the system's own code (the finish pipeline, shaping, live
// typing's final replacement, the paste, the history entry and the log lines).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "platform/fake/FakeWorld.h"

namespace qv {
namespace {

std::vector<float> tone(double seconds) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000));
  }
  return samples;
}

std::string words(size_t count) {
  static const char* vocabulary[] = {"the", "quick", "report", "shows", "that", "our", "numbers", "grew", "again",
                                     "this", "quarter", "and", "we", "should", "plan", "ahead"};
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += vocabulary[i % std::size(vocabulary)];
    if (i % 12 == 11) text += '.';
  }
  return text;
}

// One 60-word dictation typed live and polished while speaking; only letting go is measured.
void BM_LettingGoToTheWords(benchmark::State& state) {
  // The history file is written on every dictation: keep it on a memory file system when there is
  // one, so the disk's flush time does not hide our own.
  if (std::filesystem::exists("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  const size_t wordCount = static_cast<size_t>(state.range(0));
  const std::string text = words(wordCount);
  const std::vector<float> audio = tone(0.5);
  FakeWorld world;
  world.settings.liveTyping.set(true);
  world.settings.livePolish.set(true);
  world.settings.cleanup.set(true);
  world.settings.sounds.set(false);
  world.controller();

  for (auto _ : state) {
    state.PauseTiming();
    world.desktop.field->setText("");
    world.pressTalkKey();
    world.advance(0.2);
    world.speak(audio);
    // The words arrive as the stream hears them; polishing runs on its schedule.
    std::string heard;
    size_t at = 0;
    for (size_t i = 0; i < wordCount; ++i) {
      size_t next = text.find(' ', at);
      heard = text.substr(0, next == std::string::npos ? text.size() : next);
      at = next == std::string::npos ? text.size() : next + 1;
      if (i % 5 == 4 || i + 1 == wordCount) {
        world.socket()->deliverText(FakeWorld::streamResult(heard, false));
        world.advance(0.8);
      }
    }
    state.ResumeTiming();

    world.releaseTalkKey();
    world.socket()->deliverText(FakeWorld::streamResult(text, true, true));
    world.loop.runUntilIdle();
    while (world.dictation().finishing) {
      auto next = world.loop.nextTimerIn();
      if (!next) break;
      world.loop.advance(*next);
      world.loop.runUntilIdle();
    }

    state.PauseTiming();
    if (world.desktop.field->text().empty()) state.SkipWithError("nothing was typed");
    world.settle(2);
    state.ResumeTiming();
  }
  state.SetLabel(std::to_string(wordCount) + " words, live typing and polishing on");
}
BENCHMARK(BM_LettingGoToTheWords)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
