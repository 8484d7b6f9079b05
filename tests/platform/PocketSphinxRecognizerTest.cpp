// On-device recognition with PocketSphinx, on speech made by flite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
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
  // Both the text and its words are lowercased before the comparison, so keys must be given in
  // lower case. A key has to equal a whole word: "report" is not found in a text that only has
  // "reports".
  const auto words = text::words(text::lowercased(heard));
  for (const auto& key : keys)
    EXPECT_NE(std::find(words.begin(), words.end(), key), words.end())
        << "'" << key << "' not in '" << heard << "'";
}


// The fixture drives one recognizer in two ways: `transcribe` goes through a task and the loop,
// while other tests use `speech` directly. Googletest builds a new fixture for each test, so the
// decoder counts start at zero every time.
class PocketSphinxTest : public testing::Test {
 protected:
  // Runs `task` on the loop until it ends, taking the recognizer's results as they come in real time.
  // The virtual clock stands still, so no time limit of the task can run out meanwhile.
  std::shared_ptr<TaskOutcome<std::string>> run(Task<std::string> task) {
    // The task and the caller share the outcome, so the task still has a place to write if the
    // wait below gives up and this function returns.
    auto out = std::make_shared<TaskOutcome<std::string>>();
    spawn(loop, detail::captureOutcome(std::move(task), out));
    // An ASSERT cannot be used in a function that returns a value, so after a timeout the caller
    // gets an outcome with `finished` still false.
    EXPECT_TRUE(loop.runUntil([&] { return out->finished; }, 120)) << "the recognizer did not answer";
    return out;
  }

  std::string transcribe(const std::vector<float>& samples, std::vector<std::string> words = {}) {
    // The folder must be empty before the call, because the check after it looks at the whole
    // folder and not at one file.
    auto out = run(Transcriber::apple(samples, std::move(words), "en-US", speech, folder.path()));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the temporary file is gone";
    // An error becomes a test failure with its message and an empty text, so callers need not look
    // at the outcome themselves.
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
  // Declared after `loop`, so it is set up once the loop exists and is undone before the loop is
  // destroyed.
  ScopedMainLoop scope{loop};
  test::TempDir folder;
  // As the last member, this reference to the recognizer is dropped first, while the folder and
  // the loop still exist.
  std::shared_ptr<PocketSphinxRecognizer> speech = std::make_shared<PocketSphinxRecognizer>();
};

TEST_F(PocketSphinxTest, LiveRecognitionReportsGrowingPartialTextsThenIsDone) {
  const auto speech16k = test::speak("Please send the quarterly report to the whole team before Friday.");
  ASSERT_FALSE(speech16k.samples.empty());
  auto live = std::make_shared<LiveTranscriber>(speech);
  std::vector<std::string> texts;
  // The callback holds a reference to `texts`, which is destroyed before `live`, so it must not
  // run once the test body is being left.
  live->onText = [&](const std::string& text) { texts.push_back(text); };
  auto request = live->start({}, "en-US");
  ASSERT_TRUE(request);

  // The capture thread hands over blocks as the recorder does.
  std::thread capture([&] {
    std::span<const float> all(speech16k.samples);
    // The last block is shorter when the length is no multiple of 341: 1000 samples go out as 341,
    // 341 and 318.
    for (size_t at = 0; at < all.size(); at += 341)
      request->append(all.data() + at, std::min<size_t>(341, all.size() - at));
  });
  // Joining first puts every block ahead of `endAudio`. The loop does not run meanwhile, so
  // `append` must not depend on the main thread to make progress.
  capture.join();
  request->endAudio();
  ASSERT_TRUE(loop.runUntil([&] { return live->done(); }, 120));

  ASSERT_GE(texts.size(), 3u) << "partial texts came before the final one";
  // Comparing the first text with the last proves growth over the whole recognition. It does not
  // demand that each step adds a word, since a recognizer may revise its guess.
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
    // All the sentences go through the fixture's one recognizer, so the later ones also check that
    // nothing of an earlier recording is left behind.
    const auto spoken = test::speak(c.sentence);
    ASSERT_FALSE(spoken.samples.empty());
    expectWords(transcribe(spoken.samples), c.keys);
  }
}

