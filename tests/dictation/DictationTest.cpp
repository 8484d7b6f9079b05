/*
 * Plays whole dictations against a FakeWorld and checks what reaches the text field, the pill, the
 * history and the log. A test sets its settings, presses the talk key, advances the fake clock,
 * feeds sound and delivers recognizer answers by hand, so nothing depends on real time or a real
 * service. Words come either from the streaming socket, which has to be answered once more after
 * letting go, or from the speech recognizer, whose result the test supplies. The fake service
 * marks what it returns with a prefix such as "[clean] " or "[finished] ", which shows the request
 * a text went through. Loops over cases build a new FakeWorld per case, so no state carries over
 * between them.
 */
#include "dictation/Dictation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "insertion/OwnEvent.h"
#include "platform/fake/FakeWorld.h"
#include "recognizers/OnDeviceModel.h"
#include "support/SpokenAudio.h"

namespace qv {
namespace {

using Engine = Settings::Engine;

// The speech is made on the first call and kept in a function-local static until the program ends.
// Iterators and spans into it therefore stay valid, which the tests that cut blocks out of it rely
// on.
const std::vector<float>& spoken() {
  static const std::vector<float> samples = test::speak("hello there how are you today").samples;
  return samples;
}

// Counts 16,000 samples to the second, so silence(2) is 32,000 zeros. The cast drops a fraction of
// a sample.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }

// The streaming service's side: after letting go it answers the finalize request.
void finalizeStream(FakeWorld& world, const std::string& last = "") {
  // The letting go has to be worked through before the answer arrives, so the loop runs first.
  // With `last` empty the answer adds no words, and the dictation ends with those delivered
  // earlier.
  world.loop.runUntilIdle();
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next line.
  ASSERT_TRUE(world.socket());
  world.socket()->deliverText(FakeWorld::streamResult(last, true, true));
  world.advance(0.1);  // the stream looks for its last words every few hundredths of a second
}

// GoogleTest builds a new fixture for each test, so `world` starts fresh each time. SetUp()
// touches that member alone: a test that makes its own FakeWorld gets the default settings and
// must switch off what would disturb it.
class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With these three off, the words heard go in at the end without being typed early or
    // polished. A test that is about one of them switches it on again before pressing the key.
    world.settings.liveTyping.set(false);
    world.settings.livePolish.set(false);
    world.settings.corrections.set(false);
  }

  // Holds the key, speaks with the stream hearing `heard`, and lets go.
  void dictateOverStream(const std::string& heard) {
    // Holding for 0.2 s makes this a hold and not a tap, and by then the socket is there. The
    // words are delivered before the release, so finalizeStream() can answer with nothing more and
    // the dictation still has its text.
    world.pressTalkKey();
    world.advance(0.2);
    ASSERT_TRUE(world.socket());
    world.speak(spoken());
    world.socket()->deliverText(FakeWorld::streamResult(heard, true));
    world.loop.runUntilIdle();
    world.releaseTalkKey();
    finalizeStream(world);
    world.settle();
  }

  FakeWorld world;
};

// Covers the plain path from end to end: the text is pasted, one history entry holds it both as
// inserted and as heard, and the busy and listening flags, the pill and the sounds are back at
// rest. A hold plays "Pop" once, while going hands-free plays "Tink".
TEST_F(DictationTest, HoldingAndLettingGoPastesTheWordsAndKeepsThem) {
  dictateOverStream("hello there how are you today");

  EXPECT_EQ(world.desktop.field->text(), "hello there how are you today");
  ASSERT_EQ(world.history->entries.get().size(), 1u);
  const History::Entry& entry = world.history->entries.get().front();
  EXPECT_EQ(entry.text, "hello there how are you today");
  EXPECT_EQ(entry.raw, "hello there how are you today");
  EXPECT_FALSE(world.dictation().busy.get());
  EXPECT_FALSE(world.dictation().listening.get());
  EXPECT_EQ(world.pill(), "hidden");
  EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Pop"});
  // The number in the timing line is left open here; the test of the timing line further down
  // checks it.
  bool timed = false;
  for (const auto& line : world.speedLines()) {
    if (line.starts_with("dictation ") && line.find("ms from letting go to the words") != std::string::npos) timed = true;
  }
  EXPECT_TRUE(timed);
}

// Tap-to-toggle must be off, as a tap would otherwise lock the recording hands-free. The list of
// pill panels is empty, which is stricter than a hidden pill: none was ever created.
TEST_F(DictationTest, ATapShorterThanTheDelayShowsNothingAndPlaysNothing) {
  world.settings.tapToToggle.set(false);
  world.pressTalkKey();
  world.advance(0.1);
  world.releaseTalkKey();
  world.settle();
  EXPECT_TRUE(world.sounds->played.empty());
  EXPECT_TRUE(world.panels->ofKind(PanelKind::pill).empty());
  EXPECT_TRUE(world.history->entries.get().empty());
}


// With tap-to-toggle off it takes two taps to lock. The presses come at 0 and 0.2 s and the
// releases at 0.1 and 0.3 s; the second release leaves the recording running with no key held.
TEST_F(DictationTest, ADoubleTapGoesHandsFreeAndTheNextPressAndReleaseFinishes) {
  world.settings.tapToToggle.set(false);
  world.pressTalkKey();
  world.advance(0.1);
  world.releaseTalkKey();  // the first tap is thrown away
  world.advance(0.1);
  world.pressTalkKey();
  world.advance(0.1);
  world.releaseTalkKey();  // the second locks
  EXPECT_TRUE(world.dictation().recording());
  EXPECT_EQ(world.pill(), "handsFree");
  EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Tink"});

  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("hands free words", true));
  // Once locked, another press and release ends the dictation, and from there it finishes like a
  // held one, including the answer the stream still owes.
  world.pressTalkKey();
  world.advance(0.1);
  world.releaseTalkKey();
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "hands free words");
}

// The clock runs 0.5 s past the release, so the recording is seen to go on by itself and not just
// to linger for a moment. Nothing would end it, hence the cancel().
TEST_F(DictationTest, WithTapToToggleOneTapGoesHandsFree) {
  world.settings.tapToToggle.set(true);
  world.pressTalkKey();
  world.advance(0.05);
  world.releaseTalkKey();
  world.advance(0.5);
  EXPECT_TRUE(world.dictation().recording());
  EXPECT_EQ(world.pill(), "handsFree");
  EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Tink"});
  world.dictation().cancel();
  EXPECT_FALSE(world.dictation().recording());
}

TEST_F(DictationTest, SoundsStaySilentWhenSwitchedOff) {
  world.settings.sounds.set(false);
  dictateOverStream("quiet words");
  EXPECT_TRUE(world.sounds->played.empty());
  EXPECT_EQ(world.desktop.field->text(), "quiet words");
}

// The key logic has to be idle again while the key is still down. The release that follows then
// finds nothing to end, and no request goes out.
TEST_F(DictationTest, PressingWhileSignedOutOpensTheSignInWindowAndReleasingDoesNothing) {
  world.account->signedIn = false;
  world.pressTalkKey();
  EXPECT_EQ(world.pill(), "message: Sign in to quorVane to use Quorvane Voice");
  EXPECT_EQ(world.signInWindowShown, 1);
  EXPECT_FALSE(world.dictation().recording());
  EXPECT_EQ(world.dictation().keys->logic.state, TriggerLogic::State::idle());
  world.releaseTalkKey();
  world.settle();
  EXPECT_TRUE(world.account.http->requests().empty());
}

