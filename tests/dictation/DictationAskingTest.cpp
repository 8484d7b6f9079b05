/*
 * Runs a dictation controller on a fake desktop through what surrounds plain dictation: spoken
 * questions, the wing key, toggles from other processes, drops, the test copy's pretend answers
 * and pasting the last entry. A test presses fake keys, feeds samples and supplies the transcript
 * itself, then checks the controller's state, the conversation, the sounds and the text in the
 * fake field. Much of the work is queued on the world's loop, so many checks come only after the
 * loop has run or the fake time has moved. Over the stream the order is press, speak, deliver the
 * words, release, answer the finalize request, settle.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/Dictation.h"
#include "platform/fake/FakeWorld.h"
#include "support/SpokenAudio.h"

namespace qv {
namespace {

using Engine = Settings::Engine;
using Kind = TriggerLogic::State::Kind;

// The samples are made once and shared by the tests. What they say never shows up in a result,
// since each test supplies its own transcript; they only have to count as speech, unlike the
// output of silence().
const std::vector<float>& spoken() {
  static const std::vector<float> samples = test::speak("hello there how are you today").samples;
  return samples;
}

// Counts 16000 samples to the second, so silence(1) is 16000 zeros; a fraction of a sample is cut
// off.
std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f);
}

constexpr uint16_t slashKey = 44;
constexpr uint16_t escapeKey = 53;
// Goes in as the flags of a slash key press, which makes it the wing chord. The two bits together
// are 0x80040.
constexpr uint64_t heldRightOption = 0x80000 | 0x40;
const std::string plainText(Pasteboard::plainText);

// The streaming service's side: after letting go it answers the finalize request.
void finalizeStream(FakeWorld& world, const std::string& last = "") {
  // The loop runs first so that the release has been dealt with before the answer comes. Words in
  // `last` arrive only with this final answer; by default there are none and the transcript is
  // what was delivered earlier. A failing ASSERT leaves just this helper, and the calling test
  // goes on.
  world.loop.runUntilIdle();
  ASSERT_TRUE(world.socket());
  world.socket()->deliverText(FakeWorld::streamResult(last, true, true));
  world.advance(0.1);
}

// The question is taken by value, so it lives in the coroutine's own frame however late the body
// runs. `asked` is a bare pointer and must outlive the task.
Task<QuorvaneAccount::Done> recordQuestion(std::vector<std::string>* asked, std::string question) {
  asked->push_back(std::move(question));
  co_return QuorvaneAccount::Done{QuorvaneAccount::Done::Kind::answer, "Done."};
}

// A second controller over the same fake desktop, as the test copy builds it. Make it after the
// world and drop it before.
std::shared_ptr<Dictation> makeTestCopy(FakeWorld& world) {
  Dictation::Services s = world.services();
  // Has to be set before create, which takes the services over.
  s.testCopy = true;
  auto dictation = Dictation::create(std::move(s));
  dictation->startListeningForKey();
  return dictation;
}

// One fake desktop around a controller whose conversation records the questions it is asked.
struct Scene {
  // The answerer set here keeps `this`, so a scene must stay where it was built and not be copied
  // or moved.
  explicit Scene(bool signedIn = true) : world(signedIn) {
    // These are set before talk() first reaches for the controller. With all three off, the tests
    // can compare the field with the delivered words alone.
    world.settings.liveTyping.set(false);
    world.settings.livePolish.set(false);
    world.settings.corrections.set(false);
    talk().answerer = [this](std::string question, ChatHistory, QuorvaneAccount::ProgressHandler) {
      return recordQuestion(&asked, std::move(question));
    };
  }

  Conversation& talk() { return *world.dictation().conversation->conversation; }
  // The panel can still be null when no window has been shown; that counts as not shown.
  bool windowShown() {
    const auto& panel = world.dictation().conversation->panel();
    return panel && panel->isVisible();
  }
  // The conversation window open, with `typed` in its question box.
  void openWindowWith(const std::string& typed) {
    // The draft is written after the window is shown, so the box holds exactly `typed` when the
    // chord goes down.
    world.dictation().conversation->show();
    talk().draft = typed;
  }
  // Holds the ask chord and speaks, the stream hearing `heard`, then lets go.
  void askOverStream(const std::string& heard) {
    // Returns with the recording over but the finalize request unanswered, so the conversation is
    // still catching up. The caller decides what comes next: finalizeStream lets the question
    // through, a cancel drops it.
    world.pressAskChord();
    world.advance(0.2);
    world.speak(spoken());
    world.socket()->deliverText(FakeWorld::streamResult(heard, true));
    world.loop.runUntilIdle();
    world.releaseAskChord();
  }

  FakeWorld world;
  // Holds the questions in the order the answerer received them; empty means that no question got
  // as far as being asked.
  std::vector<std::string> asked;
};

// --- Voice questions

TEST(DictationAskingTest, ASpokenQuestionFillsTheBoxWhileSpeakingAndIsAskedOnRelease) {
  struct Case {
    const char* name;
    bool windowOpen;
    std::string typed;
    std::string heard;
    std::string question;
  };
  // The spoken words are joined to the typed start with exactly one space: "Remind me \t " loses
  // its trailing blanks, then gives "Remind me to call Sam". An empty start adds no space, so the
  // question is just what was heard.
  const std::vector<Case> cases = {
      {"the window closed, nothing typed", false, "", "what is on today", "what is on today"},
      {"the window open with a typed start", true, "Remind me", "to call Sam", "Remind me to call Sam"},
      {"a typed start ending in blanks", true, "Remind me \t ", "to call Sam", "Remind me to call Sam"},
      {"the window open and empty", true, "", "what is on today", "what is on today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scene for each case, so questions, turns and sounds start out empty and the exact
    // comparisons below hold.
    Scene s;
    FakeWorld& world = s.world;
    if (c.windowOpen) s.openWindowWith(c.typed);
    Dictation& d = world.dictation();

    world.pressAskChord();
    EXPECT_TRUE(d.asking);
    EXPECT_TRUE(d.overlay->model->asking.get());
    EXPECT_TRUE(d.intoWindow);
    // Remembers whether the question itself opened the window. The cancelling tests below rely on
    // it: such a window is closed again, while one that was already open stays. draftBefore is
    // likewise the text that goes back into the box.
    EXPECT_EQ(d.openedWindow, !c.windowOpen);
    EXPECT_EQ(d.draftBefore, c.typed);
    EXPECT_TRUE(s.windowShown());
    EXPECT_TRUE(s.talk().listening.get());
    world.advance(0.2);
    // A chord held for 0.2 seconds plays Pop. A tap of 0.05 seconds that locks hands-free mode
    // plays only Tink, as the tests below check.
    EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Pop"});
    EXPECT_EQ(world.pill(), "hidden");  // the words go into the window, not the pill

    world.speak(spoken());
    // The window's level meter shows the same seven bands as the overlay's model; letting go
    // empties the window's copy.
    EXPECT_EQ(s.talk().bands.get(), d.overlay->model->bands.get());
    EXPECT_EQ(s.talk().bands.get().size(), 7u);
    world.socket()->deliverText(FakeWorld::streamResult(c.heard, true));
    world.loop.runUntilIdle();
    EXPECT_EQ(s.talk().draft.get(), c.question);
    EXPECT_EQ(world.pill(), "hidden");

    world.releaseAskChord();
    // Letting go ends the recording but does not ask yet. Asking at this point would lose words
    // that the stream has still to send, so `asked` must stay empty until the finalize answer.
    EXPECT_FALSE(d.recording());
    EXPECT_FALSE(s.talk().listening.get());
    EXPECT_TRUE(s.talk().bands.get().empty());
    EXPECT_TRUE(s.talk().catchingUp.get());  // the stream still has the last words
    EXPECT_TRUE(s.asked.empty());

    finalizeStream(world);
    world.settle();
    EXPECT_EQ(s.asked, std::vector<std::string>{c.question});
    EXPECT_FALSE(s.talk().catchingUp.get());
    // The box is emptied once the question has become a turn, so the next question does not start
    // with this one.
    EXPECT_EQ(s.talk().draft.get(), "");
    ASSERT_EQ(s.talk().turns.get().size(), 1u);
    EXPECT_EQ(s.talk().turns.get()[0].answer, std::optional<std::string>("Done."));
    EXPECT_TRUE(s.windowShown());
    EXPECT_FALSE(d.asking);
    EXPECT_FALSE(d.busy.get());
    // A question is not a dictation: it leaves no history entry and types nothing into the focused
    // field.
    EXPECT_TRUE(world.history->entries.get().empty());
    EXPECT_EQ(world.desktop.field->text(), "");
  }
}

TEST(DictationAskingTest, AHandsFreeQuestionEndsWithReturnOrTheNextChordPress) {
  for (bool byReturn : {true, false}) {
    SCOPED_TRACE(byReturn ? "Return" : "the chord again");
    Scene s;
    FakeWorld& world = s.world;
    // The controller already exists by now, because the scene's constructor reached for it, so it
    // has to heed the setting as it changes.
    world.settings.tapToToggle.set(true);
    Dictation& d = world.dictation();
    world.pressAskChord();
    world.advance(0.05);
    world.releaseAskChord();  // a tap locks the question
    world.advance(0.5);
    ASSERT_TRUE(d.recording());
    EXPECT_TRUE(s.talk().listening.get());
    world.speak(spoken());
    world.socket()->deliverText(FakeWorld::streamResult("what is on today", true));
    world.loop.runUntilIdle();

    if (byReturn) {
      EXPECT_TRUE(world.taps->keyDown(36, 0));  // swallowed: it ends the question
      world.loop.runUntilIdle();
    } else {
      // Press and release both come before the check. With the talk key, a press alone leaves
      // hands-free mode running and the release ends it.
      world.pressAskChord();
      world.releaseAskChord();
    }
    EXPECT_FALSE(d.recording());
    finalizeStream(world);
    world.settle();
    EXPECT_EQ(s.asked, std::vector<std::string>{"what is on today"});
    EXPECT_EQ(world.desktop.field->text(), "");
  }
}

// A press of the other trigger while one recording runs starts nothing; with tap-to-toggle its tap
// must not lock a phantom hands-free mode that would swallow that trigger's next press.
TEST(DictationAskingTest, ATalkKeyTapDuringAQuestionIsIgnored) {
  Scene s;
  FakeWorld& world = s.world;
  world.settings.tapToToggle.set(true);
  Dictation& d = world.dictation();
  world.pressAskChord();
  world.advance(0.05);
  world.releaseAskChord();  // the question goes on hands-free
  world.advance(0.5);
  ASSERT_TRUE(d.recording());

  // The same gesture that has just locked the question: 0.05 seconds down, then half a second of
  // waiting. If it counted, the talk key's logic would now be hands-free too.
  world.pressTalkKey();
  world.advance(0.05);
  world.releaseTalkKey();
  world.advance(0.5);
  // Each trigger has its own state: `logic` belongs to the talk key and `askLogic` to the ask
  // chord. The ignored tap must leave the first idle without disturbing the second.
  EXPECT_EQ(d.keys->logic.state, TriggerLogic::State::idle());
  EXPECT_EQ(d.keys->askLogic.state.kind, Kind::handsFree);  // still the question's
  EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Tink"});  // the question's own lock
  EXPECT_EQ(world.pill(), "hidden");
  EXPECT_TRUE(d.asking);

  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("what is on today", true));
  world.loop.runUntilIdle();
  world.pressAskChord();
  world.releaseAskChord();  // ends the question as always
  EXPECT_FALSE(d.recording());
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(s.asked, std::vector<std::string>{"what is on today"});

  world.pressTalkKey();  // the talk key's next press is a press, not the end of a phantom mode
  EXPECT_TRUE(d.recording());
  EXPECT_FALSE(d.asking);
}

// The mirror image of the test above: here the dictation is hands-free and the ask chord is the
// trigger that must be ignored.
TEST(DictationAskingTest, AnAskChordTapDuringAHandsFreeDictationIsIgnored) {
  Scene s;
  FakeWorld& world = s.world;
  world.settings.tapToToggle.set(true);
  Dictation& d = world.dictation();
  world.pressTalkKey();
  world.advance(0.05);
  world.releaseTalkKey();
  world.advance(0.5);
  // A hands-free dictation shows itself in the pill, whereas a question keeps the pill hidden and
  // uses the window.
  ASSERT_EQ(world.pill(), "handsFree");

  world.pressAskChord();
  world.advance(0.05);
  world.releaseAskChord();
  world.advance(0.5);
  EXPECT_EQ(d.keys->askLogic.state, TriggerLogic::State::idle());
  EXPECT_EQ(d.keys->logic.state.kind, Kind::handsFree);  // still the dictation's
  EXPECT_TRUE(d.recording());
  EXPECT_FALSE(d.asking);
  EXPECT_EQ(world.pill(), "handsFree");
  EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Tink"});

  // The dictation must have survived the stray tap whole: it still takes words, ends with the talk
  // key and types into the field instead of asking.
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("hands free words", true));
  world.loop.runUntilIdle();
  world.pressTalkKey();
  world.releaseTalkKey();
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "hands free words");

  world.pressAskChord();  // the chord's next press asks
  EXPECT_TRUE(d.recording());
  EXPECT_TRUE(d.asking);
}

TEST(DictationAskingTest, CancellingWhileTranscribingPutsTheBoxBackAndDropsTheWords) {
  struct Case {
    const char* name;
    bool windowOpen;
    std::string typed;
    bool stopButton;  // else Escape
  };
  const std::vector<Case> cases = {
      {"Escape, the window opened by the question", false, "", false},
      {"Escape, the window open with a typed start", true, "Remind me", false},
      {"the stop button, the window opened by the question", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    FakeWorld& world = s.world;
    if (c.windowOpen) s.openWindowWith(c.typed);
    s.askOverStream("to call Sam");
    ASSERT_TRUE(s.talk().catchingUp.get());

    // The stop button calls the conversation directly, while Escape comes in as a key press. Both
    // must end in the same state.
    if (c.stopButton) {
      s.talk().cancel();
    } else {
      world.typeKey(escapeKey);
    }
    // The transcript is still on its way, so the cancel has to be remembered; otherwise the words
    // arriving later would be asked.
    EXPECT_TRUE(world.dictation().askCancelled);
    EXPECT_FALSE(s.talk().catchingUp.get());
    EXPECT_EQ(s.talk().draft.get(), c.typed);
    // The window returns to how it was before the chord: closed if the question opened it, open if
    // it was open already.
    EXPECT_EQ(s.windowShown(), c.windowOpen);

    // The transcript arrives after all and goes nowhere.
    finalizeStream(world, "and then some");
    world.settle();
    EXPECT_TRUE(s.asked.empty());
    EXPECT_TRUE(s.talk().turns.get().empty());
    EXPECT_EQ(s.talk().draft.get(), c.typed);
    EXPECT_EQ(s.windowShown(), c.windowOpen);
    // Cancelling is not a failure, so the late transcript must not bring up a message either.
    EXPECT_TRUE(world.messages.empty());
    EXPECT_FALSE(world.dictation().busy.get());
    EXPECT_EQ(world.desktop.field->text(), "");
  }
}

TEST(DictationAskingTest, CancellingWhileTheOnDeviceRecognizerWorksStopsItAndDeletesItsFile) {
  Scene s;
  FakeWorld& world = s.world;
  world.settings.engine.set(Engine::apple);
  world.pressAskChord();
  world.advance(0.2);
  world.speak(spoken());
  world.releaseAskChord();
  world.advance(2);  // the live recognizer heard nothing: the whole recording goes to the batch one
  // Kept in a variable so that the test can still look at the recognition after the cancel and
  // send it a late result.
  auto batch = world.speech->lastRecognition();
  ASSERT_TRUE(batch);
  ASSERT_FALSE(batch->file.empty());
  ASSERT_TRUE(std::filesystem::exists(batch->file));
  ASSERT_TRUE(s.talk().catchingUp.get());

  // Escape marks the recognition as cancelled at once. Its sound file is gone only after the loop
  // has run, which is why the file is checked after runUntilIdle.
  world.typeKey(escapeKey);
  EXPECT_TRUE(batch->cancelled());
  world.loop.runUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(batch->file));
  EXPECT_FALSE(world.dictation().busy.get());
  EXPECT_FALSE(world.dictation().finishing);
  // A result that comes in after the cancel must be ignored: nothing is asked and no message
  // appears.
  batch->final("and then some");
  world.settle();
  EXPECT_TRUE(s.asked.empty());
  EXPECT_TRUE(world.messages.empty());
}

TEST(DictationAskingTest, AQuestionWithoutUsableWordsPutsTheTypedStartBack) {
  struct Case {
    const char* name;
    bool windowOpen;
    std::string typed;
    std::vector<float> audio;
    std::string transcript;
  };
  // The silent cases have a transcript, "never asked", that would turn up in `asked` if a silent
  // recording were ever taken for a question. The spoken cases test the other half: speech whose
  // transcript is empty or only blanks.
  const std::vector<Case> cases = {
      {"nothing transcribed, the window opened by the question", false, "", spoken(), ""},
      {"only blanks transcribed, the window open with a typed start", true, "Remind me", spoken(), "  \n"},
      {"silence, the window opened by the question", false, "", silence(1), "never asked"},
      {"silence, the window open with a typed start", true, "Remind me", silence(1), "never asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    FakeWorld& world = s.world;
    world.settings.engine.set(Engine::openAI);
    world.service.transcript = c.transcript;
    if (c.windowOpen) s.openWindowWith(c.typed);
    world.pressAskChord();
    world.advance(0.2);
    world.speak(c.audio);
    world.releaseAskChord();
    world.settle();
    EXPECT_TRUE(s.asked.empty());
    // What was typed comes back unchanged, so a failed attempt costs the user nothing: "Remind me"
    // is in the box again, without any blanks from the transcript.
    EXPECT_EQ(s.talk().draft.get(), c.typed);
    EXPECT_EQ(s.windowShown(), c.windowOpen);
    EXPECT_FALSE(s.talk().catchingUp.get());
    EXPECT_FALSE(s.talk().listening.get());
    EXPECT_TRUE(world.messages.empty());
    EXPECT_FALSE(world.dictation().busy.get());
    // Must be cleared, or the next question could close a window that it did not open.
    EXPECT_FALSE(world.dictation().openedWindow);
  }
}

// --- The wing key

TEST(DictationAskingTest, TheWingKeyMarksTheInstructionThenFinishesAtOnce) {
  for (bool sounds : {true, false}) {
    SCOPED_TRACE(sounds ? "sounds on" : "sounds off");
    Scene s;
    FakeWorld& world = s.world;
    world.settings.sounds.set(sounds);
    Dictation& d = world.dictation();
    world.pressTalkKey();
    world.advance(0.2);
    world.speak(spoken());
    world.socket()->deliverText(
        FakeWorld::streamResult("one two three four five six seven eight nine ten eleven twelve", true));
    world.loop.runUntilIdle();

    EXPECT_TRUE(world.taps->keyDown(slashKey, heldRightOption));
    world.loop.runUntilIdle();
    // The split is a word count: twelve words were heard, so the instruction starts at index 12
    // and "make it short" takes 12 to 14.
    EXPECT_EQ(d.wingOpenAt, std::optional<size_t>(12));
    const std::vector<std::string> played =
        sounds ? std::vector<std::string>{"Pop", "Tink"} : std::vector<std::string>{};
    EXPECT_EQ(world.sounds->played, played);
    // The pill now shows only the instruction, still empty here; the twelve words before the split
    // are no longer part of it.
    EXPECT_EQ(d.overlay->model->liveText.get(), "quorVane: …");
    EXPECT_TRUE(d.recording());

    world.socket()->deliverText(FakeWorld::streamResult("make it short", true));
    world.loop.runUntilIdle();
    world.taps->keyDown(slashKey, heldRightOption);
    world.loop.runUntilIdle();
    EXPECT_FALSE(d.recording());  // finished without waiting for the talk key
    EXPECT_TRUE(d.wingClosed);
    // The talk key is still held down here, yet its logic is already idle. The release further
    // down must therefore neither finish a second time nor start anything.
    EXPECT_EQ(d.keys->logic.state, TriggerLogic::State::idle());

    world.taps->keyDown(slashKey, heldRightOption);  // a third press changes nothing
    EXPECT_EQ(d.wingOpenAt, std::optional<size_t>(12));
    world.releaseTalkKey();
    finalizeStream(world);
    world.settle();
    EXPECT_EQ(world.desktop.field->text(),
              "[make it short] one two three four five six seven eight nine ten eleven twelve");
  }
}

TEST(DictationAskingTest, InHandsFreeModeTheOptionKeyOfTheWingChordDoesNotStop) {
  Scene s;
  FakeWorld& world = s.world;
  world.settings.tapToToggle.set(true);
  Dictation& d = world.dictation();
  world.pressTalkKey();
  world.advance(0.05);
  world.releaseTalkKey();
  world.advance(0.2);
  ASSERT_EQ(d.keys->logic.state.kind, Kind::handsFree);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("please reply to Anna", true));
  world.loop.runUntilIdle();

  world.pressTalkKey();  // right Option, the first half of Option+slash
  // In hands-free mode the press only prepares the stop, and the release carries it out. That gap
  // lets the slash key still turn the press into the wing chord.
  ASSERT_EQ(d.keys->logic.state.kind, Kind::stopping);
  EXPECT_TRUE(world.taps->keyDown(slashKey, heldRightOption));
  world.loop.runUntilIdle();
  // The slash takes the prepared stop back, so letting go of Option leaves the recording running.
  EXPECT_EQ(d.keys->logic.state.kind, Kind::handsFree);
  world.releaseTalkKey();
  EXPECT_TRUE(d.recording());
  // "please reply to Anna" is four words, so the instruction starts at index 4.
  EXPECT_EQ(d.wingOpenAt, std::optional<size_t>(4));

  world.socket()->deliverText(FakeWorld::streamResult("say yes politely", true));
  world.loop.runUntilIdle();
  world.pressTalkKey();
  world.releaseTalkKey();  // the talk key ends hands-free as always
  EXPECT_FALSE(d.recording());
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "[say yes politely] please reply to Anna");
}

TEST(DictationAskingTest, TheWingKeyOutsideADictationDoesNothing) {
  Scene s;
  FakeWorld& world = s.world;
  Dictation& d = world.dictation();
  // Called directly, past the key tap, so the handler itself has to refuse when nothing is being
  // recorded.
  d.wingKey();  // nothing recorded
  EXPECT_FALSE(d.wingOpenAt);

  world.pressAskChord();
  world.advance(0.2);
  // False means the key press is left to the focused application. The direct call after it checks
  // that the handler refuses during a question as well.
  EXPECT_FALSE(world.taps->keyDown(slashKey, heldRightOption));  // not caught during a question
  d.wingKey();
  EXPECT_FALSE(d.wingOpenAt);
  EXPECT_TRUE(d.recording());
  EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Pop"});
  EXPECT_EQ(s.talk().listening.get(), true);
}

// --- The wing and the toggle from other processes

TEST(DictationAskingTest, AToggleStartsHandsFreeAndTheNextToggleOrTheTalkKeyFinishes) {
  for (bool byTalkKey : {false, true}) {
    SCOPED_TRACE(byTalkKey ? "stopped by the talk key" : "stopped by another toggle");
    Scene s;
    FakeWorld& world = s.world;
    Dictation& d = world.dictation();
    // The toggle takes effect through the loop, so the recording can be expected only after
    // runUntilIdle.
    world.link->toggleFromElsewhere();
    world.loop.runUntilIdle();
    ASSERT_TRUE(d.recording());
    EXPECT_FALSE(d.asking);
    // A toggle goes straight to hands-free mode without any key press, so no last tap may be
    // recorded for the key logic to count later.
    EXPECT_EQ(d.keys->logic.state, TriggerLogic::State::handsFree());
    EXPECT_FALSE(d.keys->logic.lastTap);
    world.advance(0.2);
    world.speak(spoken());
    world.socket()->deliverText(FakeWorld::streamResult("toggled from the wing", true));
    world.loop.runUntilIdle();

    if (byTalkKey) {
      world.pressTalkKey();
      EXPECT_TRUE(d.recording());  // a press alone does not stop
      world.releaseTalkKey();
    } else {
      world.link->toggleFromElsewhere();
      world.loop.runUntilIdle();
    }
    EXPECT_FALSE(d.recording());
    EXPECT_EQ(d.keys->logic.state, TriggerLogic::State::idle());
    finalizeStream(world);
    world.settle();
    EXPECT_EQ(world.desktop.field->text(), "toggled from the wing");
  }
}

TEST(DictationAskingTest, AToggleWhileTheLastDictationIsFinishingIsIgnored) {
  Scene s;
  FakeWorld& world = s.world;
  world.settings.engine.set(Engine::openAI);
  // Keeps the first dictation busy for two seconds, long enough for the toggle to arrive while it
  // is finishing.
  world.service.delay = 2;
  world.service.transcript = "first words";
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.releaseTalkKey();
  ASSERT_TRUE(world.dictation().busy.get());
  world.link->toggleFromElsewhere();
  world.loop.runUntilIdle();
  EXPECT_FALSE(world.dictation().recording());
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "first words");
  // Checked again after everything has settled: the toggle was dropped, not put off until the
  // first dictation was done.
  EXPECT_FALSE(world.dictation().recording());
}

TEST(DictationAskingTest, AToggleWhileSignedOutAsksToSignIn) {
  Scene s;
  FakeWorld& world = s.world;
  // Signed out only once the controller exists, so the account has to be looked at when the toggle
  // comes, not just at the start.
  world.account->signedIn = false;
  world.dictation();
  world.link->toggleFromElsewhere();
  world.loop.runUntilIdle();
  EXPECT_FALSE(world.dictation().recording());
  EXPECT_EQ(world.messages, std::vector<std::string>{"Sign in to quorVane to use Quorvane Voice"});
  EXPECT_EQ(world.signInWindowShown, 1);
}

// A test copy registers neither for toggles nor with the key monitor, so one running beside the
// program does not react as well. world.dictation() is not called here, because the program's own
// controller would add to the counts.
TEST(DictationAskingTest, TheTestCopyIgnoresToggles) {
  FakeWorld world;  // and no controller of the program
  auto copy = makeTestCopy(world);
  EXPECT_EQ(world.link->toggleObservers(), 0u);
  EXPECT_EQ(world.keyMonitor->watchers(), 0u);
  world.link->toggleFromElsewhere();
  world.loop.runUntilIdle();
  EXPECT_FALSE(copy->recording());
}

// --- Drops

TEST(DictationDropTest, ADropGoesIntoTheWindowOrSaysWhyNot) {
  struct Case {
    const char* name;
    bool signedIn;
    bool testCopy;
    Pasteboard::Item item;
    std::string message;  // empty: the drop goes into the window
  };
  // The text loses its outer blanks on the way in: "  Meeting moved to Friday \n" is kept as
  // "Meeting moved to Friday". Signed out, the program refuses the drop, while the test copy
  // accepts it. Scan.pdf is not among the fake documents, so no text is found for it.
  const std::vector<Case> cases = {
      {"text while signed in", true, false, {{plainText, "  Meeting moved to Friday \n"}}, ""},
      {"signed out",
       false,
       false,
       {{plainText, "Meeting moved to Friday"}},
       "Sign in to quorVane to use Quorvane Voice"},
      {"signed out in the test copy", false, true, {{plainText, "Meeting moved to Friday"}}, ""},
      {"a document without text",
       true,
       false,
       {{"text/uri-list", "file:///home/me/Scan.pdf\r\n"}},
       "There's no text to read in Scan.pdf"},
      {"nothing usable",
       true,
       false,
       {{"image/png", "\x89PNG"}},
       "quorVane can take text, links and documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world(c.signedIn);
    Dictation::Services s = world.services();
    s.testCopy = c.testCopy;
    auto d = Dictation::create(std::move(s));
    d->startListeningForKey();
    // Messages are collected from this controller's own overlay, since it was created here and is
    // not the one that world.dictation() gives.
    std::vector<std::string> messages;
    auto watch = d->overlay->model->phase.subscribe([&](const OverlayModel::Phase& phase) {
      if (phase.isMessage()) messages.push_back(phase.text());
    });
    Conversation& talk = *d->conversation->conversation;

    FakePasteboard pasteboard;
    pasteboard.items = {c.item};
    (void)d->dropWing->take(pasteboard);
    // A drop is read in the background, so the loop runs until one of the two outcomes shows, for
    // ten seconds at the longest. A drop that leads to neither fails here.
    ASSERT_TRUE(world.loop.runUntil([&] { return !messages.empty() || talk.dropped.get().has_value(); }, 10));
    world.loop.runUntilIdle();

    const auto& panel = d->conversation->panel();
    if (c.message.empty()) {
      EXPECT_TRUE(messages.empty());
      ASSERT_TRUE(talk.dropped.get());
      EXPECT_EQ(talk.dropped.get()->text, "Meeting moved to Friday");
      ASSERT_TRUE(panel);
      EXPECT_TRUE(panel->isVisible());
      auto made = world.panels->ofKind(PanelKind::conversationWindow);
      ASSERT_EQ(made.size(), 1u);
      EXPECT_TRUE(made[0]->key);  // ready for the question to be typed
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{c.message});
      EXPECT_FALSE(talk.dropped.get());
      // After a refused drop the window may never have been made, so a null panel passes as well
      // as a hidden one.
      EXPECT_FALSE(panel && panel->isVisible());
    }
  }
}

// --- The test copy's pretend answers

TEST(DictationAskingTest, TheTestCopyAnswersATypedQuestionAtOnceWithoutTheService) {
  FakeWorld world;  // and no controller of the program
  auto copy = makeTestCopy(world);
  Conversation& talk = *copy->conversation->conversation;
  // The fake clock is compared after the answer: a typed question without a drop must be answered
  // with no time passing at all.
  const double before = world.loop.now();
  talk.ask("What's on today?");
  world.loop.runUntilIdle();
  ASSERT_EQ(talk.turns.get().size(), 1u);
  const auto& turn = talk.turns.get()[0];
  EXPECT_EQ(turn.answer, std::optional<std::string>(
                             "Test copy: would ask quorVane “What's on today?”. Nothing was sent."));
  EXPECT_FALSE(turn.failed);
  EXPECT_EQ(turn.kind, QuorvaneAccount::Done::Kind::answer);
  EXPECT_EQ(world.loop.now(), before);
  EXPECT_TRUE(world.account.http->requests().empty());
}

TEST(DictationAskingTest, TheTestCopyAnswersADropAfterAPauseDescribingTheJob) {
  FakeWorld world;  // and no controller of the program
  struct Case {
    std::string request;
    std::string description;
  };
  // The wording picks the job. A request that starts with "save" goes to the notes, and is quoted
  // if it says more than where to save. A closing "and save it" is split off as a second step, and
  // "remind me tomorrow" brings in calendar, reminders and notes.
  const std::vector<Case> cases = {
      {"Summarize", "“Summarize” using just those 3 words"},
      {"Save to notes", "save all 3 words to your notes"},
      {"save the main dates", "save all 3 words to your notes (“save the main dates”)"},
      {"summarize this and save it", "“summarize this”, then save the result to your notes"},
      {"remind me tomorrow", "“remind me tomorrow” with your calendar, reminders and notes"},
  };
  auto copy = makeTestCopy(world);
  Conversation& talk = *copy->conversation->conversation;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.request);
    // Dropped anew for each request. "alpha beta gamma" gives the 3 in the descriptions.
    talk.dropped = Dropped{"alpha beta gamma", std::nullopt, false};
    talk.ask(c.request);
    world.loop.runUntilIdle();
    // One conversation serves all the cases, so the turns add up and case i finds its own at index
    // i.
    ASSERT_EQ(talk.turns.get().size(), i + 1);
    EXPECT_EQ(talk.turns.get()[i].status, "Pretending");
    EXPECT_FALSE(talk.turns.get()[i].answer);
    // The two steps close in on the pause: no answer yet after 0.65 seconds, but one by 0.75.
    world.advance(0.65);
    EXPECT_FALSE(talk.turns.get()[i].answer);
    world.advance(0.1);
    EXPECT_EQ(talk.turns.get()[i].answer, std::optional<std::string>("Test copy: would do " + c.description +
                                                                     ". **Nothing was sent or saved.**"));
  }
  EXPECT_TRUE(world.account.http->requests().empty());
}

TEST(DictationAskingTest, TheTestCopyTakesADroppedDocumentAndPretendsToSummariseIt) {
  FakeWorld world;  // and no controller of the program
  // The file must be known to the fake documents before the drop, which hands over only its
  // address. Its text has eight words, the count that the answer names below.
  world.documents->addFile("/home/me/Plan.txt", "text/plain", DocumentText::Kind::text,
                           "Ship the beta in May, then gather feedback.");
  auto copy = makeTestCopy(world);
  Conversation& talk = *copy->conversation->conversation;
  FakePasteboard pasteboard;
  pasteboard.items = {{{"text/uri-list", "file:///home/me/Plan.txt\r\n"}}};
  ASSERT_TRUE(copy->dropWing->take(pasteboard));
  ASSERT_TRUE(world.loop.runUntil([&] { return talk.dropped.get().has_value(); }, 10));
  // A dropped document keeps its file name, without the folders in front.
  EXPECT_EQ(talk.dropped.get()->name, std::optional<std::string>("Plan.txt"));

  talk.ask("summarise this");
  world.advance(0.65);
  ASSERT_EQ(talk.turns.get().size(), 1u);
  EXPECT_FALSE(talk.turns.get()[0].answer);
  world.advance(0.1);
  EXPECT_EQ(talk.turns.get()[0].answer,
            std::optional<std::string>("Test copy: would do “summarise this” using just those 8 words. "
                                       "**Nothing was sent or saved.**"));
}

// --- Paste Last Again

TEST(DictationAskingTest, PasteLastPastesTheNewestEntryAndNothingElse) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty history" : "two entries");
    Scene s;
    FakeWorld& world = s.world;
    world.dictation();
    if (!empty) {
      world.history->add(History::Entry::make(world.loop.wallNow(), "older words", "older words", 1));
      world.history->add(
          History::Entry::make(world.loop.wallNow(), "the newest words", "the newest words", 1));
    }
    world.desktop.pasteboard->copyFromElsewhere({{{plainText, "mine"}}});
    // The count tells more than the text would: with an empty history the clipboard must not be
    // touched at all, not even changed and put back.
    const int64_t count = world.desktop.pasteboard->changeCount();

    // Needs no controller: history, clipboard and keys are all passed in.
    Dictation::pasteLast(*world.history, world.desktop.pasteboard, world.desktop.keys);
    world.loop.runUntilIdle();
    if (empty) {
      EXPECT_TRUE(world.desktop.keys->events.empty());
      EXPECT_EQ(world.desktop.pasteboard->changeCount(), count);
      EXPECT_EQ(world.desktop.field->text(), "");
    } else {
      EXPECT_EQ(world.desktop.field->text(), "the newest words");
      // Pasting again adds no entry of its own, so the two entries stay two.
      EXPECT_EQ(world.history->entries.get().size(), 2u);
    }
    world.settle();
    // The paste borrows the clipboard, so "mine" must be back once everything has settled.
    EXPECT_EQ(world.desktop.pasteboard->plainString(), std::optional<std::string>("mine"));
    EXPECT_TRUE(world.messages.empty());
    EXPECT_EQ(world.pill(), "hidden");
  }
}

}  // namespace
}  // namespace qv
