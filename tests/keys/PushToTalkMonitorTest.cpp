#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "insertion/OwnEvent.h"
#include "keys/PushToTalk.h"
#include "platform/fake/FakeHttpTransport.h"
#include "platform/fake/FakeKeyMonitor.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/MemorySecretStore.h"
#include "ports/Platform.h"
#include "stores/Settings.h"

namespace qv {
namespace {

// Virtual key codes and modifier flags as a real keyboard reports them.
constexpr uint16_t kA = 0, kV = 9, kDelete = 51;
constexpr uint16_t kRightOption = 61, kLeftCommand = 55, kRightCommand = 54;
constexpr uint64_t kRO = 0x80000 | 0x40;   // right Option
constexpr uint64_t kLO = 0x80000 | 0x20;   // left Option
constexpr uint64_t kLC = 0x100000 | 0x08;  // left Command
constexpr uint64_t kRC = 0x100000 | 0x10;  // right Command

using Prefs = PushToTalk::Preferences;

// A talk key watched through the fake keyboard, its handlers writing one line per call.
class Watched {
 public:
  std::shared_ptr<FakeKeyMonitor> keyboard = std::make_shared<FakeKeyMonitor>();
  Prefs prefs{TriggerKey::rightOption, false};
  std::unique_ptr<PushToTalk> ptt = std::make_unique<PushToTalk>(keyboard, [this] { return prefs; });
  std::vector<std::string> calls;

  Watched() {
    ptt->onAction = [this](TriggerLogic::Action a) { calls.push_back("action:" + std::string(toString(a))); };
    ptt->onAsk = [this](TriggerLogic::Action a) { calls.push_back("ask:" + std::string(toString(a))); };
    ptt->onEscape = [this] { calls.push_back("escape"); };
    ptt->onOtherKey = [this](uint16_t code) { calls.push_back("other:" + std::to_string(code)); };
  }

  // The talk key pressed at 10.0 and held.
  void holdTalkKey() { keyboard->flagsChanged(kRightOption, kRO, 10.0); }
  void releaseTalkKey(double at) { keyboard->flagsChanged(kRightOption, 0, at); }
};

TEST(PushToTalkWatchTest, KeysCountOnlyWhileStarted) {
  Watched w;
  w.holdTalkKey();
  w.releaseTalkKey(10.5);
  EXPECT_TRUE(w.calls.empty());

  w.ptt->start();
  w.holdTalkKey();
  w.releaseTalkKey(10.5);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"action:start", "action:stop"}));

  w.ptt->stop();
  EXPECT_EQ(w.keyboard->watchers(), 0u);
  w.holdTalkKey();
  EXPECT_EQ(w.calls.size(), 2u);
}

TEST(PushToTalkWatchTest, StartingAgainLeavesOneWatcher) {
  Watched w;
  w.ptt->start();
  w.ptt->start();
  EXPECT_EQ(w.keyboard->watchCalls, 2u);
  EXPECT_EQ(w.keyboard->watchers(), 1u);
  // A second watcher would report every typed key twice.
  w.keyboard->keyDown(kA, 0, 20.0);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"other:0"}));
}

TEST(PushToTalkWatchTest, GoingAwayDropsTheWatch) {
  Watched w;
  w.ptt->start();
  w.ptt.reset();
  EXPECT_EQ(w.keyboard->watchers(), 0u);
  w.holdTalkKey();
  EXPECT_TRUE(w.calls.empty());
}

TEST(PushToTalkWatchTest, AMonitorThatCannotWatchLeavesNothingInstalled) {
  Watched w;
  w.keyboard->refuse = true;
  w.ptt->start();
  EXPECT_TRUE(w.ptt->monitors.empty());
  w.keyboard->refuse = false;
  w.ptt->start();
  EXPECT_EQ(w.ptt->monitors.size(), 1u);
}

// The program's own pastes and Delete presses while the user holds the talk key.
struct OwnKeyCase {
  const char* name;
  KeyMonitor::Event event;
  std::vector<std::string> asTheUsersKey;  // calls when the same key comes from the user
};

void PrintTo(const OwnKeyCase& c, std::ostream* os) { *os << c.name; }

class PushToTalkOwnKeysTest : public ::testing::TestWithParam<OwnKeyCase> {};