// Takes one world through the three access states. An undecided permission is asked for and the
// press records nothing, even though the key is still held; a refusal shows the recorder's own
// message; once access is granted the next press records.
TEST_F(DictationTest, TheMicrophonePermissionIsAskedOnceAndTheNextPressRecords) {
  world.audio->accessState = AudioInput::Access::notDetermined;
  world.pressTalkKey();
  world.loop.runUntilIdle();
  EXPECT_EQ(world.audio->requests, 1);
  EXPECT_FALSE(world.dictation().recording());
  world.releaseTalkKey();

  world.audio->accessState = AudioInput::Access::denied;
  world.advance(1);
  world.pressTalkKey();
  EXPECT_EQ(world.pill(), "message: " + Recorder::Failure(Recorder::Failure::Kind::microphone).description());
  // Nothing records: keys are not held to the window in front.
  EXPECT_EQ(world.desktop.keys->heldTargets, 0);
  world.releaseTalkKey();

  world.audio->accessState = AudioInput::Access::authorized;
  world.advance(1);
  world.pressTalkKey();
  EXPECT_TRUE(world.dictation().recording());
}

// The key is never let go in this test, so the failed start itself must clean up: drop the stream,
// release the window the keys were held to and put the key logic back to idle. Leaving any of
// these behind would carry the failed press into the next one.
TEST_F(DictationTest, ARecorderThatCannotStartShowsWhyAndCancelsTheStream) {
  world.audio->refuseStart = true;
  world.pressTalkKey();
  EXPECT_FALSE(world.dictation().recording());
  EXPECT_EQ(world.pill(), "message: " + Recorder::Failure(Recorder::Failure::Kind::audio).description());
  EXPECT_EQ(world.dictation().stream, nullptr);
  EXPECT_EQ(world.desktop.keys->heldTargets, 0);
  EXPECT_EQ(world.dictation().keys->logic.state, TriggerLogic::State::idle());
}

// A sound server that never answers: the keys and the pill go on working, and a second after the
// press the user reads why nothing records.
TEST_F(DictationTest, AMicrophoneThatNeverStartsEndsTheRecordingAfterOneSecond) {
  // The start is neither granted nor refused, so only the clock can end it. Tap-to-toggle keeps
  // the recording going after the key is up.
  world.audio->answerLater = true;
  world.settings.tapToToggle.set(true);
  world.pressTalkKey();
  world.advance(0.05);
  world.releaseTalkKey();
  // That makes 0.55 s since the press, still inside the one second allowed. The next 0.5 s brings
  // it to 1.05 s, and the recording must have given up by itself.
  world.advance(0.5);
  EXPECT_TRUE(world.dictation().recording());
  EXPECT_EQ(world.pill(), "handsFree");

  world.advance(0.5);
  EXPECT_FALSE(world.dictation().recording());
  EXPECT_FALSE(world.dictation().listening.get());
  EXPECT_FALSE(world.audio->waiting());
  EXPECT_EQ(world.pill(), "message: " + Recorder::Failure(Recorder::Failure::Kind::audio).description());
  EXPECT_EQ(world.dictation().stream, nullptr);
  EXPECT_EQ(world.desktop.keys->heldTargets, 0);
  EXPECT_EQ(world.dictation().keys->logic.state, TriggerLogic::State::idle());

  // A press let go before the second is up ends quietly, and nothing comes of it later.
  world.settings.tapToToggle.set(false);
  // Tap-to-toggle is off now, so the release at 0.3 s ends the press instead of locking it. The
  // pending start must be withdrawn as well: if it stayed, its time limit could still bring up the
  // error message for a press the user already gave up.
  world.pressTalkKey();
  world.advance(0.3);
  world.releaseTalkKey();
  world.settle();
  EXPECT_FALSE(world.audio->waiting());
  EXPECT_EQ(world.pill(), "hidden");
  EXPECT_TRUE(world.history->entries.get().empty());
}

// The service takes 2 s to answer, which keeps the first dictation busy while the second press and
// release arrive. That press must leave no mark: no second history entry, no "Tink", and both key
// logics idle, the one for dictating and the one for asking.
TEST_F(DictationTest, APressWhileTheLastDictationIsFinishingIsIgnored) {
  world.service.delay = 2;
  world.settings.engine.set(Engine::openAI);
  world.service.transcript = "first words";
  ASSERT_TRUE(world.settings.tapToToggle.get());  // a tap would lock if anything had started
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.releaseTalkKey();
  EXPECT_TRUE(world.dictation().busy.get());
  world.pressTalkKey();
  EXPECT_FALSE(world.dictation().recording());
  world.releaseTalkKey();
  EXPECT_EQ(world.pill(), "working");

  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "first words");
  EXPECT_EQ(world.history->entries.get().size(), 1u);
  EXPECT_EQ(world.pill(), "hidden") << "no hands-free pill for a press that started nothing";
  EXPECT_EQ(world.sounds->played, std::vector<std::string>{"Pop"});
  EXPECT_EQ(world.dictation().keys->logic.state, TriggerLogic::State::idle());
  EXPECT_EQ(world.dictation().keys->askLogic.state, TriggerLogic::State::idle());
  // The next tap is the user's own again: it starts a dictation rather than ending a phantom one.
  world.pressTalkKey();
  EXPECT_TRUE(world.dictation().recording());
}

// Short and silent recordings end without a trace.
TEST_F(DictationTest, ShortOrSilentRecordingsEndSilently) {
  // `audio` is what gets spoken in a case; the rest of the run is the same for both.
  struct Case {
    const char* name;
    std::vector<float> audio;
  };
  // The speech is cut at 4,799 samples, one short of 4,800, which is 0.3 s at 16,000 a second. The
  // silence has 32,000 samples, far above that limit, so there it must be the missing sound that
  // ends the recording.
  std::vector<Case> cases = {
      {"fewer than 4,800 samples of speech", std::vector<float>(spoken().begin(), spoken().begin() + 4799)},
      {"a long silence", silence(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.settings.liveTyping.set(true);
    w.pressTalkKey();
    w.advance(0.2);
    // An interim result is typed into the field first, so ending without a trace also means
    // deleting those words again.
    w.socket()->deliverText(FakeWorld::streamResult("typed live", false));
    w.loop.runUntilIdle();
    EXPECT_EQ(w.desktop.field->text(), "typed live");
    w.speak(c.audio);
    bool becameBusy = false;
    // Going busy and idle again could both happen inside settle(), and reading the flag afterwards
    // would miss it. The subscription catches a change in between; `watch` has to stay in scope
    // for as long as the changes matter.
    auto watch = w.dictation().busy.subscribe([&](bool busy) { becameBusy |= busy; });
    w.releaseTalkKey();
    w.settle();
    EXPECT_FALSE(becameBusy);
    EXPECT_EQ(w.desktop.field->text(), "");
    EXPECT_EQ(w.pill(), "hidden");
    EXPECT_TRUE(w.history->entries.get().empty());
    EXPECT_FALSE(w.dictation().finishing);
  }
}

// "naïve café 👍🏽" counts as 12 characters: 5 letters, a space, 4 letters, a space and one emoji.
// The emoji consists of two code points, so deleting per code point or per byte would press
// Backspace too often and eat into "Dear Sam, ", which was there before.
TEST_F(DictationTest, EscapeThrowsTheRecordingAwayDeletingEveryCharacterTypedLive) {
  world.settings.liveTyping.set(true);
  world.desktop.field->setText("Dear Sam, ");
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("naïve café 👍🏽", false));
  world.loop.runUntilIdle();
  EXPECT_EQ(world.desktop.field->text(), "Dear Sam, naïve café 👍🏽");
  // Counted before Escape, so that just the presses made by throwing the text away are compared
  // with 12.
  size_t deletesBefore = world.desktop.keys->downs(Dictation::deleteKey);

  world.typeKey(Dictation::escapeKey);
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "Dear Sam, ");
  EXPECT_EQ(world.desktop.keys->downs(Dictation::deleteKey) - deletesBefore, 12u);  // one per character
  for (const auto& event : world.desktop.keys->events) EXPECT_EQ(event.userData, ownEventMarker);
  EXPECT_FALSE(world.dictation().recording());
  EXPECT_EQ(world.pill(), "hidden");
  EXPECT_TRUE(world.history->entries.get().empty());
  // The last state given to other processes must say that nothing listens and carry no bands, or
  // they would go on showing a recording.
  EXPECT_EQ(world.link->posted.back(), (FakeVoiceLinkTransport::State{false, {}}));
}


