/*
 * Feeds scripted key events straight into PushToTalk::handle and compares the resulting handler
 * calls, in order, with the expected ones. Modifier changes drive two TriggerLogic machines, one
 * for the talk key and one for the ask chord, while key presses can interrupt them or be reported
 * as typing. The fixture holds the preferences that PushToTalk reads through a callback, so a test
 * can change them between two events. Time comes from the events themselves, so nothing waits on a
 * clock. Where calls alone would not show a change, the last tests look at the machines' own
 * fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/PushToTalk.h"

namespace qv {
namespace {

// Virtual key codes.
constexpr uint16_t kA = 0, kC = 8, kV = 9, kEscape = 53, kLeftArrow = 123;
constexpr uint16_t kRightOption = 61, kLeftOption = 58, kRightCommand = 54, kLeftCommand = 55;
constexpr uint16_t kLeftShift = 56, kLeftControl = 59, kFn = 63;

// Modifier flags as a real keyboard reports them: the generic bit plus the left/right device bit.
constexpr uint64_t kRO = 0x80000 | 0x40;   // right Option
// Shares the generic 0x80000 bit with right Option, so within the flags only 0x20 against 0x40
// tells the two sides apart.
constexpr uint64_t kLO = 0x80000 | 0x20;   // left Option
constexpr uint64_t kRC = 0x100000 | 0x10;  // right Command
// The ask chord takes Option and Command from either side: kLO | kLC and kRO | kRC both form it,
// and so does the mix kRO | kLC.
constexpr uint64_t kLC = 0x100000 | 0x08;  // left Command
// Shift and Control matter to the chord for what they rule out. With either one already held,
// Option plus Command starts nothing, and adding Shift to a chord that is down counts as letting
// the chord go.
constexpr uint64_t kShift = 0x20000 | 0x02;
constexpr uint64_t kCtrl = 0x40000 | 0x01;
// Has no left/right device bit, unlike the flags above.
constexpr uint64_t kFnFlag = 0x800000;

// Builds the event for one modifier key going down or up. The direction is not passed in: keyCode
// names the key that moved, and flags holds the modifiers that are down afterwards. So
// mod(kRightOption, kRO, 10.0) is a press, mod(kRightOption, 0, 10.5) is its release, and
// mod(kRightCommand, kRO, 10.6) lets go of Command while Option stays held.
KeyEvent mod(uint16_t keyCode, uint64_t flags, double at) {
  return {KeyEvent::Kind::flagsChanged, keyCode, flags, at};
}
// Builds a key press with the modifiers held at that moment, which decide how the press is sorted.
// A alone or with Shift is typing, A with Control is a shortcut and goes unreported, and V with
// Control or Command is reported as typing all the same.
KeyEvent down(uint16_t keyCode, uint64_t flags, double at) {
  return {KeyEvent::Kind::keyDown, keyCode, flags, at};
}

using Prefs = PushToTalk::Preferences;
// With the toggle off, a lone short tap starts and then cancels; locking takes a second tap soon
// after the first.
constexpr Prefs kRightOptionNoToggle{TriggerKey::rightOption, false};
// With the toggle on, the first short tap already locks, for the talk key and the ask chord alike.
constexpr Prefs kRightOptionToggle{TriggerKey::rightOption, true};
// Holding this talk key turns a typed C into Command+C, which cancels without being reported,
// while V becomes a paste that is reported first and then cancels.
constexpr Prefs kRightCommandNoToggle{TriggerKey::rightCommand, false};
constexpr Prefs kFnNoToggle{TriggerKey::fn, false};

// A PushToTalk whose handlers write down what they are called with. The callback and the handlers
// capture this, so the object has to stay where it was built: those of a copy would go on using
// the original's prefs and calls.
class RoutingFixture {
 public:
  // Declared ahead of ptt, so it already has its value should the callback run while ptt is being
  // built.
  Prefs prefs;
  PushToTalk ptt{[this] { return prefs; }};
  // One list for all four handlers, so that the order between different handlers is recorded as
  // well.
  std::vector<std::string> calls;

  explicit RoutingFixture(Prefs p) : prefs(p) {
    // The prefix is needed because both machines report the same action names, such as start and
    // cancel.
    ptt.onAction = [this](TriggerLogic::Action a) { calls.push_back("action:" + std::string(toString(a))); };
    ptt.onAsk = [this](TriggerLogic::Action a) { calls.push_back("ask:" + std::string(toString(a))); };
    // Escape resets both machines without a cancel action, so after a start this single line is
    // the only sign that the recording or question has ended.
    ptt.onEscape = [this] { calls.push_back("escape"); };
    // The code is written in decimal: A appears as other:0 and the left arrow as other:123.
    ptt.onOtherKey = [this](uint16_t code) { calls.push_back("other:" + std::to_string(code)); };
  }

  // Can be called several times on one fixture. The machines keep their state in between, which
  // lets a test alter prefs in the middle of a hold.
  void feed(const std::vector<KeyEvent>& events) {
    for (const KeyEvent& e : events) ptt.handle(e);
  }
};

struct RoutingCase {
  // Becomes part of the test's name, so it has to be unique and consist of letters, digits or
  // underscores.
  const char* name;
  Prefs prefs;
  std::vector<KeyEvent> events;
  // The complete record, in order. An empty list states that the events must reach no handler.
  std::vector<std::string> calls;
};

// The times are set around two limits: a press of 0.35 s or more is a hold, and a second tap locks
// if its release comes within 0.45 s of the first one's release. In DoubleTapLocks the first press
// lasts 0.10 s and cancels. The second lasts 0.25 s, and 10.55 - 10.10 = 0.45 just fits the
// window, so it locks.
const RoutingCase kCases[] = {
    // The talk key alone.
    {"HoldAndRelease",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.0), mod(kRightOption, 0, 10.5)},
     {"action:start", "action:stop"}},
    {"TapLocksWithTapToToggle",
     kRightOptionToggle,
     {mod(kRightOption, kRO, 10.0), mod(kRightOption, 0, 10.1)},
     {"action:start", "action:lock"}},
    {"DoubleTapLocks",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.00), mod(kRightOption, 0, 10.10), mod(kRightOption, kRO, 10.30),
      mod(kRightOption, 0, 10.55)},
     {"action:start", "action:cancel", "action:start", "action:lock"}},
    {"FnAsTalkKey",
     kFnNoToggle,
     {mod(kFn, kFnFlag, 10.0), mod(kFn, 0, 10.5)},
     {"action:start", "action:stop"}},
    {"RightCommandAsTalkKey",
     kRightCommandNoToggle,
     {mod(kRightCommand, kRC, 10.0), mod(kRightCommand, 0, 10.5)},
     {"action:start", "action:stop"}},

    // Other modifier keys are not the talk key and leave the pending tap alone.
    {"LeftOptionIsNotRightOption",
     kRightOptionNoToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftOption, 0, 10.5)},
     {}},
    {"LeftCommandIsNotRightCommand",
     kRightCommandNoToggle,
     {mod(kLeftCommand, kLC, 10.0), mod(kLeftCommand, 0, 10.5)},
     {}},
    {"RightOptionIgnoredWhenTalkKeyIsFn",
     kFnNoToggle,
     {mod(kRightOption, kRO, 10.0), mod(kRightOption, 0, 10.5)},
     {}},
    {"LeftOptionBetweenTapsKeepsDoubleTap",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.00), mod(kRightOption, 0, 10.10), mod(kLeftOption, kLO, 10.15),
      mod(kLeftOption, 0, 10.20), mod(kRightOption, kRO, 10.30), mod(kRightOption, 0, 10.50)},
     {"action:start", "action:cancel", "action:start", "action:lock"}},
    {"ShiftWhileHoldingDoesNotInterrupt",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.0), mod(kLeftShift, kRO | kShift, 10.1), mod(kLeftShift, kRO, 10.2),
      mod(kRightOption, 0, 10.5)},
     {"action:start", "action:stop"}},

    // The ask chord.
    {"ChordWhileHoldingTalkKeyCancelsDictationAndHoldStopsAsk",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.0), mod(kRightCommand, kRO | kRC, 10.1), mod(kRightCommand, kRO, 10.6),
      mod(kRightOption, 0, 10.7)},
     {"action:start", "action:cancel", "ask:start", "ask:stop"}},
    {"ChordUpByReleasingTalkKeyFirst",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.0), mod(kLeftCommand, kRO | kLC, 10.1), mod(kRightOption, kLC, 10.2),
      mod(kLeftCommand, 0, 10.3)},
     {"action:start", "action:cancel", "ask:start", "ask:cancel"}},
    {"TalkKeyCompletingChordStartsOnlyAsk",
     kRightOptionNoToggle,
     {mod(kLeftCommand, kLC, 10.0), mod(kRightOption, kLC | kRO, 10.1), mod(kRightOption, kLC, 10.6),
      mod(kLeftCommand, 0, 10.7)},
     {"ask:start", "ask:stop"}},
    // Monitoring can begin while keys are already held; only modifier changes move the chord.
    {"KeyDownWithChordFlagsIsNoChordEdge", kRightOptionNoToggle, {down(kA, kLO | kLC, 10.0)}, {}},
    {"ChordFromLeftKeysTapCancels",
     kRightOptionNoToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftCommand, kLO | kLC, 10.1), mod(kLeftCommand, kLO, 10.2),
      mod(kLeftOption, 0, 10.3)},
     {"ask:start", "ask:cancel"}},
    {"ChordFollowsTapToToggle",
     kRightOptionToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftCommand, kLO | kLC, 10.1), mod(kLeftCommand, kLO, 10.2),
      mod(kLeftOption, 0, 10.3)},
     {"ask:start", "ask:lock"}},
    {"ChordDoubleTapLocks",
     kRightOptionNoToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftCommand, kLO | kLC, 10.00), mod(kLeftCommand, kLO, 10.10),
      mod(kLeftCommand, kLO | kLC, 10.30), mod(kLeftCommand, kLO, 10.55)},
     {"ask:start", "ask:cancel", "ask:start", "ask:lock"}},
    {"ChordWithShiftIsNotTheChord",
     kRightOptionNoToggle,
     {mod(kLeftShift, kShift, 10.0), mod(kLeftOption, kShift | kLO, 10.1),
      mod(kLeftCommand, kShift | kLO | kLC, 10.2), mod(kLeftCommand, kShift | kLO, 10.8)},
     {}},
    {"ChordWithControlIsNotTheChord",
     kRightOptionNoToggle,
     {mod(kLeftControl, kCtrl, 10.0), mod(kLeftOption, kCtrl | kLO, 10.1),
      mod(kLeftCommand, kCtrl | kLO | kLC, 10.2)},
     {}},
    {"ShiftDuringChordIsChordUpThenDownAgain",
     kRightOptionNoToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftCommand, kLO | kLC, 10.1),
      mod(kLeftShift, kLO | kLC | kShift, 10.6), mod(kLeftShift, kLO | kLC, 10.7)},
     {"ask:start", "ask:stop", "ask:start"}},
    {"ChordDuringHandsFreeLeavesDictationRunning",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.00), mod(kRightOption, 0, 10.10), mod(kRightOption, kRO, 10.30),
      mod(kRightOption, 0, 10.40), mod(kLeftOption, kLO, 11.0), mod(kLeftCommand, kLO | kLC, 11.1),
      mod(kLeftCommand, kLO, 11.6), mod(kLeftOption, 0, 11.7), mod(kRightOption, kRO, 12.0),
      mod(kRightOption, 0, 12.1)},
     {"action:start", "action:cancel", "action:start", "action:lock", "ask:start", "ask:stop",
      "action:stop"}},
    {"KeyTypedDuringChordCancelsAsk",
     kRightOptionNoToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftCommand, kLO | kLC, 10.1), down(kA, kLO | kLC, 10.2),
      mod(kLeftCommand, kLO, 10.6)},
     {"ask:start", "ask:cancel"}},
    {"AskCancelComesBeforeTalkCancel",
     kRightCommandNoToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftCommand, kLO | kLC, 10.1),
      mod(kRightCommand, kLO | kLC | kRC, 10.2), down(kA, kLO | kLC | kRC, 10.3)},
     {"ask:start", "action:start", "ask:cancel", "action:cancel"}},

    // Escape.
    {"EscapeWhenIdleIsAnOrdinaryKey", kRightOptionNoToggle, {down(kEscape, 0, 10.0)}, {"other:53"}},
    {"CommandEscapeWhenIdleIsAShortcut", kRightOptionNoToggle, {down(kEscape, kLC, 10.0)}, {}},
    {"EscapeWhileHoldingResetsBoth",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.0), down(kEscape, kRO, 10.2), mod(kRightOption, 0, 10.5)},
     {"action:start", "escape"}},
    {"EscapeWhileHandsFreeResetsBoth",
     kRightOptionToggle,
     {mod(kRightOption, kRO, 10.0), mod(kRightOption, 0, 10.1), down(kEscape, 0, 11.0),
      mod(kRightOption, kRO, 12.0), mod(kRightOption, 0, 12.5)},
     {"action:start", "action:lock", "escape", "action:start", "action:stop"}},
    {"EscapeDuringAskResetsBoth",
     kRightOptionNoToggle,
     {mod(kLeftOption, kLO, 10.0), mod(kLeftCommand, kLO | kLC, 10.1), down(kEscape, kLO | kLC, 10.3),
      mod(kLeftCommand, kLO, 10.8)},
     {"ask:start", "escape"}},

    // Typing and shortcuts.
    {"TypingWhenIdle",
     kRightOptionNoToggle,
     {down(kA, 0, 10.0), down(kA, kShift, 10.1), down(kLeftArrow, 0, 10.2)},
     {"other:0", "other:0", "other:123"}},
    {"ShortcutsWhenIdleAreNotTyping", kRightOptionNoToggle, {down(kC, kLC, 10.0), down(kA, kCtrl, 10.1)}, {}},
    {"PasteIsTyping",
     kRightOptionNoToggle,
     {down(kV, kLC, 10.0), down(kV, kCtrl, 10.1)},
     {"other:9", "other:9"}},
    {"TypingWhileHoldingCancelsAfterReportingKey",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.0), down(kA, kRO, 10.5), mod(kRightOption, 0, 10.6)},
     {"action:start", "other:0", "action:cancel"}},
    {"ControlShortcutWhileHoldingCancelsOnly",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.0), mod(kLeftControl, kRO | kCtrl, 10.1), down(kC, kRO | kCtrl, 10.2),
      mod(kLeftControl, kRO, 10.3), mod(kRightOption, 0, 10.6)},
     {"action:start", "action:cancel"}},
    {"CommandShortcutWhileHoldingCommandCancelsOnly",
     kRightCommandNoToggle,
     {mod(kRightCommand, kRC, 10.0), down(kC, kRC, 10.1), mod(kRightCommand, 0, 10.6)},
     {"action:start", "action:cancel"}},
    {"CommandPasteWhileHoldingReportsKeyThenCancels",
     kRightCommandNoToggle,
     {mod(kRightCommand, kRC, 10.0), down(kV, kRC, 10.1)},
     {"action:start", "other:9", "action:cancel"}},
    {"TypingDuringHandsFreeKeepsRecording",
     kRightOptionToggle,
     {mod(kRightOption, kRO, 10.0), mod(kRightOption, 0, 10.1), down(kA, 0, 11.0),
      mod(kRightOption, kRO, 12.0), mod(kRightOption, 0, 12.1)},
     {"action:start", "action:lock", "other:0", "action:stop"}},
    {"ShortcutOnTalkKeyDuringHandsFreeIsNotAStop",
     kRightOptionToggle,
     {mod(kRightOption, kRO, 10.0), mod(kRightOption, 0, 10.1), mod(kRightOption, kRO, 11.0),
      down(kA, kRO, 11.1), mod(kRightOption, 0, 11.2), mod(kRightOption, kRO, 12.0),
      mod(kRightOption, 0, 12.1)},
     {"action:start", "action:lock", "other:0", "action:stop"}},
    {"TypingClearsPendingTap",
     kRightOptionNoToggle,
     {mod(kRightOption, kRO, 10.00), mod(kRightOption, 0, 10.10), down(kA, 0, 10.20),
      mod(kRightOption, kRO, 10.30), mod(kRightOption, 0, 10.40)},
     {"action:start", "action:cancel", "other:0", "action:start", "action:cancel"}},
};

class PushToTalkRoutingTest : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(PushToTalkRoutingTest, Calls) {
  const RoutingCase& c = GetParam();
  // A new fixture for each case, so no held key or pending tap carries over from another script.
  RoutingFixture f(c.prefs);
  f.feed(c.events);
  // Comparing whole lists also catches surplus calls and a wrong order.
  EXPECT_EQ(f.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Sequences, PushToTalkRoutingTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PushToTalkPreferencesTest, TapToToggleChangeAppliesAtNextEvent) {
  RoutingFixture f(kRightOptionNoToggle);
  f.feed({mod(kRightOption, kRO, 10.0)});
  f.prefs.tapToToggle = true;
  f.feed({mod(kRightOption, 0, 10.1)});
  // Turning the toggle off does not undo the lock: the next press only arms the stop, and its
  // release at 11.1 ends the recording.
  f.prefs.tapToToggle = false;
  f.feed({mod(kRightOption, kRO, 11.0), mod(kRightOption, 0, 11.1)});
  EXPECT_EQ(f.calls, (std::vector<std::string>{"action:start", "action:lock", "action:stop"}));
}

// The switch happens while no key is held. Afterwards right Option from 11.0 to 11.5 is silent,
// although the same half-second hold started and stopped a recording before, and fn takes over its
// role.
TEST(PushToTalkPreferencesTest, TalkKeyChangeAppliesAtNextEvent) {
  RoutingFixture f(kRightOptionNoToggle);
  f.feed({mod(kRightOption, kRO, 10.0), mod(kRightOption, 0, 10.5)});
  f.prefs.trigger = TriggerKey::fn;
  f.feed(
      {mod(kRightOption, kRO, 11.0), mod(kRightOption, 0, 11.5), mod(kFn, kFnFlag, 12.0), mod(kFn, 0, 12.5)});
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"action:start", "action:stop", "action:start", "action:stop"}));
}

TEST(PushToTalkPreferencesTest, AskMachineFollowsTapToToggleToo) {
  RoutingFixture f(kRightOptionNoToggle);
  f.prefs.tapToToggle = true;
  f.feed({down(kA, 0, 9.0)});  // any event copies the preference
  // Typing A while idle makes neither machine report an action, so the copied preference can only
  // be seen by reading the fields.
  EXPECT_TRUE(f.ptt.logic.tapToToggle);
  EXPECT_TRUE(f.ptt.askLogic.tapToToggle);
}

// No handler is set here, so the machines' public state is the only evidence that the events were
// processed.
TEST(PushToTalkHandlersTest, MissingHandlersAreSkippedButMachinesStillMove) {
  PushToTalk ptt([] { return Prefs{TriggerKey::rightOption, false}; });
  ptt.handle(mod(kRightOption, kRO, 10.0));
  EXPECT_EQ(ptt.logic.state, TriggerLogic::State::holding(10.0));
  // Escape takes the machine to idle even though right Option is still physically down.
  ptt.handle(down(kEscape, kRO, 10.1));
  EXPECT_EQ(ptt.logic.state, TriggerLogic::State::idle());
  // Right Option is still among the flags, so left Command alone completes the chord. The ask hold
  // is timed from this event, 10.2, and not from when Option went down.
  ptt.handle(mod(kLeftCommand, kRO | kLC, 10.2));
  EXPECT_TRUE(ptt.askChordDown);
  EXPECT_EQ(ptt.askLogic.state, TriggerLogic::State::holding(10.2));
  // The typed key interrupts the question while both chord keys are still held; idle means that
  // releasing them later has nothing left to stop.
  ptt.handle(down(kA, kRO | kLC, 10.3));
  EXPECT_EQ(ptt.askLogic.state, TriggerLogic::State::idle());
}

}  // namespace
}  // namespace qv
