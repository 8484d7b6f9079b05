/*
 * Checks Transcriber::apple, which turns a finished recording into text by writing it to a
 * temporary WAV file and having a fake recognizer read it. Each test starts the task, runs the
 * loop until the task waits for the recognizer, plays the recognizer's answer and then looks at
 * the outcome. Permission and recognizer are settled before the file is written, so an early
 * failure leaves nothing behind. Once the file exists it must be gone however the task ends,
 * whether by a result, an error, the time limit or a cancel, which the tests see from the empty
 * folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "TempDir.h"
#include "audio/Audio.h"
#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeSpeechRecognizer.h"
#include "platform/fake/VirtualLoop.h"
#include "recognizers/Transcriber.h"
#include "recognizers/VoiceError.h"

namespace qv {
namespace {

using Authorization = SpeechRecognizer::Authorization;

std::vector<float> tone() {
  std::vector<float> samples(8000);
  // Half a second at 16000 samples per second. The peak of 0.4 stays well below 1, so nothing is
  // clipped in the WAV file.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.4f * std::sin(0.07f * static_cast<float>(i));
  return samples;
}

class TranscriberTest : public testing::Test {
 protected:
  // Starts transcribing and runs until the recognizer has been asked (or the task ended).
  std::shared_ptr<TaskOutcome<std::string>> begin(std::string language = "en-US",
                                                  std::vector<std::string> words = {"Anna"}) {
    auto out = std::make_shared<TaskOutcome<std::string>>();
    // The handle is kept in the fixture so that a test can cancel the task later; the outcome is
    // shared, so it can be read before and after the end.
    task = spawn(loop, detail::captureOutcome(Transcriber::apple(samples, std::move(words),
                                                                 std::move(language), speech, folder.path()),
                                              out));
    loop.runUntilIdle();
    return out;
  }

  std::string failureOf(const TaskOutcome<std::string>& out) {
    if (!out.error) return "(no failure)";
    try {
      std::rethrow_exception(out.error);
    } catch (const VoiceError& e) {
      return e.message();
    } catch (const Transcriber::Cancelled&) {
      return "(cancelled)";
    } catch (...) {
      return "(not a VoiceError)";
    }
  }

  bool folderEmpty() const { return std::filesystem::is_empty(folder.path()); }

  TaskHandle task;
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  test::TempDir folder;
  std::vector<float> samples = tone();
  std::shared_ptr<FakeSpeechRecognizer> speech = std::make_shared<FakeSpeechRecognizer>();
};

TEST_F(TranscriberTest, RecognizesATemporaryWavFileThatIsGoneAfterwards) {
  auto out = begin("en-US", {"Anna", "quorVane"});
  auto recognition = speech->lastRecognition();
  ASSERT_TRUE(recognition);
  EXPECT_EQ(recognition->file.parent_path(), folder.path());
  // The name carries a random version 4 UUID, recognizable by the 4 and by the 8, 9, A or B, so
  // two recordings in one folder don't meet.
  EXPECT_TRUE(
      std::regex_match(recognition->file.filename().string(),
                       std::regex("quorvane-voice-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                  "[0-9A-F]{12}\\.wav")))
      << recognition->file;
  const auto wav = Audio::wav(samples, 16000);
  ASSERT_TRUE(recognition->fileContents);
  EXPECT_EQ(*recognition->fileContents, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(std::filesystem::status(recognition->file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the user's voice is theirs alone";
  EXPECT_FALSE(recognition->options.partialResults);
  EXPECT_TRUE(recognition->options.addsPunctuation);
  EXPECT_TRUE(recognition->options.requiresOnDevice);
  EXPECT_EQ(recognition->options.contextualStrings, (std::vector<std::string>{"Anna", "quorVane"}));

  recognition->partial("hello");
  loop.runUntilIdle();
  EXPECT_FALSE(out->finished) << "partial results do not end the wait";
  // The first closing report wins. Both are given before the loop runs, so the error is already
  // there when the result is taken, and it must not replace it.
  recognition->final("Hello there.");
  recognition->error("reported after the final result");
  loop.runUntilIdle();
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(failureOf(*out), "(no failure)");
  EXPECT_EQ(out->value, "Hello there.");
  EXPECT_TRUE(folderEmpty());
}

TEST_F(TranscriberTest, ARecognizerErrorFailsWithItsDescriptionAndTheFileIsGone) {
  auto out = begin();
  auto recognition = speech->lastRecognition();
  // The same race the other way round: the error came first, so the late result is ignored.
  recognition->error("No speech detected");
  recognition->final("too late");
  loop.runUntilIdle();
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(failureOf(*out), "Couldn't make out the words (No speech detected).");
  EXPECT_TRUE(folderEmpty());
}

TEST_F(TranscriberTest, ARecognizerThatNeverAnswersIsGivenUpOnAfterAGenerousWait) {
  auto out = begin();
  auto recognition = speech->lastRecognition();
  // begin() doesn't move the clock to the limit, so this stops one second short of it, and the
  // advance by 2 below goes one second past it. The limit depends on the number of samples but is
  // at least 120 s here.
  loop.advance(Transcriber::waitLimit(samples.size()) - 1);
  EXPECT_FALSE(out->finished);
  EXPECT_GE(Transcriber::waitLimit(samples.size()), 120);
  loop.advance(2);
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(failureOf(*out), "Couldn't make out the words (the recognizer did not answer in time).");
  EXPECT_TRUE(recognition->cancelled());
  EXPECT_TRUE(folderEmpty());
}

TEST_F(TranscriberTest, CancellingTheTaskStopsTheRecognitionAndDeletesTheFileAtOnce) {
  auto out = begin();
  auto recognition = speech->lastRecognition();
  ASSERT_TRUE(recognition);
  ASSERT_FALSE(folderEmpty());
  // Cancelling reaches the recognition within this call, before the loop runs again. The rest of
  // the task's end, with the file and the time limit, is checked after the loop has run.
  task.cancel();
  EXPECT_TRUE(recognition->cancelled()) << "stopped while the task is being cancelled";
  loop.runUntilIdle();
  ASSERT_TRUE(out->finished) << "no waiting for the recognizer or the time limit";
  EXPECT_EQ(failureOf(*out), "(cancelled)");
  EXPECT_TRUE(folderEmpty());
  EXPECT_EQ(loop.nextTimerIn(), std::nullopt) << "the time limit is gone too";
  recognition->final("too late");
  loop.runUntilIdle();
  EXPECT_EQ(failureOf(*out), "(cancelled)");
}

TEST_F(TranscriberTest, ATaskCancelledBeforeRecognitionBeginsWritesNothing) {
  // Cancelled while permission is still being asked for.
  speech->status = Authorization::notDetermined;
  auto out = std::make_shared<TaskOutcome<std::string>>();
  task = spawn(loop,
               detail::captureOutcome(Transcriber::apple(samples, {}, "en-US", speech, folder.path()), out));
  // The loop hasn't run since the task was spawned, so the question for permission is still open.
  // The task must notice the cancel before it goes on to write the file.
  task.cancel();
  loop.runUntilIdle();
  ASSERT_TRUE(out->finished);
  EXPECT_EQ(failureOf(*out), "(cancelled)");
  EXPECT_TRUE(speech->recognitions().empty());
  EXPECT_TRUE(folderEmpty());
}

TEST_F(TranscriberTest, FailsBeforeWritingAnythingWithoutPermissionOrRecognizer) {
  struct Case {
    Authorization status, answer;
    std::set<std::string> locales;
    bool available;
    std::string message;
  };
  const std::string notAllowed =
      "Turn on Quorvane Voice in the desktop's settings → Privacy & Security → Speech Recognition.";
  const std::string unavailable = "The on-device recognizer's speech recognition isn't available right now.";
  // The answer matters only where the status is undetermined: denied and restricted fail although
  // the answer would be yes. The last two cases have permission but no usable recognizer, the
  // fourth for lack of a fitting locale, the fifth because the recognizer isn't available.
  const std::vector<Case> cases = {
      {Authorization::denied, Authorization::authorized, {"en-US"}, true, notAllowed},
      {Authorization::restricted, Authorization::authorized, {"en-US"}, true, notAllowed},
      {Authorization::notDetermined, Authorization::denied, {"en-US"}, true, notAllowed},
      {Authorization::authorized, Authorization::authorized, {"de-DE"}, true, unavailable},
      {Authorization::authorized, Authorization::authorized, {"en-US"}, false, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    speech = std::make_shared<FakeSpeechRecognizer>();
    speech->status = c.status;
    speech->answer = c.answer;
    speech->locales = c.locales;
    speech->available = c.available;
    auto out = begin("fr-FR");
    ASSERT_TRUE(out->finished);
    EXPECT_EQ(failureOf(*out), c.message);
    // Permission is requested once in every case, even where the status is already decided, unlike
    // the live transcriber's start, which doesn't ask.
    EXPECT_EQ(speech->authorizationRequests, 1);
    EXPECT_TRUE(speech->recognitions().empty());
    EXPECT_TRUE(folderEmpty());
  }
}

TEST_F(TranscriberTest, AsksForPermissionWhenUndecidedAndGoesOnWhenGranted) {
  speech->status = Authorization::notDetermined;
  speech->answer = Authorization::authorized;
  auto out = begin("");
  ASSERT_TRUE(speech->lastRecognition());
  // An empty language asks for the system's own locale, passed as nullopt and not as an empty
  // name.
  EXPECT_EQ(speech->asked, (std::vector<std::optional<std::string>>{std::nullopt}));
  speech->lastRecognition()->final("yes");
  loop.runUntilIdle();
  EXPECT_EQ(out->value, "yes");
}

TEST_F(TranscriberTest, AFileThatCannotBeWrittenPassesItsErrorOn) {
  const auto missing = folder.path() / "not-there";
  auto out = std::make_shared<TaskOutcome<std::string>>();
  // The folder doesn't exist and isn't created, so opening the file fails. The error has to arrive
  // as the system_error it was, not wrapped in a VoiceError, and no recognition may have begun.
  spawn(loop, detail::captureOutcome(Transcriber::apple(samples, {}, "en-US", speech, missing), out));
  loop.runUntilIdle();
  ASSERT_TRUE(out->finished);
  try {
    std::rethrow_exception(out->error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  } catch (...) {
    ADD_FAILURE() << "the write error must come through unchanged";
  }
  EXPECT_TRUE(speech->recognitions().empty());
}

}  // namespace
}  // namespace qv
