#pragma once

#include <mutex>
#include <span>
#include <string>

#include "ports/AudioInput.h"

namespace qv {

// A microphone that plays what the test gives it. By default a capture starts (or fails) inside
// `start`, as a server that answers at once would; with `answerLater` it waits for `answerStart`, as a
// slow or stalled server does. `play` delivers the blocks synchronously on the calling thread, which
// stands for the capture thread.
class FakeAudioInput final : public AudioInput {
 public:
  // The format a capture starts in; a sample rate of 0 plays a machine without a usable input.
  Format format{48000, 1};
  // Makes the capture fail to start, as a sound server that refuses would.
  bool refuseStart = false;
  // Holds every start until `answerStart`.
  bool answerLater = false;
  Access accessState = Access::authorized;
  // The user's answer to the permission prompt.
  bool grantOnRequest = true;

  void start(Handlers handlers) override;
  void stop() override;
  Access access() const override { return accessState; }
  void requestAccess(std::function<void(bool)> done) override;

  // Answers a held start: started in `format`, or failed when `refuseStart` is set. False when no
  // start is waiting (none was made, or it was stopped).
  bool answerStart();
  // Breaks off a running capture, as a sound server that goes away does. False when none runs.
  bool breakOff(const std::string& why = "the fake input went away");

  // Delivers `interleaved` (frames of `format.channels` values) in blocks of `blockFrames` frames, the
  // last one possibly shorter. Returns false, delivering nothing, when no capture is running.
  bool play(std::span<const float> interleaved, size_t blockFrames = 1024);

  bool running() const;
  // A start is waiting for `answerStart`.
  bool waiting() const;
  // What the recorder asked for.
  int starts = 0;
  int stops = 0;
  int requests = 0;

 private:
  void answer(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  Handlers handlers_;
  bool held_ = false;
  bool running_ = false;
  Format runningFormat_;
};

}  // namespace qv