TEST_P(PushToTalkOwnKeysTest, OwnKeysNeitherStartStopNorCancel) {
  const OwnKeyCase& c = GetParam();
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "marked as our own" : "typed by the user");
    Watched w;
    w.ptt->start();
    w.holdTalkKey();
    KeyMonitor::Event event = c.event;
    event.userData = own ? ownEventMarker : 0;
    w.keyboard->deliver(event);
    w.releaseTalkKey(11.0);

    std::vector<std::string> expected{"action:start"};
    if (own) {
      expected.push_back("action:stop");
    } else {
      expected.insert(expected.end(), c.asTheUsersKey.begin(), c.asTheUsersKey.end());
    }
    EXPECT_EQ(w.calls, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PushToTalkOwnKeysTest,
                         ::testing::Values(OwnKeyCase{"CommandV",
                                                      {KeyMonitor::EventType::keyDown, kV, 0x100000, 10.2, 0},
                                                      {"other:9", "action:cancel"}},
                                           OwnKeyCase{"Delete",
                                                      {KeyMonitor::EventType::keyDown, kDelete, 0, 10.2, 0},
                                                      {"other:51", "action:cancel"}},
                                           // The Command key of a synthetic paste going down: with the talk
                                           // key held it would form the ask chord.
                                           OwnKeyCase{"CommandOfAPaste",
                                                      {KeyMonitor::EventType::flagsChanged, kRightCommand,
                                                       kRO | kRC, 10.2, 0},
                                                      {"action:cancel", "ask:start", "ask:stop"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PushToTalkWatchTest, StopLeavesBothMachinesIdle) {
  Watched w;
  w.prefs.tapToToggle = true;
  w.ptt->start();
  // Ask chord tapped into hands-free, then pressed again: its release would stop the question.
  w.keyboard->flagsChanged(kLeftCommand, kLC | kLO, 1.0);
  w.keyboard->flagsChanged(kLeftCommand, kLO, 1.1);
  w.keyboard->flagsChanged(kLeftCommand, kLC | kLO, 2.0);
  // The talk key held on top of the chord: its release would stop or cancel a dictation.
  w.keyboard->flagsChanged(kRightOption, kLC | kLO | kRO, 2.1);
  ASSERT_EQ(w.calls, (std::vector<std::string>{"ask:start", "ask:lock", "action:start"}));

  w.ptt->stop();
  EXPECT_EQ(w.ptt->logic.state, TriggerLogic::State::idle());
  EXPECT_EQ(w.ptt->askLogic.state, TriggerLogic::State::idle());

  w.ptt->start();
  w.calls.clear();
  w.keyboard->flagsChanged(kRightOption, kLC | kLO, 3.0);
  w.keyboard->flagsChanged(kLeftCommand, kLO, 3.1);
  EXPECT_TRUE(w.calls.empty());
}

TEST(PushToTalkWatchTest, ResetForgetsAPendingTap) {
  Watched w;
  w.ptt->start();
  w.keyboard->flagsChanged(kRightOption, kRO, 1.0);
  w.keyboard->flagsChanged(kRightOption, 0, 1.1);
  w.ptt->reset();
  // Within the double-tap window, yet only a second single tap after the reset.
  w.keyboard->flagsChanged(kRightOption, kRO, 1.2);
  w.keyboard->flagsChanged(kRightOption, 0, 1.3);
  EXPECT_EQ(w.calls,
            (std::vector<std::string>{"action:start", "action:cancel", "action:start", "action:cancel"}));
}

TEST(PushToTalkWatchTest, AHandlerMayStopTheWatchDuringAnEvent) {
  Watched w;
  w.ptt->onAction = [&](TriggerLogic::Action a) {
    w.calls.push_back("action:" + std::string(toString(a)));
    w.ptt->stop();
  };
  w.ptt->start();
  w.holdTalkKey();
  w.releaseTalkKey(10.5);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"action:start"}));
  EXPECT_EQ(w.keyboard->watchers(), 0u);
}

// The shared settings store of the process, over a fake platform; the settings it changes are put
// back afterwards, as other tests share the store.
class SharedSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Platform p;
    p.defaults = std::make_shared<MemoryDefaults>();
    p.paths = std::make_shared<FolderPaths>("/nonexistent");
    p.bundle = std::make_shared<FixedBundle>("com.quorvane.voice");
    p.loginItems = std::make_shared<FakeLoginItems>();
    p.http = std::make_shared<FakeHttpTransport>();
    p.secrets = std::make_shared<MemorySecretStore>();
    installPlatform(std::move(p));
    trigger_ = Settings::shared().trigger.get();
    tapToToggle_ = Settings::shared().tapToToggle.get();
  }
  void TearDown() override {
    Settings::shared().trigger.set(trigger_);
    Settings::shared().tapToToggle.set(tapToToggle_);
  }

 private:
  TriggerKey trigger_ = TriggerKey::rightOption;
  bool tapToToggle_ = true;
};

TEST_F(SharedSettingsTest, TalkKeyAndTapToToggleAreReadOnEveryEvent) {
  Settings& settings = Settings::shared();
  settings.trigger.set(TriggerKey::rightOption);
  settings.tapToToggle.set(false);
  auto keyboard = std::make_shared<FakeKeyMonitor>();
  PushToTalk ptt(keyboard);
  std::vector<std::string> calls;
  ptt.onAction = [&](TriggerLogic::Action a) { calls.emplace_back(toString(a)); };
  ptt.start();

  keyboard->flagsChanged(kRightOption, kRO, 1.0);
  keyboard->flagsChanged(kRightOption, 0, 1.1);
  // Changed between two events of the same program run.
  settings.tapToToggle.set(true);
  settings.trigger.set(TriggerKey::rightCommand);
  keyboard->flagsChanged(kRightOption, kRO, 5.0);
  keyboard->flagsChanged(kRightOption, 0, 5.1);
  keyboard->flagsChanged(kRightCommand, kRC, 6.0);
  keyboard->flagsChanged(kRightCommand, 0, 6.1);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "cancel", "start", "lock"}));
}

}  // namespace
}  // namespace qv
