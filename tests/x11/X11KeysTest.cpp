// The key monitor and the taps against real keys: xdotool presses keys on the suite's X server as a
// user would, a Qt text field has the focus, and the tests compare what the monitor reports, what
// the taps see and what reaches the field.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "OtherClient.h"
#include "Targets.h"
#include "X11Desktop.h"
#include "insertion/OwnEvent.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/linux/X11EventTaps.h"
#include "platform/linux/X11KeyMonitor.h"
#include "platform/linux/X11KeyPoster.h"
#include "platform/qt/QtFdWatch.h"
#include "support/Log.h"

namespace qv {
namespace {

using test::Target;
using Type = KeyMonitor::EventType;

// The two general modifier bits. The tables add a low bit for the side: 0x40 goes with key 61 and
// 0x20 with key 58, both under option, 0x10 with key 54 and 0x08 with key 55, both under command.
constexpr uint64_t option = 0x80000, command = 0x100000;

// One monitor event, reduced to what the tests compare.
struct Seen {
  Type type;
  uint16_t keyCode;
  uint64_t flags;
  // Defaults to false, so a table row with three values also demands that the event is not marked
  // as the program's own.
  bool own = false;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a mismatch readably. std::hex sticks to the stream, so std::dec must follow or
// the next key code would come out in hex.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << (s.type == Type::keyDown ? "down " : "flags ") << s.keyCode << " 0x" << std::hex << s.flags
            << std::dec << (s.own ? " own" : "");
}

struct TapSeen {
  EventTaps::EventType type;
  uint16_t keyCode;
  bool autorepeat;
  bool operator==(const TapSeen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TapSeen& s) {
  return os << (s.type == EventTaps::EventType::keyDown ? "down " : "up ") << s.keyCode
            << (s.autorepeat ? " repeat" : "");
}

class X11KeysTest : public ::testing::Test {
 protected:
  // Display first, since taps and monitor share it, then the taps, which the monitor is given. A
  // failed ASSERT here keeps the test body from running on null pointers.
  void SetUp() override {
    x = X11Display::open(&watchFd);
    ASSERT_TRUE(x);
    taps = std::make_shared<X11EventTaps>(x);
    monitor = std::make_shared<X11KeyMonitor>(x, taps);
    watch = monitor->watch([this](const KeyMonitor::Event& e) {
      seen.push_back({e.type, e.keyCode, e.flags, e.userData == ownEventMarker});
    });
    ASSERT_TRUE(watch);
    target = std::make_unique<Target>(Target::Kind::qtText, *x);
    ASSERT_TRUE(target->started());
  }
  // The callback writes to seen, which is declared last and so destroyed first; ending the watch
  // here keeps a late event from reaching a dead vector.
  void TearDown() override { watch.reset(); }

  // Presses keys as the user would, then lets every event arrive.
  void user(const std::string& keys) {
    // The string goes through a shell, so a case may chain "&& sleep 0.6 && xdotool ...", naming
    // xdotool again. A failure leaves only this helper; the calling test goes on.
    ASSERT_EQ(std::system(("xdotool " + keys).c_str()), 0) << keys;
    (void)x->activeWindow();
    // std::system blocked this thread while the keys were pressed, so the event loop has to turn
    // before seen can be trusted.
    test::spinFor(0.3);
  }

