#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioFeed.h"
#include "audio/SampleStore.h"
#include "ports/AudioInput.h"
#include "support/Failure.h"
#include "support/MainLoop.h"
#include "support/Task.h"

namespace qv {

// Captures the default microphone while a dictation or a voice question runs. Every captured block
// is converted on the capture thread to the system's one audio format (16 kHz, mono, 32-bit float)
// and handed, in this order, to the live recognition feed, to `onSamples`, and to the store; the band
// levels of each block then go to `onBands` on the main thread.
//
// Starting never waits for the sound server: `start` hands the request to the input and returns, and
// the recording counts as running from then on. A capture that has not started within
// `startTimeout`, or that the input reports it cannot start, ends in `onFailure`.
class Recorder {
 public:
  // The two failures of audio capture the user may see.
  class Failure : public UserError {
   public:
    enum class Kind { microphone, audio };
    explicit Failure(Kind kind);
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  static constexpr double sampleRate = 16000;
  // 600 seconds; the samples stop growing there, everything else goes on.
  static constexpr size_t sampleLimit = 9'600'000;
  // How long a press may wait for the capture to start before it is given up.
  static constexpr double startTimeout = 1.0;

  using SamplesHandler = std::function<void(const std::vector<float>&)>;

  explicit Recorder(std::shared_ptr<AudioInput> input);
  // Ends a capture still running.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Main thread. Empties the store and asks the input to start capturing; returns at once. Does
  // nothing while already recording. `feed` and `onSamples` (either may be empty) are called on the
  // capture thread with every converted block. When the capture cannot start, `onFailure` follows.
  void start(std::shared_ptr<AudioFeed> feed = nullptr, SamplesHandler onSamples = nullptr);
  // Main thread. Ends capture, also one still starting (nothing of it arrives afterwards, not even its
  // failure), and hands over every sample of the recording; callable at any time. The window and the
  // meter stay until the next start.
  std::vector<float> stop();
  // Whether a recording is running: from `start` until `stop` or a failure to start.
  bool recording() const { return recording_; }
  // The input has started capturing for the current recording.
  bool capturing() const { return recording_ && started_; }

  // Whether the microphone may be used; asks the user when they have not decided yet. Main thread.
  static Task<bool> microphoneAllowed(std::shared_ptr<AudioInput> input);
  // The user said no (or a policy forbids it): show the `microphone` failure instead of recording.
  static bool microphoneDenied(const AudioInput& input);

  // The number of 16 kHz samples a converted buffer has room for, for a block of `frames` frames at
  // `inputRate`.
  static size_t convertedCapacity(size_t frames, double inputRate);

  const std::shared_ptr<AudioInput>& input() const { return input_; }

  // Created with the recorder, never replaced.
  const std::shared_ptr<SampleStore> store;
  // The band levels (seven, 0...1) after every captured block, on the main thread.
  std::function<void(const std::vector<float>&)> onBands;
  // The recording could not start (always the `audio` failure), on the main thread. The recording
  // still counts as running while this runs, so the owner ends it as it ends any recording (`stop`);
  // the recorder is idle once it returns either way.
  std::function<void(const Failure&)> onFailure;

 private:
  // Lets the work queued on the main loop find out whether the recorder still exists.
  struct Life {
    Recorder* recorder;
  };
  struct Capture;

  void captureStarted(uint64_t id);
  void captureFailed(uint64_t id, const std::string& why);
  void giveUp(const std::string& why);

  std::shared_ptr<AudioInput> input_;
  std::shared_ptr<Life> life_;
  bool recording_ = false;
  bool started_ = false;
  // Numbers the recordings, so that news of one already ended is recognised and ignored.
  uint64_t generation_ = 0;
  Timer startDeadline_;
};

}  // namespace qv
