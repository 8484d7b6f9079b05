#pragma once

#include <mutex>
#include <span>

#include "platform/AudioInput.h"

namespace qv {

// A microphone that plays what the test gives it. `play` delivers the blocks synchronously on the
// calling thread, which stands for the capture thread.
class FakeAudioInput final : public AudioInput {
 public:
  // What `inputFormat` answers; a sample rate of 0 plays a machine without a usable input.
  Format format{48000, 1};
  // Makes `start` throw, as a sound server that refuses would.
  bool refuseStart = false;
  Access accessState = Access::authorized;
  // The user's answer to the permission prompt.
  bool grantOnRequest = true;

  Format inputFormat() override;
  void start(const Format& format, Block block) override;
  void stop() override;
  Access access() const override { return accessState; }
  void requestAccess(std::function<void(bool)> done) override;

  // Delivers `interleaved` (frames of `format.channels` values) in blocks of `blockFrames` frames, the
  // last one possibly shorter. Returns false, delivering nothing, when no capture is running.
  bool play(std::span<const float> interleaved, size_t blockFrames = 1024);

  bool running() const;
  // What the recorder asked for.
  int starts = 0;
  int stops = 0;
  int requests = 0;
  Format startedFormat;

 private:
  mutable std::mutex mutex_;
  Block block_;
};

}  // namespace qv
