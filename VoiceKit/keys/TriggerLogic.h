#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// One trigger's hold / tap / double-tap behaviour, fed with key-down and key-up timestamps (seconds,
// as key events carry them; only differences matter). A plain value: no clock, no platform.
struct TriggerLogic {
  struct State {
    enum class Kind { holding, idle, handsFree, stopping, waitingForRelease };
    Kind kind = Kind::idle;
    double since = 0;  // key-down time; only meaningful for holding

    static constexpr State holding(double since) { return {Kind::holding, since}; }
    static constexpr State idle() { return {Kind::idle, 0}; }
    static constexpr State handsFree() { return {Kind::handsFree, 0}; }
    // The key went down again while hands-free; its release will stop.
    static constexpr State stopping() { return {Kind::stopping, 0}; }
    static constexpr State waitingForRelease() { return {Kind::waitingForRelease, 0}; }

    // `since` only distinguishes holding states.
    constexpr bool operator==(const State& other) const {
      return kind == other.kind && (kind != Kind::holding || since == other.since);
    }
  };

  enum class Action { start, stop, cancel, lock };

  State state = State::idle();
  // Release time of the last short tap that was thrown away, while a double tap can still follow it.
  std::optional<double> lastTap;
  // A single short tap locks into hands-free instead of being thrown away.
  bool tapToToggle = false;

  std::optional<Action> press(double at);
  std::optional<Action> release(double at);
  // Another key went down: the talk key was part of a shortcut, not a dictation.
  std::optional<Action> interrupt();
  // Back to idle and forget any pending tap; the preference stays.
  void reset();

  bool operator==(const TriggerLogic&) const = default;

  // A press held at least this long is a hold; its release stops.
  static constexpr double holdThreshold = 0.35;
  // A short tap released at most this long after the previous thrown-away tap's release locks.
  static constexpr double doubleTapWindow = 0.45;
};

std::string_view toString(TriggerLogic::Action action);
// For test output and logs, e.g. "holding(since: 10.5)".
std::string toString(const TriggerLogic::State& state);

}  // namespace qv