TEST_F(PocketSphinxTest, VocabularyWordsTheDictionaryKnowsBecomeRecognizable) {
  // "Zelenka" has a pronunciation in the dictionary but is missing from the language model.
  const auto spoken = test::speak("Please call Zelenka tomorrow morning.");
  ASSERT_FALSE(spoken.samples.empty());
  // Reports whether the same audio yields the word under a given vocabulary. Only the vocabulary
  // differs between the calls below, so a changed answer can only come from it.
  auto heardZelenka = [&](std::vector<std::string> words) {
    const auto heard = text::words(text::lowercased(transcribe(spoken.samples, std::move(words))));
    return std::find(heard.begin(), heard.end(), "zelenka") != heard.end();
  };
  // The baseline: if the word were heard without any vocabulary, the checks that follow would
  // prove nothing.
  EXPECT_FALSE(heardZelenka({}));
  // The made-up word stands beside the real one to show that an entry without a pronunciation does
  // not keep the others from being added.
  expectWords(transcribe(spoken.samples, {"Zelenka", "Unpronounceablexyz"}),
              {"zelenka", "tomorrow", "morning"});
  // The warm decoder must not keep a word the user has taken out of the vocabulary.
  EXPECT_FALSE(heardZelenka({"Unpronounceablexyz"}));
  // Adding the word again after its removal must work too, and the lower-case spelling does as
  // well as the capitalized one.
  EXPECT_TRUE(heardZelenka({"zelenka"}));
}

TEST_F(PocketSphinxTest, OneDecoderIsLoadedAheadAndKeptWarmBetweenRecognitions) {
  EXPECT_EQ(speech->decodersLoaded(), 0) << "nothing is loaded until asked";
  speech->load({});
  // The count is polled because `load` may return before the decoder is there.
  ASSERT_TRUE(test::eventually([&] { return speech->decodersLoaded() == 1; }, 60)) << "loaded before it is needed";
  const auto spoken = test::speak("Remind me to buy milk and bread on the way home.");
  ASSERT_FALSE(spoken.samples.empty());
  expectWords(transcribe(spoken.samples), {"remind", "milk", "bread"});
  // A live recognition runs between two file transcriptions, so the decoder has to pass from one
  // kind to the other and back.
  auto live = std::make_shared<LiveTranscriber>(speech);
  auto request = live->start({}, "en-US");
  ASSERT_TRUE(request);
  request->append(spoken.samples.data(), spoken.samples.size());
  request->endAudio();
  ASSERT_TRUE(loop.runUntil([&] { return live->done(); }, 60));
  expectWords(live->text(), {"remind", "milk", "bread"});
  live->cancel();
  expectWords(transcribe(spoken.samples), {"remind", "milk", "bread"});
  // Three recognitions ran one after another. A count of 2 would mean that one of them loaded a
  // decoder instead of taking the warm one.
  EXPECT_EQ(speech->decodersLoaded(), 1);
}

TEST_F(PocketSphinxTest, UnloadingLetsGoOfTheDecoderAndTheNextRecognitionLoadsOneAgain) {
  const auto spoken = test::speak("Remind me to buy milk and bread on the way home.");
  ASSERT_FALSE(spoken.samples.empty());
  expectWords(transcribe(spoken.samples), {"remind", "milk", "bread"});
  EXPECT_EQ(speech->decodersHeld(), 1) << "kept warm after the recognition";
  speech->unload();
  EXPECT_TRUE(test::eventually([&] { return speech->decodersHeld() == 0; }, 60)) << "freed after the unload";
  expectWords(transcribe(spoken.samples), {"remind", "milk", "bread"});
  // `decodersLoaded` counts loads over the recognizer's life and does not fall on an unload,
  // unlike `decodersHeld`: one load for the first transcription and one after the unload make 2.
  EXPECT_EQ(speech->decodersLoaded(), 2);
  // The language model goes with the last decoder, so it is loaded a second time as well.
  EXPECT_EQ(speech->languageModelsLoaded(), 2);
}

