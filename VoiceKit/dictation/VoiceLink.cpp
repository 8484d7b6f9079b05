/*
 * Looks up the platform's transport on each call; without one, send does nothing and onToggle
 * drops the handler and returns an empty subscription.
 */
#include "dictation/VoiceLink.h"

#include <utility>

#include "ports/Platform.h"

namespace qv::VoiceLink {

void send(bool listening, const std::vector<float>& bands) {
  if (const auto& transport = platform().voiceLink) transport->postState(listening, bands);
}

Subscription onToggle(std::function<void()> handler) {
  const auto& transport = platform().voiceLink;
  if (!transport) return Subscription();
  return transport->onToggle(std::move(handler));
}

}  // namespace qv::VoiceLink