// Engines and their fallbacks.

// The capture thread hands each block's bands to the main thread; one posted just before the recorder
// stopped arrives after the last "not listening" state and must not undo it.
TEST_F(DictationTest, LevelBandsThatArriveAfterTheRecordingEndedAreDropped) {
  // 1,024 samples are 0.064 s of sound. The lambdas below capture this span by reference, so it
  // has to be declared before them and outlive the loop; the samples themselves belong to
  // spoken().
  const std::span<const float> block(spoken().data(), 1024);
  struct Case {
    const char* name;
    // Ends the recording and plays one more block without running the loop in between, so the
    // bands and the end of the recording meet in the queue. The two cases differ in which of them
    // comes first.
    std::function<void(FakeWorld&)> end;
  };
  const std::vector<Case> cases = {
      {"letting go, with a block still being captured",
       [&block](FakeWorld& w) {
         w.keyMonitor->flagsChanged(61, 0, w.loop.now());
         w.audio->play(block, block.size());
       }},
      {"Escape, with a block's bands on their way",
       [&block](FakeWorld& w) {
         w.audio->play(block, block.size());
         w.keyMonitor->keyDown(Dictation::escapeKey, 0, w.loop.now());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.advance(0.1);
    // The bands as they stood before the extra block. They must be the same after the loop has
    // run, which shows that the late block was dropped and not merely followed by another state.
    const std::vector<float> shown = w.dictation().overlay->model->bands.get();
    c.end(w);
    w.loop.runUntilIdle();
    EXPECT_FALSE(w.dictation().recording());
    ASSERT_FALSE(w.link->posted.empty());
    EXPECT_EQ(w.link->posted.back(), (FakeVoiceLinkTransport::State{false, {}}));
    EXPECT_EQ(w.dictation().overlay->model->bands.get(), shown);
  }
}
// The failure comes while the key is still held, yet the recording goes on. After the release the
// whole of it goes to the service for a transcript, and the reason the stream failed stays in the
// log. There is no finalizeStream() here, because the failed socket has nothing left to answer.
TEST_F(DictationTest, AStreamThatFailsWhileSignedInFallsBackToTheServiceTranscript) {
  world.service.transcript = "from the service";
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->fail("connection reset");
  world.releaseTalkKey();
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "from the service");
  bool logged = false;
  for (const auto& line : world.speedLines()) logged |= line.starts_with("deepgram failed: ");
  EXPECT_TRUE(logged);
}

TEST_F(DictationTest, AStreamThatFailsAfterSigningOutShowsItsError) {
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->fail("refused", WebSocket::Response{402, {}});
  // Signing out between the failure and the release takes the service away as a fallback. The
  // stream's own error is then what the user sees, and no transcription request may be tried.
  world.account->signedIn = false;
  world.releaseTalkKey();
  world.settle();
  ASSERT_EQ(world.messages.size(), 1u);
  EXPECT_FALSE(world.messages[0].empty());
  EXPECT_TRUE(world.history->entries.get().empty());
  EXPECT_FALSE(world.dictation().busy.get());
  EXPECT_FALSE(world.dictation().finishing);
  for (const auto& request : world.account.http->requests()) {
    EXPECT_EQ(request.url.find("transcribe"), std::string::npos);
  }
}

// An empty answer is not a failure: the stream worked but heard nothing. Then the recording goes
// as a file to the recognizer on the device, whereas a failed stream goes to the service.
TEST_F(DictationTest, AnEmptyStreamAnswerGoesToTheOnDeviceRecognizerNotTheService) {
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.releaseTalkKey();
  finalizeStream(world);
  // The recognition does not exist until the loop has handled the empty answer, and it waits for
  // the test to call final(). Settling has to come after that.
  world.loop.runUntilIdle();
  auto recognition = world.speech->lastRecognition();
  ASSERT_TRUE(recognition);
  EXPECT_FALSE(recognition->file.empty());
  recognition->final("recognized on the device");
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "recognized on the device");
  for (const auto& request : world.account.http->requests()) {
    EXPECT_EQ(request.url.find("transcribe"), std::string::npos);
  }
}

// With this engine the words shown while speaking come from the recognizer on the device and no
// socket is opened. They are a preview: after the release the live recognition is cancelled, and
// the service's different wording goes in.
TEST_F(DictationTest, TheServiceTranscriptWinsAndLiveWordsOnlyFedThePill) {
  world.settings.engine.set(Engine::openAI);
  world.service.transcript = "the service heard this";
  world.pressTalkKey();
  world.advance(0.2);
  auto live = world.speech->lastRecognition();
  ASSERT_TRUE(live);
  world.speak(spoken());
  live->partial("the device heard");
  world.loop.runUntilIdle();
  EXPECT_EQ(world.dictation().overlay->model->liveText.get(), "the device heard");
  world.releaseTalkKey();
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "the service heard this");
  EXPECT_TRUE(live->cancelled());
  EXPECT_EQ(world.sockets->sockets().size(), 0u);
}

// Typed words are all the user has once the service fails, so they stay in the field. The history
// gets no entry, since the transcription it would hold never came.
TEST_F(DictationTest, AFailedServiceTranscriptionShowsItsMessageAndKeepsTheTypedWords) {
  world.settings.engine.set(Engine::openAI);
  world.settings.liveTyping.set(true);
  world.service.failing = {"transcribe"};
  world.pressTalkKey();
  world.advance(0.2);
  auto live = world.speech->lastRecognition();
  ASSERT_TRUE(live);
  world.speak(spoken());
  live->partial("typed as heard");
  world.loop.runUntilIdle();
  world.releaseTalkKey();
  // The release is handled before the recognizer's last answer arrives, so that answer comes as
  // the final words after letting go and not as one more partial result.
  world.loop.runUntilIdle();
  live->final("typed as heard");
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "typed as heard");
  EXPECT_EQ(world.messages, std::vector<std::string>{"quorVane could not hear that."});
  EXPECT_TRUE(world.history->entries.get().empty());
  EXPECT_FALSE(world.dictation().busy.get());
}

// With live words off nothing is recognized while the key is held. One recognition starts after
// the release, gets the whole recording as a file and involves no request to the service.
TEST_F(DictationTest, TheOnDeviceEngineWithoutLiveWordsRecognizesTheWholeRecording) {
  world.settings.engine.set(Engine::apple);
  world.settings.liveWords.set(false);
  world.pressTalkKey();
  world.advance(0.2);
  EXPECT_TRUE(world.speech->recognitions().empty());
  world.speak(spoken());
  world.releaseTalkKey();
  world.loop.runUntilIdle();
  auto batch = world.speech->lastRecognition();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(batch->fileContents);
  EXPECT_GT(batch->fileContents->size(), 44u);
  batch->final("the whole recording");
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "the whole recording");
  EXPECT_TRUE(world.account.http->requests().empty());
}