TEST_F(PocketSphinxTest, ADecoderLoadingWhenTheUnloadComesServesItsRecognitionAndThenGoes) {
  const auto spoken = test::speak("Remind me to buy milk and bread on the way home.");
  ASSERT_FALSE(spoken.samples.empty());
  speech->load({});
  speech->unload();  // before the warm decoder has loaded
  expectWords(transcribe(spoken.samples), {"remind", "milk", "bread"});
  // Whether the decoder is kept or dropped after that recognition depends on timing, so both 0 and
  // 1 are accepted; a second one held would be wrong.
  EXPECT_TRUE(test::eventually([&] { return speech->decodersHeld() <= 1; }, 60));
  expectWords(transcribe(spoken.samples), {"remind", "milk", "bread"});
}

TEST_F(PocketSphinxTest, ALiveRecognitionCancelledMidwayLeavesTheDecoderReadyForTheNext) {
  const auto first = test::speak("The weather looks good for a walk this weekend.");
  const auto second = test::speak("Please remember to lock the door when you leave.");
  ASSERT_FALSE(first.samples.empty());
  ASSERT_FALSE(second.samples.empty());
  auto live = std::make_shared<LiveTranscriber>(speech);
  std::vector<std::string> texts;
  live->onText = [&](const std::string& text) { texts.push_back(text); };
  auto request = live->start({}, "en-US");
  ASSERT_TRUE(request);
  // Only half of the audio is given and `endAudio` is not called, so this recognition stays open
  // until it is cancelled.
  request->append(first.samples.data(), first.samples.size() / 2);
  // Waiting for a partial text makes sure the decoder has already taken in words of the first
  // sentence, which it must then forget.
  ASSERT_TRUE(loop.runUntil([&] { return !texts.empty(); }, 60)) << "the first one was under way";

  request = live->start({}, "en-US");  // cancels the first
  ASSERT_TRUE(request);
  request->append(second.samples.data(), second.samples.size());
  request->endAudio();
  ASSERT_TRUE(loop.runUntil([&] { return live->done(); }, 60));
  expectWords(live->text(), {"remember", "lock", "door"});
  const auto words = text::words(live->text());
  // The word occurs only in the first sentence, so finding it here would mean that the decoder
  // carried text over.
  EXPECT_EQ(std::find(words.begin(), words.end(), "weather"), words.end()) << live->text();
  live->cancel();
}

// Recognizes the sentences at once, each with a live recognition of its own, and checks each one's
// words.
void recognizeAtOnce(PocketSphinxRecognizer& speech,
                     const std::vector<std::pair<std::string, std::vector<std::string>>>& sentences) {
  // This goes to the recognizer without a `LiveTranscriber` and never runs the loop. The waits
  // below block the calling thread, so the reports have to arrive on another one.
  auto recognizer = speech.recognizer(std::string("en-US"));
  ASSERT_TRUE(recognizer);
  // Sized once and never resized, because the callbacks refer to its elements by index. It is
  // declared before the recognitions, so it outlives them even when an ASSERT returns early.
  std::vector<std::promise<std::string>> finals(sentences.size());
  std::vector<std::shared_ptr<SpeechRecognizer::LiveRequest>> requests;
  std::vector<std::shared_ptr<SpeechRecognizer::Recognition>> recognitions;
  // Every recognition is started before any audio is given, so none can finish and hand its
  // decoder to the next before all have been asked for.
  for (size_t i = 0; i < sentences.size(); ++i) {
    requests.push_back(recognizer->liveRequest({}));
    recognitions.push_back(
        recognizer->recognize(requests.back(), [&finals, i](const SpeechRecognizer::Report& r) {
          // A promise takes one value and throws on a second, so this relies on a single ending
          // per recognition. Partial results pass by without touching it. An error is passed on as
          // text, which then shows in the failed word check.
          if (r.error) finals[i].set_value("error: " + *r.error);
          if (r.result && r.result->isFinal) finals[i].set_value(r.result->text);
        }));
  }
  for (size_t i = 0; i < sentences.size(); ++i) {
    const auto spoken = test::speak(sentences[i].first);
    ASSERT_FALSE(spoken.samples.empty());
    requests[i]->append(spoken.samples.data(), spoken.samples.size());
    requests[i]->endAudio();
  }
  for (size_t i = 0; i < sentences.size(); ++i) {
    auto future = finals[i].get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    expectWords(future.get(), sentences[i].second);
  }
}

