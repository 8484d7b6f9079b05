#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qv {

// The default microphone. Starting a capture never waits for the sound server: `start` hands the
// request over and returns, and the capture reports back on a thread of the implementation's own.
// Blocks come in the device's own rate and channel count; the recorder converts them.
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

  // What one capture reports, all on the capture thread (a fake may call them on the caller's).
  struct Handlers {
    // The capture runs, in this format; comes once, before the first block.
    std::function<void(Format)> started;
    // One captured block of about 1024 frames.
    Block block;
    // The capture could not start (no server, no source, refused) or, after `started`, broke off.
    // At most once; nothing follows it. `why` is for the log, not for the user.
    std::function<void(const std::string& why)> failed;
  };

  virtual ~AudioInput() = default;

  // Main thread. Starts capturing the default input, ending any capture still running. Returns at
  // once, whatever state the sound server is in; the outcome arrives through `handlers`.
  virtual void start(Handlers handlers) = 0;
  // Main thread. Ends the capture, started or still starting. When it returns, no handler of it is
  // running and none will be. Harmless when idle. Never call it from inside a handler.
  virtual void stop() = 0;

  virtual Access access() const = 0;
  // Asks the user for permission (a prompt, once); `done` gets the answer on the main loop.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
};

}  // namespace qv