  std::shared_ptr<X11Display> x;
  std::shared_ptr<X11EventTaps> taps;
  std::shared_ptr<X11KeyMonitor> monitor;
  std::unique_ptr<KeyMonitor::Watch> watch;
  std::unique_ptr<Target> target;
  std::vector<Seen> seen;
};

struct MonitorCase {
  const char* name;
  const char* keys;
  std::vector<Seen> expected;
};

TEST_F(X11KeysTest, ReportsKeysAndModifiersAsTheTableSays) {
  // The keys strings hold X keycodes or key names, the expected rows the monitor's own numbers:
  // 108 goes in, 61 comes out. Flags are the state after the event. With both Controls down,
  // releasing one still leaves 0x40000; only the second release gives 0. Ordinary keys give a row
  // for the press and none for the release.
  const std::vector<MonitorCase> cases = {
      // Modifiers by keycode: xdotool would press Alt_L along with Alt_R, Super_L with Super_R.
      {"right Alt",
       "keydown 108 keyup 108",
       {{Type::flagsChanged, 61, option | 0x40}, {Type::flagsChanged, 61, 0}}},
      {"right Super",
       "keydown 134 keyup 134",
       {{Type::flagsChanged, 54, command | 0x10}, {Type::flagsChanged, 54, 0}}},
      {"the ask chord",
       "keydown 133 keydown 64 keyup 64 keyup 133",
       {{Type::flagsChanged, 55, command | 0x08},
        {Type::flagsChanged, 58, command | option | 0x28},
        {Type::flagsChanged, 58, command | 0x08},
        {Type::flagsChanged, 55, 0}}},
      {"Menu for Fn",
       "keydown 135 keyup 135",
       {{Type::flagsChanged, 63, 0x800000}, {Type::flagsChanged, 63, 0}}},
      {"Escape", "key Escape", {{Type::keyDown, 53, 0}}},
      {"Return", "key Return", {{Type::keyDown, 36, 0}}},
      {"slash with the talk key held",
       "keydown 108 key slash keyup 108",
       {{Type::flagsChanged, 61, option | 0x40},
        {Type::keyDown, 44, option | 0x40},
        {Type::flagsChanged, 61, 0}}},
      {"both Controls, left and right",
       "keydown 37 keydown 105 keyup 37 keyup 105",
       {{Type::flagsChanged, 59, 0x40000},
        {Type::flagsChanged, 62, 0x40000},
        {Type::flagsChanged, 59, 0x40000},
        {Type::flagsChanged, 62, 0}}},
      {"a held key repeating is one press",
       "keydown a && sleep 0.6 && xdotool keyup a",
       {{Type::keyDown, 0, 0}}},
  };
  for (const auto& c : cases) {
    seen.clear();
    user(c.keys);
    // Compares the whole sequence, so an extra, missing or reordered event fails too; EXPECT lets
    // the remaining cases run.
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

struct TapCase {
  const char* name;
  // Key code and required modifiers, without a side bit: {44, option} matches while the monitor
  // reports option | 0x40.
  EventTaps::Chord chord;
  // What the tap's callback returns: true withholds the key from monitor and field.
  bool swallow;
  const char* keys;
  std::string field;
  std::vector<Seen> monitor;
  // A swallowed key shows the tap its press and release, a let-through key only its press.
  std::vector<TapSeen> tap;
};

TEST_F(X11KeysTest, ASwallowedKeyReachesNeitherMonitorNorFieldALetThroughKeyReachesBoth) {
  using T = EventTaps::EventType;
  // The lock case presses each lock key again at the end, so the next case starts with both off.
  // Its chord asks for no modifiers and must match although the locks are on.
  const std::vector<TapCase> cases = {
      {"swallowed slash",
       {44, 0},
       true,
       "key slash",
       "",
       {},
       {{T::keyDown, 44, false}, {T::keyUp, 44, false}}},
      {"let-through slash",
       {44, 0},
       false,
       "key slash",
       "/",
       {{Type::keyDown, 44, 0}},
       {{T::keyDown, 44, false}}},
      {"the wing key while the talk key is held",
       {44, option},
       true,
       "keydown 108 key slash keyup 108",
       "",
       {{Type::flagsChanged, 61, option | 0x40}, {Type::flagsChanged, 61, 0}},
       {{T::keyDown, 44, false}, {T::keyUp, 44, false}}},
      {"the chord's key alone is not taken",
       {44, option},
       true,
       "key slash",
       "/",
       {{Type::keyDown, 44, 0}},
       {}},
      {"a held swallowed key repeats to the tap",
       {44, 0},
       true,
       "keydown slash && sleep 1.2 && xdotool keyup slash",
       "",
       {},
       {{T::keyDown, 44, false}, {T::keyDown, 44, true}, {T::keyUp, 44, false}}},
      {"with Caps Lock and Num Lock on",
       {36, 0},
       true,
       "key Caps_Lock key Num_Lock key Return key Num_Lock key Caps_Lock",
       "",
       {{Type::flagsChanged, 57, 0},
        {Type::flagsChanged, 57, 0},
        {Type::keyDown, 0xFFFF, 0},
        {Type::keyDown, 0xFFFF, 0},
        {Type::flagsChanged, 57, 0},
        {Type::flagsChanged, 57, 0}},
       {{T::keyDown, 36, false}, {T::keyUp, 36, false}}},
  };
  for (const auto& c : cases) {
    std::vector<TapSeen> tapSeen;
    auto tap = taps->create({{c.chord}}, [&](EventTaps::EventType type, const EventTaps::Event& e) {
      tapSeen.push_back({type, e.keyCode, e.autorepeat});
      return c.swallow;
    });
    ASSERT_TRUE(tap) << c.name;
    target->focus();
    // Drops what emptying the field reported at the end of the previous case.
    seen.clear();
    user(c.keys);
    EXPECT_EQ(seen, c.monitor) << c.name;
    // However often the server repeated the held key.
    tapSeen.erase(std::unique(tapSeen.begin(), tapSeen.end()), tapSeen.end());
    // A 1.2 s hold, with repeats from 150 ms at 40 a second, gives about 42 equal repeat entries;
    // merged, they leave press, repeat, release.
    EXPECT_EQ(tapSeen, c.tap) << c.name;
    // An empty field may match at once, so it is the wait inside user() that gives a stray key
    // time to show up.
    EXPECT_TRUE(target->waitFor(c.field, 1)) << c.name << ": the field has \"" << target->text() << "\"";
    tap.reset();
    // Empty the field for the next case.
    user("key ctrl+a BackSpace");
  }
}

TEST_F(X11KeysTest, AChordAnotherProgramHoldsIsReportedAndRefused) {
  // F5 with no modifiers, taken by another client.
  auto other = std::make_unique<test::OtherClient>(71);
  auto log = std::make_shared<CapturingLogger>();
  auto before = logger();
  installLogger(log);
  auto tap = taps->create({{{96, 0}}}, [](EventTaps::EventType, const EventTaps::Event&) { return true; });
  // Restored before any check, so that a failing ASSERT cannot leave the capturing logger
  // installed for later tests.
  installLogger(before);
  EXPECT_FALSE(tap);
  const auto errors = log->messages("error");
  // Must be an ASSERT, because errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("taken by another program"), std::string::npos) << errors[0];
  other.reset();
  // Once the other program lets go, the chord can be had.
  test::spinFor(0.1);
  // The tap is a temporary and ends with this statement, so the chord does not stay taken.
  EXPECT_TRUE(taps->create({{{96, 0}}}, [](EventTaps::EventType, const EventTaps::Event&) { return true; }));
}

TEST_F(X11KeysTest, TheProgramsOwnKeysAreMarkedAndLeaveTheUsersModifiersAlone) {
  auto poster = std::make_shared<X11KeyPoster>(x);
  user("keydown 108");
  // Forgets the user's own press of Right Alt; what follows comes from the poster alone.
  seen.clear();
  // The press carries both letters, which the monitor sees as two keys, 0 and 11. The release
  // below repeats the text but must not type it again: the field is to hold "ab" once.
  poster->post({.keyCode = 0, .down = true, .flags = 0, .unicode = u"ab", .userData = ownEventMarker});
  poster->post({.keyCode = 0, .down = false, .flags = 0, .unicode = u"ab", .userData = ownEventMarker});
  EXPECT_TRUE(target->waitFor("ab", 3)) << target->text();
  test::spinFor(0.3);
  // Every event the poster made (Right Alt let go for the typing and pressed again, the two letters)
  // is marked, and the user's Right Alt counts as held throughout.
  const std::vector<Seen> expected = {{Type::flagsChanged, 61, option | 0x40, true},
                                      {Type::keyDown, 0, option | 0x40, true},
                                      {Type::keyDown, 11, option | 0x40, true},
                                      {Type::flagsChanged, 61, option | 0x40, true}};
  EXPECT_EQ(seen, expected);
  seen.clear();
  // Every check before this is an EXPECT, so the held key is let go even when one fails. The
  // release is the user's, hence unmarked, and brings the flags to 0.
  user("keyup 108");
  EXPECT_EQ(seen, (std::vector<Seen>{{Type::flagsChanged, 61, 0}}));
}

}  // namespace
}  // namespace qv
