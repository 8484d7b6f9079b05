#pragma once

#include <functional>
#include <vector>

#include "support/Observable.h"

namespace qv {

// The session-wide notifications through which other processes follow the recording state and ask
// for recording to be toggled.
class VoiceLinkTransport {
 public:
  virtual ~VoiceLinkTransport() = default;

  // Tells every listening process at once whether the microphone is recording, with the current
  // level bands (empty when not recording). Never blocks.
  virtual void postState(bool listening, const std::vector<float>& bands) = 0;
  // Calls `handler` on the main thread each time another process asks for a toggle, while the
  // subscription lives.
  virtual Subscription onToggle(std::function<void()> handler) = 0;
};

}  // namespace qv
