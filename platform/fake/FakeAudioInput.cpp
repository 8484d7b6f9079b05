/*
 * Plays the part of a microphone for tests: a start is held until answered, at once or by a later
 * call, then either fails or runs, and samples reach the block handler only while it runs. One
 * mutex guards the handlers and state and stays locked during handler calls, so a handler must not
 * call back into a method that locks it.
 */
#include "platform/fake/FakeAudioInput.h"

#include <algorithm>
#include <utility>

#include "support/MainLoop.h"

namespace qv {

void FakeAudioInput::start(Handlers handlers) {
  ++starts;
  std::unique_lock lock(mutex_);
  handlers_ = std::move(handlers);
  running_ = false;
  held_ = true;
  if (!answerLater) answer(lock);
}

void FakeAudioInput::answer(std::unique_lock<std::mutex>&) {
  held_ = false;
  if (refuseStart || !(format.sampleRate > 0) || format.channels == 0) {
    // The handlers are cleared before the call, so a failed start keeps none of them.
    auto failed = std::move(handlers_.failed);
    handlers_ = {};
    if (failed) failed(refuseStart ? "the fake input refuses to start" : "no usable input");
    return;
  }
  running_ = true;
  // Kept apart from format, which a test may change while capture runs.
  runningFormat_ = format;
  if (handlers_.started) handlers_.started(format);
}

bool FakeAudioInput::answerStart() {
  std::unique_lock lock(mutex_);
  if (!held_) return false;
  answer(lock);
  return true;
}

bool FakeAudioInput::breakOff(const std::string& why) {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  running_ = false;
  auto failed = std::move(handlers_.failed);
  handlers_ = {};
  if (failed) failed(why);
  return true;
}

void FakeAudioInput::stop() {
  ++stops;
  // Waits for a block being played, as a real capture thread's handlers are waited for.
  std::lock_guard lock(mutex_);
  handlers_ = {};
  held_ = false;
  running_ = false;
}

void FakeAudioInput::requestAccess(std::function<void(bool)> done) {
  ++requests;
  accessState = grantOnRequest ? Access::authorized : Access::denied;
  mainLoop().post([done = std::move(done), granted = grantOnRequest] { done(granted); });
}

bool FakeAudioInput::play(std::span<const float> interleaved, size_t blockFrames) {
  std::lock_guard lock(mutex_);
  if (!running_ || !handlers_.block) return false;
  const size_t channels = std::max(runningFormat_.channels, 1u);
  const size_t frames = interleaved.size() / channels;
  // With 2 channels, 5000 floats are 2500 frames; blocks of 1024 give 1024, 1024 and 452.
  // blockFrames must be above 0.
  for (size_t at = 0; at < frames; at += blockFrames)
    handlers_.block(interleaved.data() + at * channels, std::min(blockFrames, frames - at));
  return true;
}

bool FakeAudioInput::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool FakeAudioInput::waiting() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace qv
