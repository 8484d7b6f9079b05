/*
 * Checks the mapping between talk keys and their fixed values, then the TriggerLogic state machine
 * that turns presses, releases and interrupts into actions. The machine is tested in two ways: a
 * table places it directly in a state and checks a single transition, and sequences run a fresh
 * machine through several steps. Both rest on the comparison of State values, which the last test
 * pins down. Times are passed in as plain seconds, so the limits can be tested exactly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "keys/TriggerKey.h"
#include "keys/TriggerLogic.h"

namespace qv {

// Readable failure output; static so the definition stays private to this file.
static void PrintTo(const TriggerLogic::State& state, std::ostream* out) { *out << toString(state); }
// Has to sit in qv itself and not in the unnamed namespace below, because googletest finds PrintTo
// through argument-dependent lookup, which does not search there.
static void PrintTo(TriggerLogic::Action action, std::ostream* out) { *out << toString(action); }

namespace {

using Action = TriggerLogic::Action;
using State = TriggerLogic::State;

// --- TriggerKey ---------------------------------------------------------------------------------

struct KeyCase {
  TriggerKey key;
  const char* raw;
  uint16_t keyCode;
  // For the two sided keys this is the device bit alone, such as 0x40 for right Option, and not
  // the generic bit that the left key sets too.
  uint64_t flag;
  const char* label;  // the key's name on a PC keyboard
};

const KeyCase kKeyCases[] = {
    {TriggerKey::rightOption, "rightOption", 61, 0x40, "Right Alt"},
    {TriggerKey::rightCommand, "rightCommand", 54, 0x10, "Right Super"},
    {TriggerKey::fn, "fn", 63, 0x800000, "Menu"},
};

TEST(TriggerKeyTest, FixedValuesAndRawRoundTrip) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(rawValue(c.key), c.raw);
    // The result is an optional, so a name that is not recognised fails here as well as one that
    // gives the wrong key.
    EXPECT_EQ(triggerKeyFromRaw(c.raw), c.key);
    EXPECT_EQ(keyCode(c.key), c.keyCode);
    EXPECT_EQ(flag(c.key), c.flag);
    EXPECT_EQ(label(c.key), c.label);
  }
}

// The order itself is under test: the same three keys in another sequence would fail.
TEST(TriggerKeyTest, PickerOrder) {
  EXPECT_EQ(allTriggerKeys(),
            (std::array<TriggerKey, 3>{TriggerKey::rightOption, TriggerKey::rightCommand, TriggerKey::fn}));
}

// Names have to match exactly. A different case, a trailing space or an inner space gives no key,
// and so does leftOption, which looks plausible but is not a talk key.
TEST(TriggerKeyTest, UnknownRawValuesGiveNoKey) {
  for (const char* raw : {"", "RightOption", "rightoption", "leftOption", "fn ", "Fn", "right Option"}) {
    EXPECT_EQ(triggerKeyFromRaw(raw), std::nullopt) << '"' << raw << '"';
  }
}

// --- One machine, cell by cell ------------------------------------------------------------------

enum class Op { press, release, interrupt };

// One transition: the first fields set up the machine, op and at describe the single call, and the
// last three are what must hold afterwards.
struct Cell {
  const char* name;
  State from;
  std::optional<double> lastTap;
  bool tapToToggle;
  Op op;
  double at;  // ignored for interrupt
  State to;
  std::optional<double> lastTapAfter;
  // Empty when the machine must change, or stay as it is, without reporting anything.
  std::optional<Action> action;
};

// Works for both the optional times and the optional action, since nullopt converts to either.
constexpr auto kNone = std::nullopt;

// A pending tap in states where none is expected, to show the cell leaves it alone (or clears it).
constexpr double kStale = 9.0;

// A press of 0.35 s or more is a hold, and that is decided before the 0.45 s double-tap window.
// LongSecondPressIsAHold meets both limits, with 10.55 - 10.20 = 0.35 and 10.55 - 10.10 = 0.45,
// and must stop instead of lock. Decimal times are not exact in binary, and the error grows with
// the size of the timestamp, so the machine has to absorb rounding at both limits and still treat
// 10.349 as too short and 10.551 as too late.
const Cell kCells[] = {
    // idle: a press starts without touching the pending tap, which the double tap needs.
    {"IdlePressStarts", State::idle(), kStale, false, Op::press, 10.0, State::holding(10.0), kStale,
     Action::start},
    {"IdleReleaseDoesNothing", State::idle(), kStale, false, Op::release, 10.0, State::idle(), kStale, kNone},
    {"IdleInterruptClearsTap", State::idle(), kStale, false, Op::interrupt, 0, State::idle(), kNone, kNone},

    // holding: hold threshold, both sides, with the decimal timestamps a user's events carry.
    {"HoldingPressIgnored", State::holding(10.0), kNone, false, Op::press, 10.2, State::holding(10.0), kNone,
     kNone},
    {"HoldAtThresholdStops", State::holding(10.00), kNone, false, Op::release, 10.35, State::idle(), kNone,
     Action::stop},
    {"HoldJustUnderThresholdCancels", State::holding(10.00), kNone, false, Op::release, 10.349, State::idle(),
     10.349, Action::cancel},
    {"ShortTapCancelsAndRemembersTap", State::holding(10.00), kNone, false, Op::release, 10.34, State::idle(),
     10.34, Action::cancel},
    {"HoldStopsAndClearsOldTap", State::holding(10.00), 9.8, false, Op::release, 10.35, State::idle(), kNone,
     Action::stop},
    {"HoldAtThresholdStopsAfterLongUptime", State::holding(987654.00), kNone, false, Op::release, 987654.35,
     State::idle(), kNone, Action::stop},
    // tap-to-toggle: a short tap locks, a hold still stops.
    {"ToggleShortTapLocks", State::holding(10.00), kStale, true, Op::release, 10.34, State::handsFree(),
     kNone, Action::lock},
    {"ToggleHoldStillStops", State::holding(10.00), kNone, true, Op::release, 10.35, State::idle(), kNone,
     Action::stop},
    // double tap: the window runs from the first tap's release to the second's.
    {"SecondTapAtWindowLocks", State::holding(10.30), 10.10, false, Op::release, 10.55, State::handsFree(),
     kNone, Action::lock},
    {"SecondTapJustOverWindowCancels", State::holding(10.30), 10.10, false, Op::release, 10.551,
     State::idle(), 10.551, Action::cancel},
    {"SecondTapLateCancelsAndMovesTap", State::holding(10.30), 10.10, false, Op::release, 10.56,
     State::idle(), 10.56, Action::cancel},
    {"SecondTapAtWindowLocksAfterLongUptime", State::holding(86400.30), 86400.10, false, Op::release,
     86400.55, State::handsFree(), kNone, Action::lock},
    {"LongSecondPressIsAHold", State::holding(10.20), 10.10, false, Op::release, 10.55, State::idle(), kNone,
     Action::stop},
    {"HoldingInterruptCancels", State::holding(10.0), kStale, false, Op::interrupt, 0, State::idle(), kNone,
     Action::cancel},

    // handsFree: the press only arms the stop.
    {"HandsFreePressArmsStop", State::handsFree(), kNone, false, Op::press, 11.0, State::stopping(), kNone,
     kNone},
    {"HandsFreeReleaseDoesNothing", State::handsFree(), kNone, false, Op::release, 11.0, State::handsFree(),
     kNone, kNone},
    {"HandsFreeInterruptClearsTap", State::handsFree(), kStale, false, Op::interrupt, 0, State::handsFree(),
     kNone, kNone},

    // stopping
    {"StoppingPressIgnored", State::stopping(), kNone, false, Op::press, 11.0, State::stopping(), kNone,
     kNone},
    {"StoppingReleaseStops", State::stopping(), kNone, false, Op::release, 11.1, State::idle(), kNone,
     Action::stop},
    {"StoppingReleaseStopsEvenWhenQuick", State::stopping(), kNone, true, Op::release, 11.0, State::idle(),
     kNone, Action::stop},
    {"StoppingInterruptBackToHandsFree", State::stopping(), kStale, false, Op::interrupt, 0,
     State::handsFree(), kNone, kNone},

    // waitingForRelease
    {"WaitingPressIgnored", State::waitingForRelease(), kNone, false, Op::press, 11.0,
     State::waitingForRelease(), kNone, kNone},
    {"WaitingReleaseGoesIdleSilently", State::waitingForRelease(), kNone, false, Op::release, 11.0,
     State::idle(), kNone, kNone},
    {"WaitingInterruptClearsTapOnly", State::waitingForRelease(), kStale, false, Op::interrupt, 0,
     State::waitingForRelease(), kNone, kNone},
};

class TriggerLogicCellTest : public ::testing::TestWithParam<Cell> {};

TEST_P(TriggerLogicCellTest, Transition) {
  const Cell& c = GetParam();
  TriggerLogic machine;
  // Setting the fields directly reaches states such as stopping without the presses that normally
  // lead there, so a failure points at one transition.
  machine.state = c.from;
  machine.lastTap = c.lastTap;
  machine.tapToToggle = c.tapToToggle;

  std::optional<Action> action;
  switch (c.op) {
    case Op::press:
      action = machine.press(c.at);
      break;
    case Op::release:
      action = machine.release(c.at);
      break;
    case Op::interrupt:
      // Takes no time: an interrupt depends on the state alone.
      action = machine.interrupt();
      break;
  }

  EXPECT_EQ(action, c.action);
  EXPECT_EQ(machine.state, c.to);
  // Checked in every cell because a wrong pending tap shows no effect until a later release, where
  // it would lock or fail to lock.
  EXPECT_EQ(machine.lastTap, c.lastTapAfter);
  // No transition may alter the preference.
  EXPECT_EQ(machine.tapToToggle, c.tapToToggle);
}

INSTANTIATE_TEST_SUITE_P(Cells, TriggerLogicCellTest, ::testing::ValuesIn(kCells),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Sequences a user's fingers produce ---------------------------------------------------------

struct Step {
  Op op;
  double at;
};

// Plays the steps and returns one word per step, separated by spaces, with a dash for a step that
// reports nothing. The dashes keep each word lined up with its step. The machine is taken by
// reference, so a test can inspect its final state.
std::string run(TriggerLogic& machine, const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    std::optional<Action> action = s.op == Op::press     ? machine.press(s.at)
                                   : s.op == Op::release ? machine.release(s.at)
                                                         : machine.interrupt();
    if (!out.empty()) out += ' ';
    out += action ? std::string(toString(*action)) : "-";
  }
  return out;
}

// The second release comes 0.45 s after the first and locks. The press at 12.00 is silent, and its
// release stops although it was held for only 0.05 s, since length no longer counts once the stop
// is armed.
TEST(TriggerLogicSequenceTest, DoubleTapLocksAndNextPressReleaseStops) {
  TriggerLogic machine;
  EXPECT_EQ(run(machine, {{Op::press, 10.00},
                          {Op::release, 10.10},
                          {Op::press, 10.30},
                          {Op::release, 10.55},
                          {Op::press, 12.00},
                          {Op::release, 12.05}}),
            "start cancel start lock - stop");
  EXPECT_EQ(machine.state, State::idle());
}

// The press at 11.0 arms the stop, but the interrupt shows that it was part of a shortcut and
// returns the machine to hands-free. The release at 11.2 therefore does nothing, and only the next
// full press and release stops.
TEST(TriggerLogicSequenceTest, ShortcutDuringHandsFreeKeepsRecording) {
  TriggerLogic machine;
  machine.tapToToggle = true;
  EXPECT_EQ(run(machine, {{Op::press, 10.0},
                          {Op::release, 10.1},
                          {Op::press, 11.0},
                          {Op::interrupt, 0},
                          {Op::release, 11.2},
                          {Op::press, 12.0},
                          {Op::release, 12.1}}),
            "start lock - - - - stop");
}

// The releases are 0.30 s apart, close enough to lock, but the interrupt has cleared the first
// tap. The second one cancels and becomes the new pending tap.
TEST(TriggerLogicSequenceTest, InterruptedTapDoesNotCountTowardsDoubleTap) {
  TriggerLogic machine;
  EXPECT_EQ(run(machine, {{Op::press, 10.00},
                          {Op::release, 10.10},
                          {Op::interrupt, 0},
                          {Op::press, 10.30},
                          {Op::release, 10.40}}),
            "start cancel - start cancel");
  EXPECT_EQ(machine.lastTap, 10.40);
}

// A release with no press before it is silent, and a repeated press while holding does not start
// again.
TEST(TriggerLogicSequenceTest, RepeatedPressesStartOnce) {
  TriggerLogic machine;
  EXPECT_EQ(run(machine, {{Op::release, 9.0}, {Op::press, 10.0}, {Op::press, 10.1}, {Op::release, 10.5}}),
            "- start - stop");
}

// The preference is a setting and not progress, so it must survive a reset that clears both the
// state and the pending tap.
TEST(TriggerLogicTest, ResetForgetsProgressButKeepsPreference) {
  TriggerLogic machine;
  machine.tapToToggle = true;
  machine.state = State::holding(10.0);
  machine.lastTap = 9.5;
  machine.reset();
  EXPECT_EQ(machine.state, State::idle());
  EXPECT_EQ(machine.lastTap, std::nullopt);
  EXPECT_TRUE(machine.tapToToggle);
}

TEST(TriggerLogicTest, StatesCompareTimestampOnlyWhenHolding) {
  EXPECT_NE(State::holding(1.0), State::holding(2.0));
  EXPECT_EQ(State::holding(1.0), State::holding(1.0));
  // The 5.0 is ignored because the kind is not holding. The extra parentheses keep the comma
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ((State{State::Kind::idle, 5.0}), State::idle());
  EXPECT_NE(State::idle(), State::waitingForRelease());
}

}  // namespace
}  // namespace qv