TEST_F(PocketSphinxTest, ConcurrentRecognitionsEachHaveADecoderOfTheirOwn) {
  recognizeAtOnce(
      *speech, {
                   {"The train was delayed because of the snow.", {"train", "delayed", "snow"}},
                   {"Let me know if you have any questions about the contract.", {"questions", "contract"}},
               });
  EXPECT_EQ(speech->decodersLoaded(), 2);
  EXPECT_EQ(speech->languageModelsLoaded(), 1) << "the two decoders share one language model";
}

TEST_F(PocketSphinxTest, AFixedSetOfDecodersIsLoadedAheadAndARecognitionPastItWaitsForOne) {
  // A recognizer of its own is needed here, since the fixture's one loads a single decoder ahead.
  auto fixed = std::make_shared<PocketSphinxRecognizer>(PocketSphinxRecognizer::Model{},
                                                        PocketSphinxRecognizer::Search{},
                                                        PocketSphinxRecognizer::Decoders{2, 2});
  fixed->load({});
  ASSERT_TRUE(test::eventually([&] { return fixed->decodersLoaded() == 2; }, 60)) << "both loaded ahead";
  recognizeAtOnce(
      *fixed, {
                  {"The train was delayed because of the snow.", {"train", "delayed", "snow"}},
                  {"Let me know if you have any questions about the contract.", {"questions", "contract"}},
                  {"Remind me to buy milk and bread on the way home.", {"milk", "bread"}},
              });
  EXPECT_EQ(fixed->decodersLoaded(), 2) << "the third recognition waited for a decoder";
  EXPECT_EQ(fixed->decodersHeld(), 2) << "both are kept warm";
  // The counts are read without polling, so a decoder must already be given back by the time its
  // final result is reported.
  EXPECT_EQ(fixed->decodersBusy(), 0);
}

TEST_F(PocketSphinxTest, CancellingATranscriptionStopsItAtOnceAndDeletesItsFile) {
  const auto spoken = test::speak(
      "Please send the quarterly report to the whole team before Friday, and remind everyone that the "
      "meeting moves to Thursday afternoon at three o'clock, because the hotel is on the left side of "
      "the main street and the train was delayed because of the snow.");
  ASSERT_FALSE(spoken.samples.empty());
  std::vector<float> long_;
  // Four copies make the recording long enough that its recognition is still going on when the
  // cancel comes.
  for (int i = 0; i < 4; ++i) long_.insert(long_.end(), spoken.samples.begin(), spoken.samples.end());
  auto out = std::make_shared<TaskOutcome<std::string>>();
  TaskHandle task =
      spawn(loop, detail::captureOutcome(Transcriber::apple(long_, {}, "en-US", speech, folder.path()), out));
  // The file in the folder shows that the task has got as far as handing over a recording; a
  // cancel before that would leave nothing to delete.
  ASSERT_TRUE(loop.runUntil([&] { return !std::filesystem::is_empty(folder.path()); }, 10));
  task.cancel();
  // Only work that is already due is run here, so the task has to end by the cancel itself and not
  // by a later report from the recognizer.
  loop.runUntilIdle();
  ASSERT_TRUE(out->finished) << "no waiting for the recognizer";
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  EXPECT_THROW(std::rethrow_exception(out->error), Transcriber::Cancelled);

  // The cancelled recognition gives its decoder back for the next one.
  expectWords(transcribe(test::speak("Our team won the game last night.").samples),
              {"team", "game", "night"});
  // The transcription after the cancel found the same decoder again; had the cancelled one kept
  // it, a second would have been loaded.
  EXPECT_EQ(speech->decodersLoaded(), 1);
}

