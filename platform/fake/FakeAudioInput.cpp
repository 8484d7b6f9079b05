#include "platform/fake/FakeAudioInput.h"

#include <algorithm>

#include "support/MainLoop.h"

namespace qv {

AudioInput::Format FakeAudioInput::inputFormat() { return format; }

void FakeAudioInput::start(const Format& requested, Block block) {
  ++starts;
  if (refuseStart) throw Error("the fake input refuses to start");
  std::lock_guard lock(mutex_);
  startedFormat = requested;
  block_ = std::move(block);
}

void FakeAudioInput::stop() {
  ++stops;
  // Waits for a block being played, as a real capture thread is joined.
  std::lock_guard lock(mutex_);
  block_ = nullptr;
}

void FakeAudioInput::requestAccess(std::function<void(bool)> done) {
  ++requests;
  accessState = grantOnRequest ? Access::authorized : Access::denied;
  mainLoop().post([done = std::move(done), granted = grantOnRequest] { done(granted); });
}

bool FakeAudioInput::play(std::span<const float> interleaved, size_t blockFrames) {
  std::lock_guard lock(mutex_);
  if (!block_) return false;
  const size_t channels = std::max(startedFormat.channels, 1u);
  const size_t frames = interleaved.size() / channels;
  for (size_t at = 0; at < frames; at += blockFrames)
    block_(interleaved.data() + at * channels, std::min(blockFrames, frames - at));
  return true;
}

bool FakeAudioInput::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(block_);
}

}  // namespace qv
