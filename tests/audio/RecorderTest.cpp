/*
 * Drives the recorder with a fake audio input and a virtual main loop, so neither a device nor
 * real time is involved. `play` pushes blocks through the recorder at once: they are resampled to
 * 16 kHz mono, handed to the feed and the samples callback, then stored. Bands, failures and the
 * input's answer to a start wait in the loop until a test runs or advances it. Tests use that gap
 * to end, restart or destroy a recorder while news is still queued, and check that nothing stale
 * is delivered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "audio/Audio.h"
#include "audio/Recorder.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/fake/FakeAudioInput.h"
#include "platform/fake/VirtualLoop.h"

namespace qv {
namespace {

constexpr double pi = std::numbers::pi;

// Interleaved frames: one sine per channel.
std::vector<float> sines(double rate, size_t frames, const std::vector<double>& hzPerChannel,
                         double amplitude = 0.5) {
  // The number of tones sets the number of channels; the sample for frame f and channel c sits at
  // f × channels + c.
  const size_t channels = hzPerChannel.size();
  std::vector<float> out(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (size_t c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<float>(amplitude * std::sin(2 * pi * hzPerChannel[c] * f / rate));
  return out;
}

// Magnitudes of a plain DFT of `n` samples from `at`, bins 0...n/2.
std::vector<double> spectrum(const std::vector<float>& s, size_t at, size_t n) {
  // The caller must supply at least `at + n` samples, since nothing is checked here. Dividing by n
  // makes the magnitudes independent of the length: a sine of amplitude a that falls exactly on a
  // bin shows as a/2.
  std::vector<double> mags(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum;
    for (size_t i = 0; i < n; ++i)
      sum += static_cast<double>(s[at + i]) * std::polar(1.0, -2 * pi * k * i / n);
    mags[k] = std::abs(sum) / n;
  }
  return mags;
}

struct RecordingFeed : AudioFeed {
  // Has no default, so it must be set before the first block arrives.
  std::vector<std::string>* events;
  size_t samples = 0;
  void append(const float*, size_t count) override {
    events->push_back("feed " + std::to_string(count));
    samples += count;
  }
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops from inside the callback, so the recorder has to cope with being ended while it
    // reports a failure. Tests that expect a failure then find it idle without calling `stop`
    // themselves.
    recorder.onFailure = [this](const Recorder::Failure& failure) {
      failures.push_back(failure.description());
      // The recording still counts as running here, so the owner can end it the usual way.
      EXPECT_TRUE(recorder.recording());
      recorder.stop();
    };
  }

  // Members are destroyed in reverse order, so the recorder goes before the input and the loop it
  // works with.
  VirtualLoop loop;
  ScopedMainLoop scoped{loop};
  std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
  Recorder recorder{input};
  std::vector<std::string> failures;
};

TEST_F(RecorderTest, HandsEachBlockToFeedSamplesStoreThenBandsOnTheMainLoop) {
  std::vector<std::string> events;
  auto feed = std::make_shared<RecordingFeed>();
  feed->events = &events;
  recorder.onBands = [&](const std::vector<float>& levels) {
    events.push_back("bands " + std::to_string(levels.size()));
  };
  recorder.start(feed, [&](const std::vector<float>& block) {
    std::lock_guard lock(recorder.store->lock);
    // The store has not seen this block yet.
    events.push_back("samples " + std::to_string(block.size()) + " stored " +
                     std::to_string(recorder.store->samples.size()));
  });
  input->format = {48000, 1};
  ASSERT_TRUE(input->play(sines(48000, 4096, {440}), 1024));

  // Nothing reaches the main thread until its loop runs.
  ASSERT_EQ(events.size(), 8u);
  size_t stored = 0;
  for (size_t i = 0; i < 8; i += 2) {
    // Drops "feed " to get the block's size as text. Sizes may differ between blocks because of
    // resampling, so they are read from the events and not assumed.
    const std::string count = events[i].substr(5);
    EXPECT_EQ(events[i], "feed " + count);
    EXPECT_EQ(events[i + 1], "samples " + count + " stored " + std::to_string(stored));
    stored += std::stoul(count);
  }
  loop.runUntilIdle();
  ASSERT_EQ(events.size(), 12u);
  for (size_t i = 8; i < 12; ++i) EXPECT_EQ(events[i], "bands 7");

  const auto samples = recorder.stop();
  EXPECT_EQ(samples.size(), stored);
  EXPECT_EQ(feed->samples, stored);
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(input->running());
}

TEST_F(RecorderTest, StartWhileRecordingChangesNothing) {
  recorder.start();
  ASSERT_TRUE(input->play(sines(48000, 2048, {440})));
  const size_t before = recorder.store->samples.size();
  // Without some stored samples, the comparison after the second start could pass even if that
  // start had cleared the store.
  ASSERT_GT(before, 0u);

  recorder.start();
  EXPECT_EQ(input->starts, 1);
  EXPECT_EQ(recorder.store->samples.size(), before);
  EXPECT_TRUE(recorder.recording());
}

TEST_F(RecorderTest, StopWithoutBlocksOrWhileIdleGivesNothing) {
  EXPECT_TRUE(recorder.stop().empty());
  recorder.start();
  EXPECT_TRUE(recorder.stop().empty());
  EXPECT_FALSE(input->play(sines(48000, 1024, {440})));
  // Of the two `stop` calls, only the one that ended a recording reached the input.
  EXPECT_EQ(input->stops, 1);
}

TEST_F(RecorderTest, MeterOutlivesStopUntilTheNextStart) {
  recorder.start();
  input->play(sines(48000, 48000, {1000}));
  const auto taken = recorder.stop();
  EXPECT_TRUE(Audio::hasSpeech(taken));
  {
    // `stop` hands over the samples but leaves the meter and the recent samples readable. The next
    // `start` is what clears them.
    std::lock_guard lock(recorder.store->lock);
    EXPECT_GT(recorder.store->meter.frames, 0);
    EXPECT_EQ(recorder.store->recent.size(), 512u);
    EXPECT_TRUE(recorder.store->samples.empty());
  }
  recorder.start();
  std::lock_guard lock(recorder.store->lock);
  EXPECT_EQ(recorder.store->meter.frames, 0);
  EXPECT_TRUE(recorder.store->recent.empty());
}

// `refuse` makes the input turn the start down. The cases that leave it off must fail on their
// format alone.
struct FailureCase {
  const char* name;
  AudioInput::Format format;
  bool refuse;
};

// `RecorderTest` already derives from `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class RecorderFailure : public RecorderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RecorderFailure, FailsWithAudioAndStaysIdleWithAnEmptyStore) {
  // Leftovers of an earlier recording.
  recorder.start();
  input->play(sines(48000, 4096, {440}));
  recorder.stop();
  // `stop` has just emptied the store, so samples are put back by hand. The check after the
  // failing start then shows that `start` clears the store even when it doesn't succeed.
  recorder.store->append(std::vector<float>(100, 0.1f), Recorder::sampleLimit);

  input->format = GetParam().format;
  input->refuseStart = GetParam().refuse;
  ScopedCapturingLogger log;
  recorder.start();
  // The news comes back through the main loop, never out of `start`.
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(recorder.store->samples.empty());
  EXPECT_EQ(recorder.store->meter.frames, 0);
  loop.runUntilIdle();
  EXPECT_EQ(failures, std::vector<std::string>{"Couldn't start the microphone."});
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(input->running());
  EXPECT_FALSE(log->lines().empty());

  // The next press starts afresh.
  input->format = {48000, 1};
  input->refuseStart = false;
  recorder.start();
  loop.runUntilIdle();
  EXPECT_TRUE(recorder.capturing());
  EXPECT_TRUE(input->play(sines(48000, 2048, {440})));
  EXPECT_FALSE(recorder.stop().empty());
  // Still the one failure from before: the second start neither repeats it nor adds another.
  EXPECT_EQ(failures.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Recorder, RecorderFailure,
                         ::testing::Values(FailureCase{"noInputDevice", {0, 1}, false},
                                           FailureCase{"noChannels", {48000, 0}, false},
                                           FailureCase{"inputRefusesToStart", {48000, 2}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecorderFailureText, MicrophoneSentence) {
  EXPECT_EQ(Recorder::Failure(Recorder::Failure::Kind::microphone).description(),
            "Turn on Quorvane Voice in the desktop's settings → Privacy & Security → Microphone.");
}

TEST_F(RecorderTest, NewsQueuedForARecorderThatIsGoneIsDropped) {
  ScopedCapturingLogger log;
  // Lives outside both scopes, so a callback that did run late would still have a valid counter to
  // raise.
  int delivered = 0;
  {
    Recorder shortLived(input);
    shortLived.onBands = [&](const std::vector<float>&) { ++delivered; };
    shortLived.start();
    input->play(sines(48000, 2048, {440}));
  }
  EXPECT_FALSE(input->running());
  {
    // A failure queued, and a start still waiting with its deadline, when the recorder goes.
    input->refuseStart = true;
    Recorder refused(input);
    refused.onFailure = [&](const Recorder::Failure&) { ++delivered; };
    refused.start();
    input->refuseStart = false;
    input->answerLater = true;
    Recorder waiting(input);
    waiting.onFailure = [&](const Recorder::Failure&) { ++delivered; };
    waiting.start();
  }
  // Destroying a recorder also withdraws a start that the input has not answered yet.
  EXPECT_FALSE(input->waiting());
  // Runs well past the one-second deadline, so a timer left behind by the waiting recorder would
  // fire and be counted.
  loop.runAll(5);
  EXPECT_EQ(delivered, 0);
}

// A sound server that takes its time, or never answers: the press never waits for it.
TEST_F(RecorderTest, AStartTheInputNeverAnswersFailsAfterOneSecond) {
  ScopedCapturingLogger log;
  input->answerLater = true;
  recorder.start();
  // `recording` is true as soon as `start` is called, while `capturing` waits until the loop has
  // delivered the input's answer.
  EXPECT_TRUE(recorder.recording());
  EXPECT_FALSE(recorder.capturing());
  EXPECT_TRUE(input->waiting());

  // Stops just short of the deadline, so the remaining 0.01 seconds must be what triggers the
  // failure.
  loop.advance(Recorder::startTimeout - 0.01);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(recorder.recording());
  loop.advance(0.01);
  EXPECT_EQ(failures, std::vector<std::string>{"Couldn't start the microphone."});
  EXPECT_FALSE(recorder.recording());
  // The request was withdrawn: an answer now finds nobody waiting.
  EXPECT_FALSE(input->waiting());
  EXPECT_FALSE(input->answerStart());
}

TEST_F(RecorderTest, AStartAnsweredWithinTheSecondRecords) {
  input->answerLater = true;
  recorder.start();
  loop.advance(0.9);
  ASSERT_TRUE(input->answerStart());
  // The answer is on its way to the main loop when the deadline passes.
  loop.advance(0.2);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(recorder.capturing());
  ASSERT_TRUE(input->play(sines(48000, 48000, {440})));
  // Passes the original deadline by several seconds: once the start is answered, the timeout must
  // not end the recording.
  loop.advance(5);
  EXPECT_TRUE(failures.empty());
  EXPECT_GT(recorder.stop().size(), 15000u);
}

TEST_F(RecorderTest, NewsOfAnEndedRecordingDoesNotReachTheNextOne) {
  ScopedCapturingLogger log;
  input->answerLater = true;
  recorder.start();
  // The input answers; before the main loop hears of it, that recording ends and another begins.
  ASSERT_TRUE(input->answerStart());
  recorder.stop();
  recorder.start();
  loop.runUntilIdle();
  // The queued answer belonged to the first recording. Taking it for the second would mark that
  // one as capturing while its own request is still open.
  EXPECT_FALSE(recorder.capturing());
  loop.advance(Recorder::startTimeout);
  // The only failure is the second recording's own timeout; the first was stopped and reports
  // nothing.
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_FALSE(recorder.recording());
}

TEST_F(RecorderTest, StoppingWhileTheStartIsPendingLeavesNothingBehind) {
  input->answerLater = true;
  recorder.start();
  loop.advance(0.3);
  EXPECT_TRUE(recorder.stop().empty());
  EXPECT_FALSE(recorder.recording());
  EXPECT_FALSE(input->waiting());
  EXPECT_FALSE(input->answerStart());
  loop.runAll(10);
  EXPECT_TRUE(failures.empty());

  // A failure already on its way when the recording is stopped is not reported either.
  input->answerLater = false;
  input->refuseStart = true;
  ScopedCapturingLogger log;
  recorder.start();
  // The refusal is queued but the loop hasn't run, so `stop` comes before the news is delivered.
  recorder.stop();
  loop.runAll(10);
  EXPECT_TRUE(failures.empty());
}

TEST_F(RecorderTest, ACaptureThatBreaksOffKeepsWhatItHasAndIsNoStartFailure) {
  ScopedCapturingLogger log;
  recorder.start();
  loop.runUntilIdle();
  ASSERT_TRUE(input->play(sines(48000, 48000, {440})));
  ASSERT_TRUE(input->breakOff("the server went away"));
  // Goes past the start deadline too, showing that a break after a successful start is not
  // reported as a failed start.
  loop.advance(3);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(recorder.recording());
  EXPECT_FALSE(input->play(sines(48000, 1024, {440})));
  // One second at 48 kHz becomes about 16000 samples; the margin of 800 leaves room for what the
  // resampler still holds back.
  EXPECT_NEAR(static_cast<double>(recorder.stop().size()), 16000, 800);
  EXPECT_FALSE(log->lines().empty());
}

struct ToneCase {
  const char* name;
  double rate;
  std::vector<double> hz;  // one tone per channel
};

class RecorderResampling : public RecorderTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(RecorderResampling, GivesSixteenKilohertzMonoOfTheSameTones) {
  const auto& c = GetParam();
  input->format = {c.rate, static_cast<unsigned>(c.hz.size())};
  std::vector<size_t> blockSizes;
  recorder.start(nullptr, [&](const std::vector<float>& block) { blockSizes.push_back(block.size()); });

  const size_t frames = static_cast<size_t>(c.rate);  // one second
  input->play(sines(c.rate, frames, c.hz), 1024);
  const auto samples = recorder.stop();

  // No block handed out may exceed the size computed for 1024 input frames, including blocks where
  // the resampler releases samples it had held.
  const size_t capacity = Recorder::convertedCapacity(1024, c.rate);
  for (size_t n : blockSizes) EXPECT_LE(n, capacity);
  // The resampler keeps its state across blocks: only its one filter delay is missing at the end,
  // not one per block.
  EXPECT_LE(samples.size(), 16000u);
  // The second is played as 44 to 47 blocks at the higher rates, so losing even a short filter
  // delay in each would soon use up this allowance of 800 samples.
  EXPECT_GE(samples.size(), 16000u - 800u);

  // Each channel's tone at half its amplitude (the channels are averaged), nothing else.
  const size_t n = 2048;  // 7.8125 Hz a bin
  // Starts a quarter of a second in, past the resampler's onset. The tones in the cases fall
  // exactly on bins (1000 / 7.8125 = 128), so they don't spread into their neighbours.
  const auto mags = spectrum(samples, 4000, n);
  // Mono gives 0.25. With two channels averaging halves each tone, which gives 0.125.
  const double expected = 0.5 / c.hz.size() / 2;  // a sine of amplitude a shows a/2 in its bin
  for (double hz : c.hz) EXPECT_NEAR(mags[static_cast<size_t>(hz / 7.8125)], expected, 0.01) << hz << " Hz";
  double strongestOther = 0;
  // Skips bin 0, the constant offset, and two bins either side of each tone. Anything else must
  // stay at least 40 dB below the tones, which would expose aliasing or joins between blocks.
  for (size_t k = 1; k < mags.size(); ++k) {
    bool nearTone = false;
    for (double hz : c.hz) nearTone = nearTone || std::abs(static_cast<double>(k) - hz / 7.8125) <= 2;
    if (!nearTone) strongestOther = std::max(strongestOther, mags[k]);
  }
  EXPECT_LT(strongestOther, expected / 100);
}

// Covers a whole-number ratio (48000 / 16000 = 3), a fractional one (44100 / 16000 = 2.75625) and
// input already at the target rate. The stereo cases use a different tone per channel, so a
// dropped channel would show.
INSTANTIATE_TEST_SUITE_P(Recorder, RecorderResampling,
                         ::testing::Values(ToneCase{"mono48k", 48000, {1000}},
                                           ToneCase{"mono44k1", 44100, {1000}},
                                           ToneCase{"stereo48k", 48000, {1000, 2500}},
                                           ToneCase{"stereo44k1", 44100, {625, 3000}},
                                           ToneCase{"mono16k", 16000, {1500}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, A48kBlockGivesAbout341SamplesInA373SampleBuffer) {
  // Both values equal the converted length rounded down plus 32: 341 + 32 = 373 and 371 + 32 =
  // 403.
  EXPECT_EQ(Recorder::convertedCapacity(1024, 48000), 373u);
  EXPECT_EQ(Recorder::convertedCapacity(1024, 44100), 403u);
  input->format = {48000, 2};
  size_t blocks = 0, total = 0;
  recorder.start(nullptr, [&](const std::vector<float>& block) {
    ++blocks;
    total += block.size();
  });
  input->play(sines(48000, 1024 * 300, {440, 440}), 1024);
  recorder.stop();
  ASSERT_EQ(blocks, 300u);
  // The samples held back at the start are spread over 300 blocks, so they hardly move the average
  // away from 341.3.
  EXPECT_NEAR(static_cast<double>(total) / blocks, 1024.0 / 3, 3);
}

struct AccessCase {
  const char* name;
  AudioInput::Access access;
  bool grant;
  bool allowed;
  int prompts;
  bool denied;
};

class RecorderMicrophoneAllowed : public RecorderTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(RecorderMicrophoneAllowed, AsksOnlyWhenUndecided) {
  const auto& c = GetParam();
  input->accessState = c.access;
  input->grantOnRequest = c.grant;
  // Checked before any request, so an undecided state must not count as denied, even in the case
  // where the user goes on to refuse.
  EXPECT_EQ(Recorder::microphoneDenied(*input), c.denied);

  // Starts empty, so a coroutine that never finishes fails the comparison instead of passing as
  // false.
  std::optional<bool> answer;
  // Takes everything as parameters because those are copied into the coroutine's frame, while
  // captures would stay in the lambda object and have to outlive it.
  auto ask = [](std::shared_ptr<AudioInput> in, std::optional<bool>* out) -> Task<> {
    *out = co_await Recorder::microphoneAllowed(std::move(in));
  };
  spawn(ask(input, &answer));
  loop.runUntilIdle();
  EXPECT_EQ(answer, c.allowed);
  EXPECT_EQ(input->requests, c.prompts);
}

// Where access is already decided, `grant` is set to the opposite answer, so a needless prompt
// would change the result as well as the count.
INSTANTIATE_TEST_SUITE_P(
    Recorder, RecorderMicrophoneAllowed,
    ::testing::Values(
        AccessCase{"authorized", AudioInput::Access::authorized, false, true, 0, false},
        AccessCase{"denied", AudioInput::Access::denied, true, false, 0, true},
        AccessCase{"undecidedThenGranted", AudioInput::Access::notDetermined, true, true, 1, false},
        AccessCase{"undecidedThenRefused", AudioInput::Access::notDetermined, false, false, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