TEST_F(DictationTest, TheFirstDictationAfterTheOnDeviceModelWasLetGoLoadsItAgain) {
  world.settings.engine.set(Engine::apple);
  world.settings.liveWords.set(false);
  // Called for its effect: the model is loaded before a key is pressed. Going one second past the
  // idle time then lets it go, which is where this test begins.
  world.controller();
  EXPECT_TRUE(world.speech->loaded);
  world.advance(OnDeviceModel::idleSeconds + 1);
  ASSERT_FALSE(world.speech->loaded);
  world.pressTalkKey();
  world.advance(0.2);
  EXPECT_TRUE(world.speech->loaded) << "it loads while the user speaks";
  world.speak(spoken());
  world.releaseTalkKey();
  world.loop.runUntilIdle();
  auto batch = world.speech->lastRecognition();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(world.speech->loaded);
  batch->final("after a rest");
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "after a rest");
  // The idle time counts again after the dictation, so the model is let go a second time.
  world.advance(OnDeviceModel::idleSeconds + 1);
  EXPECT_FALSE(world.speech->loaded);
}

// Live typing.

TEST_F(DictationTest, LiveTypingIsCaughtUpWithTheLastWordsAndThenReplacedByTheFinalText) {
  world.settings.engine.set(Engine::openAI);
  world.settings.liveTyping.set(true);
  world.settings.cleanup.set(true);
  world.settings.livePolish.set(true);  // with it, every dictation is cleaned up
  world.service.transcript = "hello there how are you";
  world.service.delay = 0.5;
  world.pressTalkKey();
  world.advance(0.2);
  auto live = world.speech->lastRecognition();
  world.speak(spoken());
  live->partial("hello there");
  world.loop.runUntilIdle();
  EXPECT_EQ(world.desktop.field->text(), "hello there");
  world.releaseTalkKey();
  live->final("hello there how");
  world.loop.runUntilIdle();
  // Only 0.1 s of the service's 0.5 s have passed, so what stands in the field now can come from
  // the recognizer alone.
  world.advance(0.1);
  EXPECT_EQ(world.desktop.field->text(), "hello there how");  // caught up before the service answered
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "[clean] hello there how are you");
  EXPECT_EQ(world.history->entries.get().front().raw, "hello there how are you");
}

TEST(DictationSettledTest, CountsTheWordsThatNoLongerChange) {
  struct Case {
    const char* text;
    bool correcting;
    size_t settled;
  };
  const std::vector<Case> cases = {
      {"", false, 0},
      {"hello", false, 0},
      {"one two three", false, 0},
      {"one two three four five", false, 1},
      {"one two three four five six seven eight", false, 4},
      {"Let's meet at noon. Bring the slides. And", false, 7},
      {"Why? I am not sure about it", false, 1},  // the latest sentence end, not all but four
      {"Hello there.", false, 0},                 // the last word may still grow
      {"one two three four five six", true, 5},
      {"Meet at noon. No wait two", true, 5},  // a correction may change any earlier word
      {"yes no", true, 1},
      {"yes", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Dictation::settled(text::words(c.text), c.correcting), c.settled);
  }
}

// One live polish request as the service saw it.
struct PolishCall {
  // The fake clock's time when the request arrived, in seconds, so it compares directly with
  // Dictation::lastPolished.
  double at;
  std::string text;
};

// Records the live polish requests the service gets; each is answered at once.
std::shared_ptr<std::vector<PolishCall>> recordPolishes(FakeWorld& world) {
  // Shared between the caller and the answer function stored in the world, so the list lives as
  // long as either needs it. The function also holds a reference to the world, which is sound
  // because the world itself keeps the function.
  auto calls = std::make_shared<std::vector<PolishCall>>();
  world.service.answers["live"] = [&world, calls](const Json& body) {
    std::string text = body.value("text", "");
    calls->push_back({world.loop.now(), text});
    return "[live] " + text;
  };
  return calls;
}

// Two waits apply and the later one decides: 0.7 s of quiet after the last words and 1 s after the
// previous answer. Words at 0.15 s would be due at 0.85 s but wait until 1.0 s; words at 0.55 s
// are due at 0.55 + 0.7 = 1.25 s, when the second has long passed.
TEST_F(DictationTest, ANewPolishWaitsUntilASecondAfterThePreviousAnswer) {
  struct Case {
    const char* name;
    double wordsAt;    // seconds after the first answer
    double requestAt;  // likewise
  };
  const std::vector<Case> cases = {
      {"words soon after the answer wait for the second to pass", 0.15, 1.0},
      {"later words still wait 0.7 s for more", 0.55, 1.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.settings.liveTyping.set(false);
    w.settings.livePolish.set(true);
    w.settings.corrections.set(false);
    auto recorded = recordPolishes(w);
    const std::vector<PolishCall>& calls = *recorded;
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult("one two three four five six seven eight", false));
    w.loop.runUntilIdle();
    // Just over the 0.7 s of quiet, so the first request has gone out and been answered.
    w.advance(0.75);
    ASSERT_EQ(calls.size(), 1u);
    const double answered = w.dictation().lastPolished;
    ASSERT_NEAR(answered, calls[0].at, 1e-9);  // answered at once

    // The steps are worked out from the answer's time and the present clock, so the small advances
    // made before do not add up to an error.
    w.advance(answered + c.wordsAt - w.loop.now());
    w.socket()->deliverText(
        FakeWorld::streamResult("one two three four five six seven eight nine ten eleven twelve", false));
    w.loop.runUntilIdle();
    // Stops 0.01 s before the request is due, and the next step ends 0.01 s after it. A request
    // that comes too early or too late fails one of the two counts.
    w.advance(answered + c.requestAt - 0.01 - w.loop.now());
    EXPECT_EQ(calls.size(), 1u);
    w.advance(0.02);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NEAR(calls[1].at - answered, c.requestAt, 1e-9);
    w.dictation().cancel();
  }
}

// Typing live, only the newly settled words are polished and appended, so typed text is not
// rewritten; applications that take a whole replacement in place get everything again from word 0.
TEST_F(DictationTest, ALivePolishWhileTypingStartsAtTheNewWordsUnlessTheAppRewritesInPlace) {
  // `second` is the text the second request should carry. Of eight words the first four are
  // settled, of twelve the first eight, so the new part is "five six seven eight".
  struct Case {
    const char* app;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"com.example.editor", "five six seven eight"},
      {"com.apple.TextEdit", "one two three four five six seven eight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    FakeWorld w;
    w.settings.liveTyping.set(true);
    w.settings.livePolish.set(true);
    w.settings.corrections.set(false);
    w.desktop.workspace->front = RunningApplication{c.app, 4242, "Editor"};
    auto recorded = recordPolishes(w);
    const std::vector<PolishCall>& calls = *recorded;
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult("one two three four five six seven eight", false));
    w.loop.runUntilIdle();
    // One second covers both the 0.7 s of quiet and the second that must follow an answer, so each
    // round of words leads to exactly one request.
    w.advance(1);
    w.socket()->deliverText(
        FakeWorld::streamResult("one two three four five six seven eight nine ten eleven twelve", false));
    w.loop.runUntilIdle();
    w.advance(1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, "one two three four");
    EXPECT_EQ(calls[1].text, c.second);
    w.dictation().cancel();
  }
}

