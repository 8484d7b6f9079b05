// On-device recognition with PocketSphinx, on speech made by flite.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "platform/fake/FakeAccount.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "recognizers/LiveTranscriber.h"
#include "recognizers/Transcriber.h"
#include "recognizers/VoiceError.h"
#include "support/SpokenAudio.h"
#include "support/Text.h"

namespace qv {
namespace {

// Recognizers make mistakes; a test asks only for the words that carry the sentence.
void expectWords(const std::string& heard, const std::vector<std::string>& keys) {
  const auto words = text::words(text::lowercased(heard));
  for (const auto& key : keys)
    EXPECT_NE(std::find(words.begin(), words.end(), key), words.end())
        << "'" << key << "' not in '" << heard << "'";
}

class PocketSphinxTest : public testing::Test {
 protected:
  // Runs `task` on the loop until it ends, taking the recognizer's results as they come in real time.
  // The virtual clock stands still, so no time limit of the task can run out meanwhile.
  std::shared_ptr<TaskOutcome<std::string>> run(Task<std::string> task) {
    auto out = std::make_shared<TaskOutcome<std::string>>();
    spawn(loop, detail::captureOutcome(std::move(task), out));
    EXPECT_TRUE(loop.runUntil([&] { return out->finished; }, 120)) << "the recognizer did not answer";
    return out;
  }

  std::string transcribe(const std::vector<float>& samples, std::vector<std::string> words = {}) {
    auto out = run(Transcriber::apple(samples, std::move(words), "en-US", speech, folder.path()));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the temporary file is gone";
    if (out->error) {
      try {
        std::rethrow_exception(out->error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      return "";
    }
    return out->value.value_or("");
  }

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  test::TempDir folder;
  std::shared_ptr<PocketSphinxRecognizer> speech = std::make_shared<PocketSphinxRecognizer>();
};

TEST_F(PocketSphinxTest, LiveRecognitionReportsGrowingPartialTextsThenIsDone) {
  const auto speech16k = test::speak("Please send the quarterly report to the whole team before Friday.");
  ASSERT_FALSE(speech16k.samples.empty());
  auto live = std::make_shared<LiveTranscriber>(speech);
  std::vector<std::string> texts;
  live->onText = [&](const std::string& text) { texts.push_back(text); };
  auto request = live->start({}, "en-US");
  ASSERT_TRUE(request);

  // The capture thread hands over blocks as the recorder does.
  std::thread capture([&] {
    std::span<const float> all(speech16k.samples);
    for (size_t at = 0; at < all.size(); at += 341)
      request->append(all.data() + at, std::min<size_t>(341, all.size() - at));
  });
  capture.join();
  request->endAudio();
  ASSERT_TRUE(loop.runUntil([&] { return live->done(); }, 120));

  ASSERT_GE(texts.size(), 3u) << "partial texts came before the final one";
  EXPECT_LT(text::wordCount(texts.front()), text::wordCount(texts.back()));
  EXPECT_EQ(live->text(), texts.back());
  expectWords(live->text(), {"please", "send", "quarterly", "report", "team", "friday"});
  live->cancel();
}

TEST_F(PocketSphinxTest, TranscribesFinishedRecordingsThroughATemporaryFile) {
  struct Case {
    std::string sentence;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"Please send the quarterly report to the whole team before Friday.",
       {"quarterly", "report", "friday"}},
      {"The meeting moves to Thursday afternoon at three o'clock.", {"meeting", "thursday", "afternoon"}},
      {"Remind me to buy milk and bread on the way home.", {"remind", "milk", "bread", "home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    const auto spoken = test::speak(c.sentence);
    ASSERT_FALSE(spoken.samples.empty());
    expectWords(transcribe(spoken.samples), c.keys);
  }
}

TEST_F(PocketSphinxTest, VocabularyWordsTheDictionaryKnowsBecomeRecognizable) {
  // "Zelenka" has a pronunciation in the dictionary but is missing from the language model.
  const auto spoken = test::speak("Please call Zelenka tomorrow morning.");
  ASSERT_FALSE(spoken.samples.empty());
  const auto without = text::words(text::lowercased(transcribe(spoken.samples)));
  EXPECT_EQ(std::find(without.begin(), without.end(), "zelenka"), without.end());
  expectWords(transcribe(spoken.samples, {"Zelenka", "Unpronounceablexyz"}),
              {"zelenka", "tomorrow", "morning"});
}

TEST_F(PocketSphinxTest, SilenceGivesAnEmptyTranscript) {
  EXPECT_EQ(transcribe(std::vector<float>(16000, 0.0f)), "");
}

TEST_F(PocketSphinxTest, AFileThatIsNotAWavRecordingIsAnError) {
  const auto path = folder.path() / "broken.wav";
  std::ofstream(path) << "not a recording";
  auto recognizer = speech->recognizer(std::string("en-US"));
  ASSERT_TRUE(recognizer);
  auto reported = std::make_shared<std::promise<SpeechRecognizer::Report>>();
  auto recognition = recognizer->recognizeFile(
      path, {}, [reported](const SpeechRecognizer::Report& report) { reported->set_value(report); });
  auto future = reported->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto report = future.get();
  EXPECT_FALSE(report.result);
  EXPECT_EQ(report.error, "the recording could not be read");
}

TEST_F(PocketSphinxTest, OffersUsEnglishOnlyAndOtherLanguagesFallBackToIt) {
  for (auto [locale, offered] : {std::pair{"en-US", true},
                                 {"en_US.UTF-8", true},
                                 {"en", true},
                                 {"EN-us", true},
                                 {"en-GB", false},
                                 {"de-DE", false},
                                 {"fr", false},
                                 {"", false}}) {
    EXPECT_EQ(PocketSphinxRecognizer::isUsEnglish(locale), offered) << locale;
    EXPECT_EQ(static_cast<bool>(speech->recognizer(std::string(locale))), offered) << locale;
  }
  auto fallback = Transcriber::recognizer(*speech, "de-DE");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->locale(), "en-US");
  EXPECT_TRUE(fallback->isAvailable());
  EXPECT_EQ(speech->authorizationStatus(), SpeechRecognizer::Authorization::authorized);
}

TEST_F(PocketSphinxTest, AMissingModelMakesTheRecognizerUnavailable) {
  PocketSphinxRecognizer::Model model;
  model.acoustic = folder.path() / "no-model";
  auto missing = std::make_shared<PocketSphinxRecognizer>(model);
  auto recognizer = missing->recognizer(std::string("en-US"));
  ASSERT_TRUE(recognizer);
  EXPECT_FALSE(recognizer->isAvailable());
  auto out = run(Transcriber::apple(std::vector<float>(1600, 0.1f), {}, "en-US", missing, folder.path()));
  try {
    std::rethrow_exception(out->error);
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.message(), "The on-device recognizer's speech recognition isn't available right now.");
  } catch (...) {
    ADD_FAILURE() << "not a VoiceError";
  }
}

}  // namespace
}  // namespace qv
