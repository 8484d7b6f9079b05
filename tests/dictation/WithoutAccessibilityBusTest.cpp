// A desktop that takes synthetic keys but has no accessibility bus, as many X11 sessions are. Pasting,
// typing live, the wing key and Return-to-ask work in full; only the caret wing and in-place
// corrections are gone, without a word to the user.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dictation/Dictation.h"
#include "platform/fake/FakeWorld.h"
#include "support/SpokenAudio.h"

namespace qv {
namespace {

const std::vector<float>& spoken() {
  static const std::vector<float> samples = test::speak("hello there how are you today").samples;
  return samples;
}

constexpr uint16_t slashKey = 44, returnKey = 36;
constexpr uint64_t heldRightOption = 0x80000 | 0x40;

// The streaming service's side: after letting go it answers the finalize request.
void finalizeStream(FakeWorld& world, const std::string& last = "") {
  world.loop.runUntilIdle();
  ASSERT_TRUE(world.socket());
  world.socket()->deliverText(FakeWorld::streamResult(last, true, true));
  world.advance(0.1);
}

Task<QuorvaneAccount::Done> recordQuestion(std::vector<std::string>* asked, std::string question) {
  asked->push_back(std::move(question));
  co_return QuorvaneAccount::Done{QuorvaneAccount::Done::Kind::answer, "Done."};
}

class WithoutAccessibilityBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.desktop.accessibility->available = false;
    world.settings.cleanup.set(false);
    world.settings.livePolish.set(false);
    world.settings.corrections.set(false);
  }

  void startSpeaking() {
    world.pressTalkKey();
    world.advance(0.2);
    world.speak(spoken());
  }
  void heard(const std::string& words, bool isFinal) {
    world.socket()->deliverText(FakeWorld::streamResult(words, isFinal));
    world.loop.runUntilIdle();
  }
  void letGo() {
    world.releaseTalkKey();
    finalizeStream(world);
    world.settle();
  }

  FakeWorld world;
};

TEST_F(WithoutAccessibilityBusTest, TheWordsArePastedAndNothingIsSaid) {
  world.settings.liveTyping.set(false);
  startSpeaking();
  heard("see you at five", true);
  letGo();
  EXPECT_EQ(world.desktop.field->text(), "see you at five");
  EXPECT_EQ(world.desktop.keys->trace(), "^V");
  EXPECT_TRUE(world.messages.empty());
  EXPECT_EQ(world.pill(), "hidden");
}

TEST_F(WithoutAccessibilityBusTest, WordsAreTypedLiveAndTheWingWaitsAtTheBottom) {
  world.settings.liveTyping.set(true);
  world.settings.wingByCursor.set(true);
  // An application whose fields would take corrections in place, were the bus there.
  world.desktop.workspace->front = RunningApplication{"com.apple.notes", 4242, "Notes"};
  startSpeaking();
  EXPECT_TRUE(world.dictation().typingLive);
  // No caret to follow: the pill shows instead of the wing by the cursor.
  EXPECT_EQ(world.pill(), "listening");
  for (const auto& wing : world.panels->ofKind(PanelKind::caretWing)) EXPECT_FALSE(wing->visible);

  heard("see you at", false);
  EXPECT_EQ(world.desktop.field->text(), "see you at");
  heard("see you at five", true);
  letGo();
  EXPECT_EQ(world.desktop.field->text(), "see you at five");
  EXPECT_EQ(world.desktop.accessibility->writes, 0u);
  EXPECT_TRUE(world.messages.empty());
}

TEST_F(WithoutAccessibilityBusTest, TheWingKeyIsCaughtAndItsInstructionCarriedOut) {
  world.settings.liveTyping.set(false);
  startSpeaking();
  heard("write a thank you note", true);
  EXPECT_TRUE(world.taps->keyDown(slashKey, heldRightOption)) << "the application must not get a slash";
  world.loop.runUntilIdle();
  EXPECT_EQ(world.dictation().wingOpenAt, std::optional<size_t>(5));
  heard("make it formal", true);
  letGo();
  EXPECT_EQ(world.desktop.field->text(), "[make it formal] write a thank you note");
  EXPECT_TRUE(world.messages.empty());
}

TEST_F(WithoutAccessibilityBusTest, ReturnEndsAVoiceQuestion) {
  std::vector<std::string> asked;
  auto& talk = *world.dictation().conversation->conversation;
  talk.answerer = [&asked](std::string question, ChatHistory, QuorvaneAccount::ProgressHandler) {
    return recordQuestion(&asked, std::move(question));
  };
  world.settings.tapToToggle.set(true);
  world.pressAskChord();
  world.advance(0.05);
  world.releaseAskChord();  // a tap keeps the question listening
  world.advance(0.5);
  world.speak(spoken());
  heard("what is on today", true);
  EXPECT_TRUE(world.taps->keyDown(returnKey, 0)) << "Return ends the question, not a line in the application";
  world.loop.runUntilIdle();
  EXPECT_FALSE(world.dictation().recording());
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(asked, std::vector<std::string>{"what is on today"});
}

// Where no key can be posted the words are left on the pasteboard, and the pill names the chord the
// application in front pastes with.
TEST(WithoutSyntheticKeysTest, ThePillNamesThePasteChordOfTheApplicationInFront) {
  struct Case {
    const char* name;
    KeyPoster::Chord paste;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an ordinary application",
       {9, 0x40000},
       "Copied - press Ctrl+V. (Allow Accessibility in Settings to paste for you.)"},
      {"a terminal",
       {9, 0x40000 | 0x20000},
       "Copied - press Ctrl+Shift+V. (Allow Accessibility in Settings to paste for you.)"},
      {"xterm",
       {114, 0x20000},
       "Copied - press Shift+Insert. (Allow Accessibility in Settings to paste for you.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.settings.liveTyping.set(false);
    world.settings.cleanup.set(false);
    world.settings.livePolish.set(false);
    world.desktop.keys->postable = false;
    world.desktop.keys->paste = c.paste;
    world.pressTalkKey();
    world.advance(0.2);
    world.speak(spoken());
    world.socket()->deliverText(FakeWorld::streamResult("see you at five", true));
    world.releaseTalkKey();
    finalizeStream(world);
    world.settle();
    EXPECT_EQ(world.desktop.field->text(), "");
    EXPECT_EQ(world.desktop.pasteboard->plainString(), std::optional<std::string>("see you at five"));
    EXPECT_EQ(world.messages, std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace qv