// Letting go stops a live polish still on its way; that is no failure, while a real one is logged.
TEST_F(DictationTest, AStoppedLivePolishIsNotLoggedAsAFailure) {
  struct Case {
    const char* name;
    bool serviceFails;
    // The log lines expected, in full. An empty list means that no failure may be logged at all.
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      {"still on its way when letting go", false, {}},
      {"the service fails", true, {"live polish failed: Clean-up is down."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.settings.liveTyping.set(false);
    w.settings.livePolish.set(true);
    w.settings.corrections.set(false);
    if (c.serviceFails) {
      // Live polishing fails together with the clean-up request, which is why the expected line
      // carries the clean-up's message.
      w.service.failing = {"clean"};
    } else {
      // A 30 s delay on live polishing alone: the request is still out when the key is let go,
      // while the final polish is answered without that wait.
      w.service.delays["live"] = 30;
    }
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult("one two three four five six seven eight", false));
    w.loop.runUntilIdle();
    w.advance(0.8);  // the request went out
    w.releaseTalkKey();
    finalizeStream(w, "one two three four five six seven eight");
    // The 60 given here exceeds the 30 s delay, leaving room for a late answer or error to show up
    // in the log before it is read.
    w.settle(60);
    std::vector<std::string> failures;
    for (const auto& line : w.speedLines())
      if (line.starts_with("live polish failed")) failures.push_back(line);
    EXPECT_EQ(failures, c.failures);
    for (const auto& line : w.speedLines()) EXPECT_EQ(line.find("Couldn't reach"), std::string::npos) << line;
  }
}

// Checks the two ends of a live polish: an answer in time replaces the words it was asked for, and
// one that comes after the dictation has finished changes nothing.
TEST_F(DictationTest, SettledWordsArePolishedWhileSpeakingAndAStaleAnswerIsDropped) {
  world.settings.liveTyping.set(true);
  world.settings.livePolish.set(true);
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("one two three four five six seven eight", false));
  world.loop.runUntilIdle();
  world.advance(0.69);
  EXPECT_EQ(world.desktop.field->text(), "one two three four five six seven eight");
  world.advance(0.02);  // quiet for 0.7 s: the first four words go to be polished
  world.settle(0.1);
  // Eight words were heard and four of them settled, so the marked answer stands for the first
  // four while the last four follow as heard.
  EXPECT_EQ(world.desktop.field->text(), "[live] one two three four five six seven eight");
  bool logged = false;
  for (const auto& line : world.speedLines()) logged |= line.starts_with("live polish: 4 words in ");
  EXPECT_TRUE(logged);

  // The next answer takes longer than the rest of the dictation: it is dropped.
  world.service.delays["live"] = 30;
  world.socket()->deliverText(
      FakeWorld::streamResult("one two three four five six seven eight nine ten eleven twelve", false));
  world.loop.runUntilIdle();
  world.advance(1);
  world.releaseTalkKey();
  finalizeStream(world, "one two three four five six seven eight nine ten eleven twelve");
  world.settle(60);
  std::string final = world.desktop.field->text();
  // The final text is polished from the words as heard: no "[live] " is left over from the earlier
  // answer.
  EXPECT_EQ(final, "[finished] one two three four five six seven eight nine ten eleven twelve");
  // A dropped answer leaves no timing line, so the single one is from the first polish.
  size_t polishLines = 0;
  for (const auto& line : world.speedLines()) polishLines += line.starts_with("live polish: ");
  EXPECT_EQ(polishLines, 1u);
}

// A key pressed after letting go may have moved the caret or added text, and deleting backwards
// from there would hit the user's own typing. The field therefore keeps the words as typed, and
// the cleaned text is found in the history.
TEST_F(DictationTest, KeysTypedAfterLettingGoLeaveTheTypedWordsAlone) {
  world.settings.liveTyping.set(true);
  world.settings.cleanup.set(true);
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("um typed live words", false));
  world.loop.runUntilIdle();
  world.releaseTalkKey();
  // The place of this line matters: before the release the key would count as a chord and cancel
  // the recording, and after settle() the replacement would already be done.
  world.typeKey(0);  // "a", while the stream is still finishing
  finalizeStream(world, "um typed live words");
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "um typed live words");
  ASSERT_EQ(world.history->entries.get().size(), 1u);
  EXPECT_EQ(world.history->entries.get().front().text, "[clean] um typed live words");
  bool logged = false;
  for (const auto& line : world.speedLines())
    logged |= line == "polished words not typed: a key was pressed after letting go";
  EXPECT_TRUE(logged);
}

// Return ends the recording by itself; the talk key is not touched again. The words already typed
// are what gets sent, so later text must not follow them into the field, though the dictation
// still enters the history.
TEST_F(DictationTest, ReturnWhileTypingLiveSendsWhatWasTypedAndTypesNothingMore) {
  world.settings.liveTyping.set(true);
  world.settings.cleanup.set(true);
  world.settings.tapToToggle.set(true);
  world.pressTalkKey();
  world.advance(0.05);
  world.releaseTalkKey();  // hands-free: other keys no longer cancel
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("send this now", false));
  world.loop.runUntilIdle();
  world.typeKey(Dictation::returnKey);
  finalizeStream(world, "send this now");
  world.settle();
  EXPECT_FALSE(world.dictation().recording());
  EXPECT_EQ(world.desktop.field->text(), "send this now");
  EXPECT_EQ(world.history->entries.get().size(), 1u);
}


// The wing key (Option+slash) during a dictation. The tap swallows it, so the key monitor never
// sees it.
constexpr uint64_t heldRightOption = 0x80000 | 0x40;
// Runs once pasting and once typing live, since the instruction has to stay out of the field in
// both. The words before the key become the text and those after it the instruction, which goes to
// the service in a field of its own; the history's raw text leaves it out.
TEST_F(DictationTest, TheWingKeyTurnsTheWordsAfterItIntoAnInstruction) {
  for (bool typing : {false, true}) {
    SCOPED_TRACE(typing ? "typing live" : "pasting");
    FakeWorld w;
    w.settings.liveTyping.set(typing);
    w.settings.livePolish.set(false);
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult("write a thank you note", true));
    w.loop.runUntilIdle();
    EXPECT_TRUE(w.taps->keyDown(44, heldRightOption));
    w.loop.runUntilIdle();
    // Holds the number of words heard before the key: "write a thank you note" has five, so the
    // instruction starts at index 5.
    EXPECT_EQ(w.dictation().wingOpenAt, std::optional<size_t>(5));
    EXPECT_EQ(w.sounds->played.back(), "Tink");
    EXPECT_EQ(w.dictation().overlay->model->liveText.get(), "quorVane: …");
    w.socket()->deliverText(FakeWorld::streamResult("make it formal", true));
    w.loop.runUntilIdle();
    EXPECT_EQ(w.dictation().overlay->model->liveText.get(), "quorVane: make it formal");
    if (typing) {
      EXPECT_EQ(w.desktop.field->text(), "write a thank you note");
    }
    w.releaseTalkKey();
    finalizeStream(w);
    w.settle();
    EXPECT_EQ(w.desktop.field->text(), "[make it formal] write a thank you note");
    ASSERT_EQ(w.history->entries.get().size(), 1u);
    EXPECT_EQ(w.history->entries.get().front().raw, "write a thank you note");
    const auto& request = w.account.http->lastRequest();
    EXPECT_NE(request.body.find("\"instruction\":\"make it formal\""), std::string::npos) << request.body;
  }
}

