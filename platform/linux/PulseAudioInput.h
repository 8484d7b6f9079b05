#pragma once

#include <memory>
#include <string>

#include "platform/AudioInput.h"

namespace qv {

// The default source of the sound server (PulseAudio, or PipeWire through its PulseAudio interface),
// captured on a thread of its own at the source's native rate and channel count, and
// delivered in blocks of 1024 frames. The desktop has no microphone permission: capture is always
// allowed. The server is found the usual way (PULSE_SERVER, the session's socket).
class PulseAudioInput final : public AudioInput {
 public:
  // Frames per delivered block.
  static constexpr size_t blockFrames = 1024;
  // How long connecting and querying the server may take before giving up.
  static constexpr double connectTimeout = 3.0;

  PulseAudioInput();
  ~PulseAudioInput() override;
  PulseAudioInput(const PulseAudioInput&) = delete;
  PulseAudioInput& operator=(const PulseAudioInput&) = delete;

  Format inputFormat() override;
  void start(const Format& format, Block block) override;
  void stop() override;
  Access access() const override { return Access::authorized; }
  void requestAccess(std::function<void(bool)> done) override;

  struct Session;

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace qv
