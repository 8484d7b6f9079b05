#pragma once

#include <cstdint>

namespace qv {

// Written into the source user-data field of every key event the program posts (pastes, typed words,
// Backspace and arrow presses, Return), so that its own key monitors and taps can tell those events
// from the user's and let them pass. One value for every poster and every tap; the value itself only
// has to be unlikely to appear by chance ("QV" and a version).
inline constexpr int64_t ownEventMarker = 0x51560001;

}  // namespace qv