// A key the taps swallow never reaches the key monitor, so the wing key pressed while the talk key
// is held is not typing with the talk key as a modifier; a chord no tap wants is.
TEST_F(DictationTest, TheWingKeyWhileHoldingTheTalkKeyMarksTheInstructionWithoutCancelling) {
  struct Case {
    const char* name;
    uint64_t flags;
    bool swallowed;
  };
  const std::vector<Case> cases = {
      {"Option+slash, the wing key", heldRightOption, true},
      {"Option+Shift+slash, no key of ours", heldRightOption | 0x20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.settings.livePolish.set(false);
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult("write a thank you note", true));
    w.loop.runUntilIdle();
    // Goes through the taps first and reaches the key monitor only if none of them takes it,
    // unlike the direct taps->keyDown() call in the test above.
    w.typeKey(44, c.flags);
    EXPECT_EQ(w.taps->passedThrough.empty(), c.swallowed);
    EXPECT_EQ(w.dictation().recording(), c.swallowed);
    if (c.swallowed) {
      EXPECT_EQ(w.dictation().wingOpenAt, std::optional<size_t>(5));
      EXPECT_EQ(w.dictation().keys->logic.state.kind, TriggerLogic::State::Kind::holding);
      EXPECT_EQ(w.dictation().overlay->model->liveText.get(), "quorVane: …");
      w.socket()->deliverText(FakeWorld::streamResult("make it formal", true));
      w.loop.runUntilIdle();
      w.releaseTalkKey();
      finalizeStream(w);
      w.settle();
      EXPECT_EQ(w.desktop.field->text(), "[make it formal] write a thank you note");
    } else {
      EXPECT_FALSE(w.dictation().wingOpenAt);
      w.settle();
      EXPECT_TRUE(w.history->entries.get().empty());
    }
  }
}

TEST_F(DictationTest, TheWingKeyOutcomes) {
  // `field` and `messages` are what the user is left with. The words before the key are never lost
  // to a failed command, and the message depends on whether there were any.
  struct Case {
    const char* name;
    std::vector<std::string> before;  // stream results before the key
    std::vector<std::string> after;   // and after it
    bool commandFails;
    std::string field;
    std::vector<std::string> messages;
  };
  std::vector<Case> cases = {
      {"no instruction: the words go in as usual", {"just these words"}, {}, false, "just these words", {}},
      {"the command fails: the words go in as said",
       {"just these words"},
       {"make it formal"},
       true,
       "just these words",
       {"quorVane couldn't do that - your words went in as said"}},
      {"the command fails with no words before the key",
       {},
       {"make it formal"},
       true,
       "",
       {"quorVane couldn't do that - try again"}},
      {"nothing said on either side", {}, {}, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.settings.liveTyping.set(false);
    w.settings.livePolish.set(false);
    w.settings.corrections.set(false);
    // Instructions go out with the clean-up request, so making that one fail makes the command
    // fail too.
    if (c.commandFails) w.service.failing = {"clean"};
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    for (const auto& text : c.before) w.socket()->deliverText(FakeWorld::streamResult(text, true));
    w.loop.runUntilIdle();
    EXPECT_TRUE(w.taps->keyDown(44, heldRightOption));
    w.loop.runUntilIdle();
    for (const auto& text : c.after) w.socket()->deliverText(FakeWorld::streamResult(text, true));
    w.loop.runUntilIdle();
    w.releaseTalkKey();
    finalizeStream(w);
    w.loop.runUntilIdle();
    // With nothing heard the stream's answer is empty, and the dictation waits for the recognizer
    // on the device. Unless the test answers it, the dictation stays busy.
    if (c.before.empty() && c.after.empty()) {
      // Nothing came back from the stream: the device recognizer is asked and hears something.
      auto batch = w.speech->lastRecognition();
      ASSERT_TRUE(batch);
      // The answer is empty text, so there is still neither text nor instruction. The dictation
      // then ends without a message.
      batch->final("");
      w.loop.runUntilIdle();
    }
    w.settle();
    EXPECT_EQ(w.desktop.field->text(), c.field);
    EXPECT_EQ(w.messages, c.messages);
    EXPECT_FALSE(w.dictation().busy.get());
  }
}

// Unlike the case above with nothing said, the stream does answer with something here, so the
// recognizer on the device is not asked. A lone dash counts as no words, and the user is told what
// to say instead.
TEST_F(DictationTest, TheWingKeyWithNoWordsOnEitherSideAsksForAnInstruction) {
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.taps->keyDown(44, heldRightOption);
  world.releaseTalkKey();
  finalizeStream(world, "–");  // only the joining dash was heard
  world.settle();
  EXPECT_EQ(world.messages, std::vector<std::string>{"Say what quorVane should do after Alt+/"});
  EXPECT_TRUE(world.history->entries.get().empty());
  EXPECT_FALSE(world.dictation().busy.get());
}

// The talk key stays down throughout: the second press alone ends the recording and closes the
// instruction, so later words could not add to it. The key goes up in between, which makes the
// second one a press of its own.
TEST_F(DictationTest, ASecondWingKeyPressFinishesTheDictation) {
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("some words", true));
  world.loop.runUntilIdle();
  world.taps->keyDown(44, heldRightOption);
  world.taps->keyUp(44, heldRightOption);
  world.socket()->deliverText(FakeWorld::streamResult("shorter", true));
  world.loop.runUntilIdle();
  world.taps->keyDown(44, heldRightOption);
  world.loop.runUntilIdle();
  EXPECT_FALSE(world.dictation().recording());
  EXPECT_TRUE(world.dictation().wingClosed);
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "[shorter] some words");
}

// Shaping: which rule decides the text that goes in.
TEST_F(DictationTest, ShapingRules) {
  // `heard` is also the raw text expected in the history, whatever shaping does to the text that
  // goes in. An empty `logged` means the log is not checked.
  struct Case {
    const char* name;
    bool cleanup, livePolish, corrections;
    std::vector<std::string> failing;
    std::string heard;
    std::string expected;
    std::string logged;
  };
  // Clean-up comes before polishing: with both on, the text is marked "[clean] " and not
  // "[finished] ". Final polishing needs four words, so "see you soon" stays and "see you very
  // soon" is sent. With `corrections` alone, a self-correction such as "five no six" is what sends
  // a text. When a request fails, the words go in as heard.
  std::vector<Case> cases = {
      {"clean-up of a text worth it", true, false, false, {}, "um so I think we should go", "[clean] um so I think we should go", ""},
      {"clean-up skips a plain short text", true, false, false, {}, "see you soon", "see you soon", ""},
      {"clean-up with live polish sends even plain text", true, true, false, {}, "see you soon", "[clean] see you soon", ""},
      {"a failed clean-up uses the words as heard", true, false, false, {"clean"}, "um so I think we should go",
       "um so I think we should go", "cleanup failed, used the words as heard"},
      {"live polish leaves three words alone", false, true, false, {}, "see you soon", "see you soon", ""},
      {"live polish polishes four words", false, true, false, {}, "see you very soon", "[finished] see you very soon", ""},
      {"a self-correction is polished", false, false, true, {}, "meet at five no six today",
       "[finished] meet at five no six today", ""},
      {"a failed polish keeps the words", false, true, false, {"clean"}, "see you very soon", "see you very soon",
       "final polish failed: Clean-up is down."},
      {"nothing asked: as heard", false, false, false, {}, "um so I think we should go", "um so I think we should go", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.settings.liveTyping.set(false);
    w.settings.cleanup.set(c.cleanup);
    w.settings.livePolish.set(c.livePolish);
    w.settings.corrections.set(c.corrections);
    w.service.failing = c.failing;
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult(c.heard, true));
    // Let go straight after the words arrive, leaving no 0.7 s of quiet in which a live polish
    // could go out. What is tested is the final shaping alone.
    w.releaseTalkKey();
    finalizeStream(w);
    w.settle();
    EXPECT_EQ(w.desktop.field->text(), c.expected);
    ASSERT_EQ(w.history->entries.get().size(), 1u);
    EXPECT_EQ(w.history->entries.get().front().text, c.expected);
    EXPECT_EQ(w.history->entries.get().front().raw, c.heard);
    if (!c.logged.empty()) {
      auto lines = w.speedLines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
    }
  }
}

