/*
 * Checks how LiveTranscriber turns the reports of a speech recognizer into a running text, with a
 * fake recognizer whose results the test plays by hand. start() picks a recognizer for the
 * language and returns the request that takes the audio; the reports then pass through the main
 * loop before they change text() and done() or reach onText. Because of that detour, a report can
 * still be queued when its recognition is replaced or the transcriber is destroyed, and the tests
 * run the loop afterwards to show that it has no effect.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeSpeechRecognizer.h"
#include "platform/fake/VirtualLoop.h"
#include "recognizers/LiveTranscriber.h"

namespace qv {
namespace {

using Authorization = SpeechRecognizer::Authorization;

class LiveTranscriberTest : public testing::Test {
 protected:
  LiveTranscriberTest() {
    live->onText = [this](const std::string& text) { texts.push_back(text); };
  }

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  std::shared_ptr<FakeSpeechRecognizer> speech = std::make_shared<FakeSpeechRecognizer>();
  std::shared_ptr<LiveTranscriber> live = std::make_shared<LiveTranscriber>(speech);
  std::vector<std::string> texts;
};

TEST_F(LiveTranscriberTest, PartialResultsBecomeTheTextOnTheMainThreadUntilTheFinalOne) {
  auto request = live->start({"Anna", "quorVane"}, "en-US");
  ASSERT_TRUE(request);
  EXPECT_EQ(live->request(), request);
  auto recognition = speech->lastRecognition();
  ASSERT_TRUE(recognition);
  EXPECT_EQ(recognition->request, request);
  EXPECT_TRUE(recognition->options.partialResults);
  EXPECT_TRUE(recognition->options.addsPunctuation);
  EXPECT_TRUE(recognition->options.requiresOnDevice);
  EXPECT_EQ(recognition->options.contextualStrings, (std::vector<std::string>{"Anna", "quorVane"}));

  // The recognizer reports on a thread of its own.
  std::thread([&] {
    recognition->partial("hello");
    recognition->partial("");
    recognition->partial("hello world");
  }).join();
  // The thread has been joined, so all three reports are in by now, and an empty list shows that
  // they wait for the main loop. The empty partial result is dropped there, which leaves two texts
  // out of three.
  EXPECT_TRUE(texts.empty());
  loop.runUntilIdle();
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "hello world"}));
  EXPECT_EQ(live->text(), "hello world");
  EXPECT_FALSE(live->done());

  request->endAudio();
  recognition->final("hello world.");
  loop.runUntilIdle();
  EXPECT_TRUE(live->done());
  EXPECT_EQ(live->text(), "hello world.");
  EXPECT_EQ(texts.back(), "hello world.");

  live->cancel();
  EXPECT_TRUE(recognition->cancelled());
  // cancel() gives up the request but leaves text() and done() as they were, so the caller can
  // still read the result after it.
  EXPECT_FALSE(live->request());
  EXPECT_TRUE(live->done()) << "cancel keeps what was heard";
  EXPECT_EQ(live->text(), "hello world.");
}

TEST_F(LiveTranscriberTest, AnErrorEndsTheRecognitionKeepingTheText) {
  live->start({}, "en-US");
  auto recognition = speech->lastRecognition();
  recognition->partial("so far");
  recognition->error("the audio broke off");
  loop.runUntilIdle();
  EXPECT_TRUE(live->done());
  EXPECT_EQ(live->text(), "so far");
}

TEST_F(LiveTranscriberTest, WithoutPermissionThereIsNoRequestAndTheOldRecognitionIsCancelled) {
  for (auto status : {Authorization::notDetermined, Authorization::denied, Authorization::restricted}) {
    // Each round first gets a running recognition with permission granted, so that the refused
    // start has something to cancel: a refusal must not leave the earlier one listening.
    speech->status = Authorization::authorized;
    ASSERT_TRUE(live->start({}, ""));
    auto previous = speech->lastRecognition();
    speech->status = status;
    EXPECT_FALSE(live->start({}, ""));
    EXPECT_TRUE(previous->cancelled());
    EXPECT_FALSE(live->request());
  }
  EXPECT_EQ(speech->authorizationRequests, 0) << "start never asks";
}

TEST_F(LiveTranscriberTest, ChoosesTheRecognizerFallingBackToUsEnglish) {
  struct Case {
    std::string language;
    std::set<std::string> locales;
    bool available;
    std::vector<std::optional<std::string>> asked;
    std::optional<std::string> used;  // none: no live recognition
  };
  // asked lists the locales tried, in order, where nullopt stands for the system's own. en-US is
  // tried only when the first choice has no recognizer: xx-YY leads to en-US, while de-DE is used
  // directly. A recognizer that exists but isn't available gives no request.
  const std::vector<Case> cases = {
      {"de-DE", {"de-DE", "en-US"}, true, {"de-DE"}, "de-DE"},
      {"xx-YY", {"en-US"}, true, {"xx-YY", "en-US"}, "en-US"},
      {"", {"fr-FR", "en-US"}, true, {std::nullopt}, "fr-FR"},  // the system's locale is fr-FR here
      {"", {"en-US"}, true, {std::nullopt, "en-US"}, "en-US"},
      {"de-DE", {"fr-FR"}, true, {"de-DE", "en-US"}, std::nullopt},
      {"en-US", {"en-US"}, false, {"en-US"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("language '" + c.language + "'");
    // A new fake for each case, so that asked and recognitions() hold nothing from the case
    // before.
    speech = std::make_shared<FakeSpeechRecognizer>();
    speech->locales = c.locales;
    speech->available = c.available;
    speech->systemLocale = "fr-FR";
    live = std::make_shared<LiveTranscriber>(speech);
    auto request = live->start({}, c.language);
    EXPECT_EQ(speech->asked, c.asked);
    EXPECT_EQ(static_cast<bool>(request), c.used.has_value());
    if (c.used) {
      ASSERT_TRUE(speech->lastRecognition());
      EXPECT_EQ(speech->lastRecognition()->locale, *c.used);
    } else {
      EXPECT_TRUE(speech->recognitions().empty());
    }
  }
}

TEST_F(LiveTranscriberTest, OnDeviceIsRequiredOnlyWhereTheRecognizerSupportsIt) {
  speech->onDevice = false;
  live->start({}, "en-US");
  EXPECT_FALSE(speech->lastRecognition()->options.requiresOnDevice);
}

TEST_F(LiveTranscriberTest, ANewStartIgnoresWhatThePreviousRecognitionStillHadOnItsWay) {
  live->start({}, "en-US");
  auto first = speech->lastRecognition();
  first->final("from the last dictation");  // queued for the main thread, not yet run
  live->start({}, "en-US");
  // Runs the queued final result of the first recognition. If it were taken for the second one,
  // the new dictation would be done before a word was said.
  loop.runUntilIdle();
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(live->text(), "");
  EXPECT_FALSE(live->done());
}

TEST_F(LiveTranscriberTest, AskAnswersWhetherRecognitionIsAllowedAfterAsking) {
  struct Case {
    Authorization status, answer;
    bool allowed;
  };
  // The answer counts only while the status is undetermined: an authorized status stays allowed
  // although the answer is denied, and a restricted one stays refused although it is authorized.
  // The request is made in all four cases, as the count below shows.
  for (const auto& c : {Case{Authorization::notDetermined, Authorization::authorized, true},
                        Case{Authorization::notDetermined, Authorization::denied, false},
                        Case{Authorization::authorized, Authorization::denied, true},
                        Case{Authorization::restricted, Authorization::authorized, false}}) {
    speech->status = c.status;
    speech->answer = c.answer;
    EXPECT_EQ(runTask(loop, LiveTranscriber::ask(speech)), c.allowed);
  }
  EXPECT_EQ(speech->authorizationRequests, 4);
}

TEST_F(LiveTranscriberTest, UpdatesStopWhenTheTranscriberIsGone) {
  live->start({}, "en-US");
  auto recognition = speech->lastRecognition();
  recognition->partial("late");
  // Drops the only owner the test holds while a partial result is still queued, so that report has
  // to cope with a transcriber that no longer exists.
  live.reset();
  EXPECT_TRUE(recognition->cancelled()) << "the transcriber's end ends its recognition";
  loop.runUntilIdle();
  EXPECT_TRUE(texts.empty());
}

}  // namespace
}  // namespace qv
