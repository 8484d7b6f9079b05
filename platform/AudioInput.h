#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace qv {

// The default microphone. Blocks arrive on a capture thread of the implementation's own, in the
// device's own rate and channel count; the recorder converts them.
class AudioInput {
 public:
  struct Format {
    double sampleRate = 0;
    unsigned channels = 0;
    bool operator==(const Format&) const = default;
  };

  // May the program record at all (the user's microphone permission, where the desktop has one).
  enum class Access { authorized, notDetermined, denied };

  // `frames` frames of interleaved 32-bit floats in -1...1, `channels` values a frame. The pointer is
  // valid only during the call.
  using Block = std::function<void(const float* interleaved, size_t frames)>;

  // Why capture could not start; meant for the log, not for the user.
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  virtual ~AudioInput() = default;

  // The format of the default input right now; a sample rate of 0 when there is no usable input.
  virtual Format inputFormat() = 0;
  // Starts capturing the default input in `format` (as `inputFormat` answered) and calls `block` on the
  // capture thread for every captured block of about 1024 frames. Throws `Error` when capture cannot
  // start; nothing is left running then.
  virtual void start(const Format& format, Block block) = 0;
  // Ends capture. When it returns, no block is being delivered and none will be. Harmless when idle.
  // Never call it from inside `block`.
  virtual void stop() = 0;

  virtual Access access() const = 0;
  // Asks the user for permission (a prompt, once); `done` gets the answer on the main loop.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
};

}  // namespace qv