// Live typing is on but cannot type either, so the field stays empty and the whole text goes to
// the clipboard. The message adds how to allow pasting, which it leaves out when the keys could be
// posted but the window is gone.
TEST_F(DictationTest, WithoutSyntheticKeysTheTextIsOnlyCopiedAndThePillSaysSo) {
  world.desktop.keys->postable = false;
  world.settings.liveTyping.set(true);
  dictateOverStream("copied words");
  EXPECT_EQ(world.desktop.field->text(), "");
  EXPECT_EQ(world.desktop.pasteboard->data(0, Pasteboard::plainText), std::optional<std::string>("copied words"));
  EXPECT_EQ(world.messages,
            std::vector<std::string>{"Copied - press Ctrl+V. (Allow Accessibility in Settings to paste for you.)"});
  EXPECT_EQ(world.history->entries.get().size(), 1u);
}

TEST_F(DictationTest, TheApplicationInFrontAtTheStartIsBroughtBackBeforeTheWordsGoIn) {
  world.desktop.workspace->front = RunningApplication{"com.example.editor", 4242, "Text Editor"};
  // The clean-up takes 1 s and finalizeStream() uses up only 0.1 s, so the text is not ready when
  // another application comes to the front.
  world.service.delay = 1;
  world.settings.cleanup.set(true);
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("um so back to the editor", true));
  world.releaseTalkKey();
  finalizeStream(world);
  world.desktop.workspace->front = RunningApplication{"com.example.chat", 77, "Chat"};
  world.settle();
  // Brought back once, by the process noted at the start. The history names that application too,
  // and not the one in front at the end.
  ASSERT_EQ(world.desktop.workspace->activations.size(), 1u);
  EXPECT_EQ(world.desktop.workspace->activations[0].pid, 4242);
  EXPECT_EQ(world.history->entries.get().front().app, std::optional<std::string>("Text Editor"));
}

// The window the words were for was closed before they could go in: the window in front now is
// someone else's, and neither the words nor a correction's Backspace presses may reach it.
TEST_F(DictationTest, WordsForAnApplicationThatCannotBeBroughtBackAreOnlyCopied) {
  struct Case {
    const char* name;
    bool liveTyping;
  };
  for (const Case& c : {Case{"pasted at the end", false}, Case{"typed live", true}}) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.settings.liveTyping.set(c.liveTyping);
    w.settings.livePolish.set(false);
    w.settings.corrections.set(false);
    w.settings.cleanup.set(true);
    w.service.delay = 1;
    w.desktop.workspace->front = RunningApplication{"com.example.editor", 4242, "Text Editor"};
    w.pressTalkKey();
    w.advance(0.2);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult("um so back to the editor", true));
    w.loop.runUntilIdle();
    // Taken before anything goes wrong: empty when pasting, the words as heard when typing live.
    // The field must match it exactly at the end, which rules out both added words and Backspace
    // presses.
    const std::string typedLive = w.desktop.field->text();
    EXPECT_EQ(typedLive.empty(), !c.liveTyping);
    w.releaseTalkKey();
    finalizeStream(w);
    w.desktop.workspace->front = RunningApplication{"com.example.chat", 77, "Chat"};
    w.desktop.workspace->activationSucceeds = false;
    w.settle();
    ASSERT_EQ(w.desktop.workspace->activations.size(), 1u);
    EXPECT_EQ(w.desktop.field->text(), typedLive);
    EXPECT_EQ(w.desktop.pasteboard->data(0, Pasteboard::plainText),
              std::optional<std::string>("[clean] um so back to the editor"));
    EXPECT_EQ(w.messages, std::vector<std::string>{"Copied - press Ctrl+V."});
    ASSERT_EQ(w.history->entries.get().size(), 1u);
    EXPECT_EQ(w.history->entries.get().front().app, std::optional<std::string>("Text Editor"));
  }
}

// The cleaned text should replace the words typed live, but the field no longer takes keys.
// Deleting would go to whatever has the focus now, so the typed words stay and the better text is
// copied.
TEST_F(DictationTest, WhenKeysAreRefusedAfterTypingLiveTheFinalTextIsCopied) {
  world.settings.liveTyping.set(true);
  world.settings.cleanup.set(true);
  world.service.delay = 1;
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("um so the typed words", true));
  world.loop.runUntilIdle();
  EXPECT_EQ(world.desktop.field->text(), "um so the typed words");
  world.releaseTalkKey();
  finalizeStream(world);
  // The focus leaves the field the words were typed into: keys can still be posted, but not there.
  world.desktop.keys->focusStays = false;
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "um so the typed words");
  EXPECT_EQ(world.desktop.pasteboard->data(0, Pasteboard::plainText),
            std::optional<std::string>("[clean] um so the typed words"));
  // Nothing to allow: the message says only what to press.
  EXPECT_EQ(world.messages, std::vector<std::string>{"Copied - press Ctrl+V."});
  EXPECT_EQ(world.history->entries.get().size(), 1u);
  EXPECT_EQ(world.desktop.keys->heldTargets, 0);
}

// The user stops a hands-free dictation from another window of the same application: the words go
// to the window the dictation began in, brought back, and the keys that stopped it change nothing.
TEST_F(DictationTest, AHandsFreeStopFromAnotherWindowOfTheSameApplicationTypesIntoTheFirst) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "typed live" : "pasted at the end");
    FakeWorld w;
    w.settings.liveTyping.set(live);
    w.settings.livePolish.set(false);
    w.settings.corrections.set(false);
    w.settings.tapToToggle.set(true);
    // Both windows share one process id, so only the window number, 101 or 202, shows which of
    // them was brought back.
    const RunningApplication first{"com.example.editor", 4242, "Notes", 101};
    const RunningApplication second{"com.example.editor", 4242, "Other notes", 202};
    w.desktop.workspace->front = first;
    w.pressTalkKey();
    w.advance(0.05);
    w.releaseTalkKey();
    w.advance(0.5);
    ASSERT_TRUE(w.dictation().recording());
    // Counts the windows the keys are held to: 1 from the start of the recording. The tap that
    // stops it must not add another, and the end of the dictation brings it back to 0.
    EXPECT_EQ(w.desktop.keys->heldTargets, 1);
    w.speak(spoken());
    w.socket()->deliverText(FakeWorld::streamResult("hands free words", true));
    w.loop.runUntilIdle();
    // The user moves to the application's other window and taps the key there to stop.
    w.desktop.workspace->front = second;
    w.pressTalkKey();
    w.advance(0.05);
    w.releaseTalkKey();
    EXPECT_EQ(w.desktop.keys->heldTargets, 1) << "the stopping tap fixed a new target";
    finalizeStream(w);
    w.settle();
    ASSERT_EQ(w.desktop.workspace->activations.size(), 1u);
    EXPECT_EQ(w.desktop.workspace->activations[0].window, 101u);
    EXPECT_EQ(w.desktop.field->text(), "hands free words");
    EXPECT_EQ(w.desktop.keys->heldTargets, 0);
  }
}