// A source faster than speech keeps only a bounded lead over the decoder; a cancel frees it at once.
TEST_F(PocketSphinxTest, AudioAheadOfTheDecoderIsBoundedAndACancelLetsItsSourceGo) {
  const auto spoken = test::speak("Let me know if you have any questions about the contract.");
  ASSERT_FALSE(spoken.samples.empty());
  std::vector<float> long_;
  for (int i = 0; i < 5; ++i) long_.insert(long_.end(), spoken.samples.begin(), spoken.samples.end());
  auto recognizer = speech->recognizer(std::string("en-US"));
  ASSERT_TRUE(recognizer);
  // With `none` the call below only asks for the present state, while `long_wait` lets it block
  // until the decoder has caught up.
  const auto none = std::chrono::milliseconds(0), long_wait = std::chrono::milliseconds(120000);

  auto request = recognizer->liveRequest({});
  std::promise<std::string> final;
  auto recognition = recognizer->recognize(request, [&final](const SpeechRecognizer::Report& r) {
    if (r.error) final.set_value("error: " + *r.error);
    if (r.result && r.result->isFinal) final.set_value(r.result->text);
  });
  request->append(long_.data(), long_.size());
  EXPECT_FALSE(request->waitForRoom(1.0, none)) << "all of it is still ahead of the decoder";
  EXPECT_TRUE(request->waitForRoom(1.0, long_wait)) << "the decoder works through it";
  request->endAudio();
  auto words = final.get_future();
  ASSERT_EQ(words.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  expectWords(words.get(), {"questions", "contract"});

  auto second = recognizer->liveRequest({});
  auto cancelled = recognizer->recognize(second, [](const SpeechRecognizer::Report&) {});
  second->append(long_.data(), long_.size());
  EXPECT_FALSE(second->waitForRoom(1.0, none));
  cancelled->cancel();
  // The zero wait means that room must be there as soon as `cancel` has returned, though most of
  // the audio was never decoded.
  EXPECT_TRUE(second->waitForRoom(1.0, none)) << "nothing more is decoded once cancelled";
}

TEST_F(PocketSphinxTest, SilenceGivesAnEmptyTranscript) {
  // An error would also give an empty text, but `transcribe` records it as a failure, so this
  // passes only for a real empty result.
  EXPECT_EQ(transcribe(std::vector<float>(16000, 0.0f)), "");
}

TEST_F(PocketSphinxTest, AFileThatIsNotAWavRecordingIsAnError) {
  const auto path = folder.path() / "broken.wav";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the recognizer opens the file.
  std::ofstream(path) << "not a recording";
  auto recognizer = speech->recognizer(std::string("en-US"));
  ASSERT_TRUE(recognizer);
  // The callback shares ownership of the promise, so a report that comes after the test has given
  // up still has somewhere to go.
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
  // The first entry names `std::pair` so that the type of the list can be deduced; the others are
  // converted to it. Letter case, the separator and an encoding suffix make no difference, but
  // another region or an empty name is refused.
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
  // The recognizer itself gives nothing for "de-DE", as checked above; the fallback to "en-US" is
  // made by `Transcriber`.
  auto fallback = Transcriber::recognizer(*speech, "de-DE");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->locale(), "en-US");
  EXPECT_TRUE(fallback->isAvailable());
  EXPECT_EQ(speech->authorizationStatus(), SpeechRecognizer::Authorization::authorized);
}

TEST_F(PocketSphinxTest, AMissingModelMakesTheRecognizerUnavailable) {
  PocketSphinxRecognizer::Model model;
  // Nothing creates this path. The other parts of the model keep their defaults, so the acoustic
  // model alone is missing.
  model.acoustic = folder.path() / "no-model";
  auto missing = std::make_shared<PocketSphinxRecognizer>(model);
  auto recognizer = missing->recognizer(std::string("en-US"));
  // A missing model does not make the lookup fail: the language is still offered, and only
  // `isAvailable` tells the difference.
  ASSERT_TRUE(recognizer);
  EXPECT_FALSE(recognizer->isAvailable());
  // `run` is used instead of `transcribe`, which would count the expected error as a test failure.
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
