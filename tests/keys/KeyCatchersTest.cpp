/*
 * Checks the catchers that take certain keys away from other applications and report them:
 * ReturnCatcher, and PolishKeyCatcher with its two chords. Catchers wraps one of them with a fake
 * event tap and a fake key poster and counts the reports, so the same tests can run on each kind.
 * A key travels from the fake tap into the catcher, which swallows it or lets it through. The
 * table covers which keys are swallowed; the lifecycle tests cover starting, stopping, refusal,
 * destruction from within a report and a tap that was switched off.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "insertion/OwnEvent.h"
#include "keys/PolishKeyCatcher.h"
#include "keys/ReturnCatcher.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeEventTaps.h"

namespace qv {
namespace {

using Type = EventTaps::EventType;
using Chord = EventTaps::Chord;
using ::testing::UnorderedElementsAre;

constexpr uint16_t kA = 0, kV = 9, kReturn = 36, kSlash = 44, kKeypadEnter = 76;
// Modifier flags as a real keyboard reports them: the generic bit plus the left-hand device bit.
constexpr uint64_t kShift = 0x20000 | 0x02;
constexpr uint64_t kCtrl = 0x40000 | 0x01;
constexpr uint64_t kOpt = 0x80000 | 0x20;
constexpr uint64_t kCmd = 0x100000 | 0x08;
// Caps Lock may be on while the user presses Return, so it must not count as a modifier.
constexpr uint64_t kCapsLock = 0x10000;

enum class Kind { returnKey, polishKey, wingKey };

// One catcher of each kind over a fake key path, counting its reports.
class Catchers {
 public:
  // The callbacks capture `this`, so the object has to stay at one address while a catcher is
  // alive.
  explicit Catchers(Kind kind) : kind(kind) {
    if (kind == Kind::returnKey) {
      returns = std::make_unique<ReturnCatcher>(taps, keys);
      returns->onReturn = [this] { report(); };
    } else {
      polish = std::make_unique<PolishKeyCatcher>(
          taps, keys, kind == Kind::wingKey ? PolishKeyCatcher::wingKey : PolishKeyCatcher::polishKey);
      polish->onPolish = [this] { report(); };
    }
  }

  const Kind kind;
  // Shared with the catcher and kept here, so a test can still examine the taps after destroy().
  std::shared_ptr<FakeEventTaps> taps = std::make_shared<FakeEventTaps>();
  std::shared_ptr<FakeKeyPoster> keys = std::make_shared<FakeKeyPoster>(std::make_shared<FakePasteboard>());
  std::unique_ptr<ReturnCatcher> returns;
  std::unique_ptr<PolishKeyCatcher> polish;
  int reports = 0;
  // Runs inside the report, as the dictation controller's handler would.
  std::function<void()> onReport;

  // One of the two pointers is set from construction until destroy(). After that neither start nor
  // stop may be called, because there is no catcher left to call.
  void start() { returns ? returns->start() : polish->start(); }
  void stop() { returns ? returns->stop() : polish->stop(); }
  void destroy() {
    returns.reset();
    polish.reset();
  }

  // The key this catcher is for, pressed and released by the user. Whether each was swallowed.
  uint16_t key() const { return kind == Kind::returnKey ? kReturn : kSlash; }
  // Generic and device bits together, as a keyboard sends them; the catcher has to recognize its
  // chord with the extra bit present.
  uint64_t flags() const {
    switch (kind) {
      case Kind::returnKey:
        return 0;
      case Kind::polishKey:
        return kCmd;
      case Kind::wingKey:
        return kOpt;
    }
    return 0;
  }
  bool down() { return taps->keyDown(key(), flags()); }
  bool up() { return taps->keyUp(key(), flags()); }

 private:
  void report() {
    // Counted before the handler runs, so the count is right even if the handler stops or destroys
    // the catcher.
    ++reports;
    if (onReport) onReport();
  }
};

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::returnKey:
      return "Return";
    case Kind::polishKey:
      return "PolishKey";
    case Kind::wingKey:
      return "WingKey";
  }
  return "";
}

// GoogleTest finds this by argument lookup and prints the name in failure messages.
void PrintTo(Kind kind, std::ostream* os) { *os << nameOf(kind); }

// One key event typed by the user (or posted by the program, when `own`).
struct Key {
  Type type;
  uint16_t keyCode;
  uint64_t flags;
  bool autorepeat = false;
  bool own = false;
};
Key down(uint16_t key, uint64_t flags) { return {Type::keyDown, key, flags}; }
Key repeat(uint16_t key, uint64_t flags) { return {Type::keyDown, key, flags, true}; }
Key up(uint16_t key, uint64_t flags) { return {Type::keyUp, key, flags}; }
// Marked as posted by the program. Such events have to pass, or the program would catch the keys
// it sends itself.
Key ownDown(uint16_t key, uint64_t flags) { return {Type::keyDown, key, flags, false, true}; }
Key ownUp(uint16_t key, uint64_t flags) { return {Type::keyUp, key, flags, false, true}; }

struct KeyCase {
  const char* name;
  Kind kind;
  std::vector<Key> keys;
  // One entry for each entry of keys, in the same order.
  std::vector<bool> swallowed;
  int reports;
};

// In each case the key-up shares the fate of its key-down, so the application never gets half a
// press. Return reports again on each autorepeat, while the held wing key reports once though its
// repeats are swallowed too. Extra Shift is accepted with the polish key but not with Return or
// the wing key.
const KeyCase kKeyCases[] = {
    {"PlainReturn", Kind::returnKey, {down(kReturn, 0), up(kReturn, 0)}, {true, true}, 1},
    {"KeypadEnter", Kind::returnKey, {down(kKeypadEnter, 0), up(kKeypadEnter, 0)}, {true, true}, 1},
    {"ReturnWithCapsLock",
     Kind::returnKey,
     {down(kReturn, kCapsLock), up(kReturn, kCapsLock)},
     {true, true},
     1},
    {"HeldReturnReportsEveryKeyDown",
     Kind::returnKey,
     {down(kReturn, 0), repeat(kReturn, 0), repeat(kReturn, 0), up(kReturn, 0)},
     {true, true, true, true},
     3},
    {"ShiftReturnReachesTheApplication",
     Kind::returnKey,
     {down(kReturn, kShift), up(kReturn, kShift)},
     {false, false},
     0},
    {"CommandReturnReachesTheApplication",
     Kind::returnKey,
     {down(kReturn, kCmd), up(kReturn, kCmd)},
     {false, false},
     0},
    {"OwnReturn", Kind::returnKey, {ownDown(kReturn, 0), ownUp(kReturn, 0)}, {false, false}, 0},
    {"OtherKeysWhileCatchingReturn", Kind::returnKey, {down(kA, 0), up(kA, 0)}, {false, false}, 0},

    {"CommandSlash", Kind::polishKey, {down(kSlash, kCmd), up(kSlash, kCmd)}, {true, true}, 1},
    {"CommandShiftSlash",
     Kind::polishKey,
     {down(kSlash, kCmd | kShift), up(kSlash, kCmd | kShift)},
     {true, true},
     1},
    {"CommandOptionSlash",
     Kind::polishKey,
     {down(kSlash, kCmd | kOpt), up(kSlash, kCmd | kOpt)},
     {false, false},
     0},
    {"ControlCommandSlash",
     Kind::polishKey,
     {down(kSlash, kCmd | kCtrl), up(kSlash, kCmd | kCtrl)},
     {false, false},
     0},
    {"OwnCommandSlash", Kind::polishKey, {ownDown(kSlash, kCmd), ownUp(kSlash, kCmd)}, {false, false}, 0},
    // The program's own paste while the polish key is caught.
    {"OwnCommandV", Kind::polishKey, {ownDown(kV, kCmd), ownUp(kV, kCmd)}, {false, false}, 0},

    {"OptionSlash", Kind::wingKey, {down(kSlash, kOpt), up(kSlash, kOpt)}, {true, true}, 1},
    {"HeldOptionSlashReportsOnce",
     Kind::wingKey,
     {down(kSlash, kOpt), repeat(kSlash, kOpt), repeat(kSlash, kOpt), up(kSlash, kOpt)},
     {true, true, true, true},
     1},
    {"OptionShiftSlashReachesTheApplication",
     Kind::wingKey,
     {down(kSlash, kOpt | kShift), up(kSlash, kOpt | kShift)},
     {false, false},
     0},
    {"PlainSlash", Kind::wingKey, {down(kSlash, 0), up(kSlash, 0)}, {false, false}, 0},
    {"OptionV", Kind::wingKey, {down(kV, kOpt), up(kV, kOpt)}, {false, false}, 0},
    {"OwnOptionSlash", Kind::wingKey, {ownDown(kSlash, kOpt), ownUp(kSlash, kOpt)}, {false, false}, 0},
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// Each case runs on a key path that hands a tap only the chords it asked for (as X11 grabs do) and on
// one that hands every tap every key, so the catchers' own checks are exercised too.
class CatcherKeysTest : public ::testing::TestWithParam<std::tuple<KeyCase, bool>> {};

TEST_P(CatcherKeysTest, SwallowsExactlyItsKeys) {
  const auto& [c, onlyRequested] = GetParam();
  Catchers catchers(c.kind);
  // With false the fake hands over keys nobody asked for, and only the catcher's own check keeps
  // them from being swallowed.
  catchers.taps->onlyRequestedKeys = onlyRequested;
  catchers.start();

  std::vector<bool> swallowed;
  std::vector<FakeEventTaps::Delivered> expectedThrough;
  for (const Key& key : c.keys) {
    const EventTaps::Event event{key.keyCode, key.flags, key.autorepeat, key.own ? ownEventMarker : 0};
    const bool gone = catchers.taps->type(key.type, event);
    swallowed.push_back(gone);
    // Whatever is not swallowed must come out unchanged and in order, flags and marker included.
    if (!gone) expectedThrough.push_back({key.type, event});
  }
  EXPECT_EQ(swallowed, c.swallowed);
  EXPECT_EQ(catchers.reports, c.reports);
  EXPECT_EQ(catchers.taps->passedThrough, expectedThrough);
}

INSTANTIATE_TEST_SUITE_P(Cases, CatcherKeysTest,
                         ::testing::Combine(::testing::ValuesIn(kKeyCases), ::testing::Bool()),
                         [](const auto& info) {
                           // Test names must be unique, and each case runs twice, so the suffix
                           // tells the two key paths apart.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Grabbed" : "_EveryKey");
                         });

TEST(KeyCatcherRequestTest, AsksForExactlyTheChordsItCatches) {
  Catchers returns(Kind::returnKey), polish(Kind::polishKey), wing(Kind::wingKey);
  for (Catchers* c : {&returns, &polish, &wing}) c->start();
  EXPECT_THAT(returns.taps->requests.at(0).chords, UnorderedElementsAre(Chord{36, 0}, Chord{76, 0}));
  // Only the generic bits are requested: 0x120000 is Command 0x100000 plus Shift 0x20000, without
  // the left-hand device bits a real key press also carries.
  EXPECT_THAT(polish.taps->requests.at(0).chords,
              UnorderedElementsAre(Chord{44, 0x100000}, Chord{44, 0x120000}));
  EXPECT_THAT(wing.taps->requests.at(0).chords, UnorderedElementsAre(Chord{44, 0x80000}));
}

class CatcherLifecycleTest : public ::testing::TestWithParam<Kind> {};

TEST_P(CatcherLifecycleTest, NothingIsCaughtWhereOtherApplicationsKeysAreOutOfReach) {
  Catchers c(GetParam());
  // When keys cannot be posted, start does not even ask for a tap.
  c.keys->postable = false;
  c.start();
  EXPECT_TRUE(c.taps->requests.empty());
  EXPECT_FALSE(c.down());
  EXPECT_EQ(c.reports, 0);

  // Keys within reach later: the next start catches.
  c.keys->postable = true;
  // The failed start must not leave the catcher believing it is running, or this one would do
  // nothing.
  c.start();
  EXPECT_TRUE(c.down());
  EXPECT_EQ(c.reports, 1);
}

TEST_P(CatcherLifecycleTest, ARefusedTapCatchesNothingAndIsTriedAgainOnTheNextStart) {
  Catchers c(GetParam());
  c.taps->refuse = true;
  c.start();
  // Unlike the case above, the tap was asked for once and refused.
  EXPECT_EQ(c.taps->requests.size(), 1u);
  EXPECT_FALSE(c.down());
  EXPECT_FALSE(c.up());
  EXPECT_EQ(c.reports, 0);

  c.taps->refuse = false;
  c.start();
  EXPECT_EQ(c.taps->installed(), 1u);
  EXPECT_TRUE(c.down());
}

TEST_P(CatcherLifecycleTest, StartingTwiceInstallsOneTap) {
  Catchers c(GetParam());
  c.start();
  c.start();
  // Two taps would see the same key press twice, so the second start makes no request.
  EXPECT_EQ(c.taps->requests.size(), 1u);
  EXPECT_EQ(c.taps->installed(), 1u);
  c.down();
  EXPECT_EQ(c.reports, 1);
}

TEST_P(CatcherLifecycleTest, StoppedCatcherLetsItsKeysThrough) {
  Catchers c(GetParam());
  c.start();
  c.stop();
  EXPECT_EQ(c.taps->installed(), 0u);
  EXPECT_FALSE(c.down());
  EXPECT_FALSE(c.up());
  c.stop();  // stopping again is harmless

  c.start();
  // Stopping is not final: the same catcher can be started again and reports as before.
  EXPECT_TRUE(c.down());
  EXPECT_EQ(c.reports, 1);
}

TEST_P(CatcherLifecycleTest, GoingAwayRemovesTheTap) {
  Catchers c(GetParam());
  c.start();
  c.destroy();
  EXPECT_EQ(c.taps->installed(), 0u);
  EXPECT_FALSE(c.down());
}

TEST_P(CatcherLifecycleTest, AReportMayStopItsOwnCatcher) {
  Catchers c(GetParam());
  // The stop comes from inside the tap's own callback. The key-down being handled is still
  // swallowed, although its tap is gone when the callback returns.
  c.onReport = [&] { c.stop(); };
  c.start();
  EXPECT_TRUE(c.down());
  EXPECT_EQ(c.taps->installed(), 0u);
  // Nothing catches the release any more.
  EXPECT_FALSE(c.up());
  EXPECT_EQ(c.reports, 1);
}

TEST_P(CatcherLifecycleTest, AReportMayDestroyItsOwnCatcher) {
  Catchers c(GetParam());
  // Destroys the catcher while its callback is on the stack. Once the report returns, the catcher
  // must not touch its own members, yet it still has to answer that the key was swallowed.
  c.onReport = [&] { c.destroy(); };
  c.start();
  EXPECT_TRUE(c.down());
  EXPECT_EQ(c.taps->installed(), 0u);
  EXPECT_EQ(c.reports, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CatcherLifecycleTest,
                         ::testing::Values(Kind::returnKey, Kind::polishKey, Kind::wingKey),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

// The system turns a tap off when a callback was too slow, or on user input.
class CatcherReenableTest : public ::testing::TestWithParam<std::tuple<Kind, Type>> {};

TEST_P(CatcherReenableTest, ADisabledTapIsTurnedBackOn) {
  const auto& [kind, reason] = GetParam();
  Catchers c(kind);
  c.start();
  c.taps->disableAll(reason);
  // Checked straight after the tap was disabled, with no new start and no key typed: the notice
  // itself has to make the catcher switch its tap back on.
  EXPECT_EQ(c.taps->enabled(), 1u);
  EXPECT_TRUE(c.down());
  EXPECT_EQ(c.reports, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CatcherReenableTest,
    ::testing::Combine(::testing::Values(Kind::returnKey, Kind::polishKey, Kind::wingKey),
                       ::testing::Values(Type::tapDisabledByTimeout, Type::tapDisabledByUserInput)),
    [](const auto& info) {
      return std::string(nameOf(std::get<0>(info.param))) +
             (std::get<1>(info.param) == Type::tapDisabledByTimeout ? "_Timeout" : "_UserInput");
    });

}  // namespace
}  // namespace qv