// Between dictations nothing holds the keys to a window: "Paste Last Again" pastes where the user is
// now, and the settings and the menu see keys as postable wherever the focus went.
TEST_F(DictationTest, AfterADictationKeysGoWhereverTheFocusIsNow) {
  dictateOverStream("first words");
  EXPECT_EQ(world.desktop.keys->heldTargets, 0);
  // In a dictation this makes keys refused, as the test above with typed words shows. With no
  // window held it must make no difference. The field is emptied next, so the text found there can
  // only come from pasteLast().
  world.desktop.keys->focusStays = false;
  world.desktop.field->setText("");
  Dictation::pasteLast(*world.history, world.desktop.pasteboard, world.desktop.keys);
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "first words");
}

TEST_F(DictationTest, TheTimingLineAndTheHistoryEntryDescribeTheDictation) {
  world.settings.cleanup.set(true);
  world.service.delay = 0.25;
  world.pressTalkKey();
  world.advance(0.2);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("um well timing matters", true));
  world.releaseTalkKey();
  world.advance(0.5);
  finalizeStream(world);
  world.settle();
  const auto& entry = world.history->entries.get().front();
  // The length is measured in whole blocks of 1,024 samples, or 0.064 s, so it may be off by about
  // one block; 0.07 s allows for that.
  EXPECT_NEAR(entry.seconds, static_cast<double>(spoken().size()) / 16000, 0.07);
  std::string timing;
  for (const auto& line : world.speedLines())
    if (line.starts_with("dictation ")) timing = line;
  char expected[64];
  std::snprintf(expected, sizeof expected, "dictation %.1fs of speech: ", entry.seconds);
  EXPECT_TRUE(timing.starts_with(expected)) << timing;
  // At least 0.5 s for the stream, then 0.25 s for the clean-up; the transcript was taken at once.
  long total = std::stol(timing.substr(std::strlen(expected)));
  EXPECT_GE(total, 750);
  EXPECT_LE(total, 850);
  EXPECT_TRUE(timing.ends_with(" ms from letting go to the words (transcribe 0, clean 250)")) << timing;
}

// A coroutine copies its parameters into its own frame, so `question` is taken by value and stays
// valid if the coroutine is resumed later. `asked` is a bare pointer, and the caller's vector has
// to outlive the task.
Task<QuorvaneAccount::Done> recordQuestion(std::vector<std::string>* asked, std::string question) {
  asked->push_back(std::move(question));
  co_return QuorvaneAccount::Done{QuorvaneAccount::Done::Kind::answer, "Done."};
}

// Spoken words are added to what the draft already holds, with a space between, and the pill stays
// hidden because the conversation window shows them. The release asks the question and empties the
// draft; neither the history nor the text field sees it.
TEST_F(DictationTest, AVoiceQuestionIsSpokenIntoTheWindowAndAskedOnRelease) {
  std::vector<std::string> asked;
  auto& talk = *world.dictation().conversation->conversation;
  talk.answerer = [&asked](std::string question, ChatHistory, QuorvaneAccount::ProgressHandler) {
    return recordQuestion(&asked, std::move(question));
  };
  talk.draft = std::string("Remind me");
  world.pressAskChord();
  world.advance(0.2);
  EXPECT_TRUE(world.dictation().asking);
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("to call Sam", true));
  world.loop.runUntilIdle();
  EXPECT_EQ(talk.draft.get(), "Remind me to call Sam");
  EXPECT_EQ(world.pill(), "hidden");
  world.releaseAskChord();
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(asked, std::vector<std::string>{"Remind me to call Sam"});
  EXPECT_EQ(talk.draft.get(), "");
  EXPECT_TRUE(world.history->entries.get().empty());
  EXPECT_EQ(world.desktop.field->text(), "");
}


TEST_F(DictationTest, TheWingFollowsTheCaretAndThePillReturnsWhenTheCaretIsLost) {
  world.settings.liveTyping.set(true);
  world.settings.wingByCursor.set(true);
  world.pressTalkKey();
  world.advance(0.2);
  auto wings = world.panels->ofKind(PanelKind::caretWing);
  ASSERT_EQ(wings.size(), 1u);
  EXPECT_TRUE(wings[0]->visible);
  EXPECT_EQ(world.pill(), "hidden");
  // A copy, so the comparison below is with the old place and not with the panel's current one.
  Rect first = wings[0]->rect;

  world.desktop.field->setText("moved along");
  world.advance(0.08);
  EXPECT_GT(wings[0]->rect.x, first.x);  // followed the caret

  // From here on no caret position is to be had. At 0.4 s the wing is still shown and at 0.6 s it
  // is gone, so the wait ends somewhere between; the pill then takes over, so the user still sees
  // that something listens.
  world.desktop.accessibility->boundsOverride = [](Accessibility::TextRange) { return std::optional<Rect>(); };
  world.advance(0.4);
  EXPECT_TRUE(wings[0]->visible);  // a short loss is waited out
  world.advance(0.2);
  EXPECT_FALSE(wings[0]->visible);
  EXPECT_EQ(world.pill(), "listening");

  world.dictation().cancel();
  world.advance(1);
  // Following must end with the dictation, or it would go on looking for the caret when there is
  // nothing to show.
  EXPECT_FALSE(world.dictation().follow.has_value());
}

// Pressing this key in a hands-free dictation finishes it without another tap of the talk key. The
// text goes in rewritten, and the raw text in the history stays as spoken.
TEST_F(DictationTest, ThePolishKeyRewritesTheDictationForTheApplication) {
  world.pressTalkKey();
  world.advance(0.05);
  world.releaseTalkKey();  // hands-free
  world.speak(spoken());
  world.socket()->deliverText(FakeWorld::streamResult("please send me the numbers by friday", true));
  world.loop.runUntilIdle();
  EXPECT_TRUE(world.taps->keyDown(44, 0x100000 | 0x10));  // right Command + slash
  finalizeStream(world);
  world.settle();
  EXPECT_EQ(world.desktop.field->text(), "[rewrite] please send me the numbers by friday");
  EXPECT_EQ(world.history->entries.get().front().raw, "please send me the numbers by friday");
}
TEST_F(DictationTest, LevelBandsReachOtherProcessesAtMostEveryFourHundredthsOfASecond) {
  world.pressTalkKey();
  world.advance(0.2);
  size_t before = world.link->posted.size();
  world.speak(spoken());  // blocks of 0.064 s: every block is far enough from the last
  size_t sent = world.link->posted.size() - before;
  // Rounds up, as a last block that is not full counts too: 1,025 samples make two blocks.
  size_t blocks = (spoken().size() + 1023) / 1024;
  EXPECT_EQ(sent, blocks);
  for (size_t i = before; i < world.link->posted.size(); ++i) {
    EXPECT_TRUE(world.link->posted[i].listening);
    EXPECT_EQ(world.link->posted[i].bands.size(), 7u);
  }
  // Blocks closer together than 0.04 s are not all sent.
  before = world.link->posted.size();
  for (int i = 0; i < 10; ++i) {
    // 320 samples are 0.02 s of sound, the same as the clock moves per round, so the ten blocks
    // fall at 0, 0.02 and so on up to 0.18 s.
    world.audio->play(std::span<const float>(spoken()).subspan(0, 320), 320);
    world.advance(0.02);
  }
  // Sent at 0, 0.06, 0.12 and 0.18 s: a block 0.04 s after the last one is not "more than" 0.04 s.
  EXPECT_EQ(world.link->posted.size() - before, 4u);
  EXPECT_TRUE(world.dictation().conversation->conversation->bands.get().empty());  // not speaking into it
}

}  // namespace
}  // namespace qv
