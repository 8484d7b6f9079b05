#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "support/Observable.h"

namespace qv::VoiceLink {

// The session-wide notifications other processes use to follow the recording state and to toggle
// recording. Both go through the installed platform's voice-link transport; without one they do
// nothing.
inline constexpr std::string_view state = "com.quorvane.voice.state";
inline constexpr std::string_view toggle = "com.quorvane.voice.toggle";

// Tells other processes whether the microphone is recording, with the current smoothed level bands
// (empty when not recording).
void send(bool listening, const std::vector<float>& bands);

// Runs `handler` on the main thread each time another process asks for a toggle, while the returned
// subscription lives.
Subscription onToggle(std::function<void()> handler);

}  // namespace qv::VoiceLink
