/*
 * Checks when OnDeviceModel keeps the recognizer's model loaded and when it lets it go. Three
 * things decide: what the settings choose, whether a recognition is running, and how long the
 * model has been unused on the virtual clock. A recognition loads the model if needed and holds it
 * until its handle is dropped; after that the model stays for the idle time if the settings choose
 * it, and goes at once if they don't. The tests read the outcome from the load and unload counts
 * of the fake recognizer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fake/FakeSpeechRecognizer.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/VirtualLoop.h"
#include "recognizers/OnDeviceModel.h"
#include "stores/Settings.h"

namespace qv {
namespace {

using Engine = Settings::Engine;

class OnDeviceModelTest : public testing::Test {
 protected:
  void make() { model = OnDeviceModel::create(speech, settings); }

  // A recognition of a finished recording through the model, running until the handle is dropped.
  std::shared_ptr<SpeechRecognizer::Recognition> recognize() {
    // The recognizer is dropped on return, and only the recognition is handed out. A test ends the
    // recognition by resetting that handle, so it has to keep it for as long as the model should
    // count as in use.
    auto recognizer = model->recognizer(std::string("en-US"));
    EXPECT_TRUE(recognizer);
    if (!recognizer) return nullptr;
    return recognizer->recognizeFile(folder / "recording.wav", {}, [](const SpeechRecognizer::Report&) {});
  }

  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  Settings settings{std::make_shared<MemoryDefaults>(), nullptr};
  std::shared_ptr<FakeSpeechRecognizer> speech = std::make_shared<FakeSpeechRecognizer>();
  std::shared_ptr<OnDeviceModel> model;
};

TEST_F(OnDeviceModelTest, LoadedOnlyWhileTheSettingsChooseTheOnDeviceRecognizer) {
  struct Case {
    Engine engine;
    bool liveWords, liveTyping, loaded;
  };
  const std::vector<Case> cases = {
      {Engine::deepgram, true, true, false},  // the stream brings the live words
      {Engine::openAI, false, false, false},  // the service transcribes, nothing live
      {Engine::openAI, true, false, true},    // live words come from the device
      {Engine::openAI, false, true, true},   {Engine::apple, false, false, true},
  };
  for (const auto& c : cases) {
    // The model of the case before lives until make() replaces it, so the settings changed here
    // may still reach it. With a fake of its own it can't disturb this case's result.
    speech = std::make_shared<FakeSpeechRecognizer>();
    settings.engine.set(c.engine);
    settings.liveWords.set(c.liveWords);
    settings.liveTyping.set(c.liveTyping);
    make();
    EXPECT_EQ(speech->loaded, c.loaded) << Settings::rawValue(c.engine) << " " << c.liveWords << c.liveTyping;
    EXPECT_EQ(model->kept(), c.loaded);
  }
}

TEST_F(OnDeviceModelTest, IsLoadedForTheVocabulary) {
  settings.engine.set(Engine::apple);
  settings.vocabulary.set("Zelenka, quorVane");
  make();
  EXPECT_EQ(speech->loadedWords, (std::vector<std::string>{"Zelenka", "quorVane"}));
}

TEST_F(OnDeviceModelTest, ChoosingTheStreamingEngineLetsItGoAtOnceAndChoosingItAgainLoadsIt) {
  settings.engine.set(Engine::apple);
  make();
  ASSERT_TRUE(speech->loaded);
  settings.engine.set(Engine::deepgram);
  // The loop hasn't been run since the setting changed, so the model must be let go within set()
  // itself.
  EXPECT_FALSE(speech->loaded);
  settings.liveWords.set(true);  // no change of the choice: nothing to do
  settings.engine.set(Engine::deepgram);
  // Still one load from make() and one unload from the switch: neither the live words nor setting
  // the same engine again may add to them.
  EXPECT_EQ(speech->unloads, 1);
  EXPECT_EQ(speech->loads, 1);
  settings.engine.set(Engine::apple);
  EXPECT_TRUE(speech->loaded);
  EXPECT_EQ(speech->loads, 2);
}

TEST_F(OnDeviceModelTest, UnusedForTheIdleTimeItIsLetGo) {
  settings.engine.set(Engine::apple);
  make();
  loop.advance(OnDeviceModel::idleSeconds - 1);
  EXPECT_TRUE(speech->loaded);
  loop.advance(2);
  EXPECT_FALSE(speech->loaded);
  EXPECT_FALSE(model->kept());
}

TEST_F(OnDeviceModelTest, ARunningRecognitionKeepsItAndTheIdleTimeCountsFromItsEnd) {
  settings.engine.set(Engine::apple);
  make();
  loop.advance(OnDeviceModel::idleSeconds - 10);
  auto running = recognize();
  loop.advance(OnDeviceModel::idleSeconds * 2);  // a long hands-free dictation
  EXPECT_TRUE(speech->loaded);
  running.reset();
  // Nearly three idle times have passed since the model was made, yet it is still loaded, because
  // the count starts anew when the recognition ends.
  loop.advance(OnDeviceModel::idleSeconds - 1);
  EXPECT_TRUE(speech->loaded);
  loop.advance(2);
  EXPECT_FALSE(speech->loaded);
}

TEST_F(OnDeviceModelTest, AfterBeingLetGoTheNextRecognitionLoadsItAgainAndItGoesAgainWhenUnused) {
  settings.engine.set(Engine::apple);
  make();
  loop.advance(OnDeviceModel::idleSeconds + 1);
  ASSERT_FALSE(speech->loaded);
  auto running = recognize();
  ASSERT_TRUE(running);
  EXPECT_TRUE(speech->loaded);
  EXPECT_TRUE(model->kept());
  ASSERT_TRUE(speech->lastRecognition());
  EXPECT_EQ(speech->lastRecognition()->file, folder / "recording.wav");
  running.reset();
  loop.advance(OnDeviceModel::idleSeconds + 1);
  EXPECT_FALSE(speech->loaded);
  // One unload for each idle spell: the first before the recognition, the second after it.
  EXPECT_EQ(speech->unloads, 2);
}

TEST_F(OnDeviceModelTest, ARecognitionTheSettingsDoNotChooseLetsItGoWhenItEnds) {
  // The streaming engine falls back to the device when the stream heard nothing.
  settings.engine.set(Engine::deepgram);
  make();
  auto fallback = recognize();
  EXPECT_TRUE(speech->loaded);
  fallback.reset();
  // Runs what is queued without moving the clock by the idle time: a model that the settings don't
  // choose isn't kept for later use.
  loop.runUntilIdle();
  EXPECT_FALSE(speech->loaded);
}

TEST_F(OnDeviceModelTest, LeavingTheOnDeviceEngineDuringARecognitionLetsItGoWhenItEnds) {
  settings.engine.set(Engine::apple);
  make();
  auto running = recognize();
  settings.engine.set(Engine::deepgram);
  EXPECT_TRUE(speech->loaded);
  running.reset();
  loop.runUntilIdle();
  EXPECT_FALSE(speech->loaded);
}

}  // namespace
}  // namespace qv
