#pragma once

#include <memory>

#include "ports/AudioInput.h"

namespace qv {

// The default source of the sound server (PulseAudio, or PipeWire through its PulseAudio interface),
// captured at the source's native rate and channel count and delivered in blocks of 1024 frames.
//
// One connection to the server lives as long as this object, made on a thread of its own and made
// again, with growing pauses, whenever the server goes away. Starting and stopping a capture only
// hand a request to that thread, so they never wait on the server. The desktop has no microphone
// permission: capture is always allowed. The server is found the usual way (PULSE_SERVER, the
// session's socket).
class PulseAudioInput final : public AudioInput {
 public:
  // Frames per delivered block.
  static constexpr size_t blockFrames = 1024;
  // A connection attempt the server has not completed by then is given up and tried again.
  static constexpr double connectTimeout = 5.0;
  // The pauses before reconnecting after a failed or lost connection: the first, doubled each time
  // up to the last. A capture asked for while waiting reconnects at once.
  static constexpr double firstRetry = 0.1;
  static constexpr double longestRetry = 10.0;

  PulseAudioInput() : PulseAudioInput(firstRetry) {}
  // With another first pause (tests).
  explicit PulseAudioInput(double firstPause);
  ~PulseAudioInput() override;
  PulseAudioInput(const PulseAudioInput&) = delete;
  PulseAudioInput& operator=(const PulseAudioInput&) = delete;

  void start(Handlers handlers) override;
  void stop() override;
  Access access() const override { return Access::authorized; }
  void requestAccess(std::function<void(bool)> done) override;

  // Whether the connection to the server is up right now (for tests and diagnostics).
  bool connected() const;

  struct Server;

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace qv
