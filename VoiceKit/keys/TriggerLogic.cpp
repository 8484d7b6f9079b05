#include "keys/TriggerLogic.h"

#include <sstream>

namespace qv {

namespace {

using Action = TriggerLogic::Action;
using Kind = TriggerLogic::State::Kind;

// Slack for comparing timestamp differences with the two limits. Timestamps are large numbers (seconds
// since start-up) and most decimals are not exact in binary, so a release exactly at a limit can land a
// hair on either side: 10.35 - 10.00 is 0.34999999999999964 and 10.55 - 10.10 is 0.45000000000000107.
// At a limit the user meant "at the limit", so both limits are inclusive up to this slack. One
// microsecond is far above the rounding error of any realistic uptime (about 1e-8 s even after years)
// and far below anything a finger can do on purpose.
constexpr double kTimeSlack = 1e-6;

}  // namespace

std::optional<Action> TriggerLogic::press(double at) {
  switch (state.kind) {
    case Kind::holding:
    case Kind::stopping:
    case Kind::waitingForRelease:
      return std::nullopt;
    case Kind::handsFree:
      state = State::stopping();
      return std::nullopt;
    case Kind::idle:
      state = State::holding(at);
      return Action::start;
  }
  return std::nullopt;
}

std::optional<Action> TriggerLogic::release(double at) {
  switch (state.kind) {
    case Kind::idle:
    case Kind::handsFree:
      return std::nullopt;
    case Kind::stopping:
      state = State::idle();
      return Action::stop;
    case Kind::waitingForRelease:
      state = State::idle();
      return std::nullopt;
    case Kind::holding:
      break;
  }
  if (at - state.since >= holdThreshold - kTimeSlack) {
    state = State::idle();
    lastTap.reset();
    return Action::stop;
  }
  if (tapToToggle || (lastTap && at - *lastTap <= doubleTapWindow + kTimeSlack)) {
    state = State::handsFree();
    lastTap.reset();
    return Action::lock;
  }
  state = State::idle();
  lastTap = at;
  return Action::cancel;
}

std::optional<Action> TriggerLogic::interrupt() {
  lastTap.reset();
  switch (state.kind) {
    case Kind::holding:
      state = State::idle();
      return Action::cancel;
    case Kind::stopping:
      // The key-down during hands-free was part of a shortcut, not a stop.
      state = State::handsFree();
      return std::nullopt;
    case Kind::idle:
    case Kind::handsFree:
    case Kind::waitingForRelease:
      return std::nullopt;
  }
  return std::nullopt;
}

void TriggerLogic::reset() {
  state = State::idle();
  lastTap.reset();
}

std::string_view toString(TriggerLogic::Action action) {
  switch (action) {
    case Action::start:
      return "start";
    case Action::stop:
      return "stop";
    case Action::cancel:
      return "cancel";
    case Action::lock:
      return "lock";
  }
  return "?";
}

std::string toString(const TriggerLogic::State& state) {
  switch (state.kind) {
    case Kind::holding: {
      std::ostringstream out;
      out << "holding(since: " << state.since << ")";
      return out.str();
    }
    case Kind::idle:
      return "idle";
    case Kind::handsFree:
      return "handsFree";
    case Kind::stopping:
      return "stopping";
    case Kind::waitingForRelease:
      return "waitingForRelease";
  }
  return "?";
}

}  // namespace qv
