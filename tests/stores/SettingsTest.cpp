/*
 * Checks how Settings loads values from a key-value store, falls back when a stored value is
 * unusable, writes assignments back, and works out engine readiness and the login switch. The
 * fixture hands in-memory defaults and a fake login-items object to the Settings it makes, so a
 * test can seed the store first or inspect it afterwards. A parameterized suite puts one raw JSON
 * value under one key and reads the setting back as text. The last tests cover splitting the
 * vocabulary text, matching the test copy's identifier, and a claim that one of two racing threads
 * must win.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/fake/FakeStores.h"
#include "stores/Settings.h"

namespace qv {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryDefaults> defaults = std::make_shared<MemoryDefaults>();
  std::shared_ptr<FakeLoginItems> login = std::make_shared<FakeLoginItems>();
  // Each call shares the same two fakes, so a second make() behaves like a restart and loads what
  // the first instance wrote. Anything to be loaded must be in the fakes before the call.
  std::unique_ptr<Settings> make() { return std::make_unique<Settings>(defaults, login); }
};

TEST_F(SettingsTest, AFreshInstallGivesTheDefaults) {
  auto s = make();
  EXPECT_EQ(s->trigger.get(), TriggerKey::rightOption);
  EXPECT_EQ(s->engine.get(), Settings::Engine::deepgram);
  EXPECT_EQ(s->transcribeModel.get(), "gpt-4o-mini-transcribe");
  EXPECT_EQ(s->deepgramModel.get(), "nova-3");
  EXPECT_EQ(s->cleanupModel.get(), "gpt-5.4-mini");
  EXPECT_FALSE(s->cleanup.get());
  EXPECT_EQ(s->vocabulary.get(), "");
  EXPECT_EQ(s->language.get(), "");
  for (auto* b : {&s->sounds, &s->liveWords, &s->liveTyping, &s->livePolish, &s->tapToToggle, &s->corrections,
                  &s->dropWing})
    EXPECT_TRUE(b->get());
  EXPECT_FALSE(s->wingByCursor.get());
  EXPECT_FALSE(s->launchAtLogin.get());
  EXPECT_TRUE(defaults->writes.empty()) << "loading writes nothing";
}

// The key decides what is seeded and the probe what is read. Both must refer to the same setting,
// or the row only checks an untouched default.
struct StoredCase {
  const char* key;
  Json stored;
  // What the loaded store shows, read through a probe of the settings.
  std::function<std::string(const Settings&)> probe;
  std::string expected;
};

// Turning booleans into text lets them share the one string field for expected results with the
// enum and model settings.
std::string b(bool v) { return v ? "true" : "false"; }

class SettingsReaders : public ::testing::TestWithParam<StoredCase> {};

TEST_P(SettingsReaders, ReadStoredValuesWithTheirRule) {
  const auto& c = GetParam();
  auto defaults = std::make_shared<MemoryDefaults>();
  // The value goes in before the Settings object exists, since loading is what is under test.
  defaults->values[c.key] = c.stored;
  Settings s(defaults, std::make_shared<FakeLoginItems>());
  EXPECT_EQ(c.probe(s), c.expected) << c.key << " = " << c.stored.dump();
}

auto trigger = [](const Settings& s) { return std::string(rawValue(s.trigger.get())); };
auto engine = [](const Settings& s) { return std::string(Settings::rawValue(s.engine.get())); };
auto sounds = [](const Settings& s) { return b(s.sounds.get()); };
auto cleanup = [](const Settings& s) { return b(s.cleanup.get()); };
auto wing = [](const Settings& s) { return b(s.wingByCursor.get()); };
auto model = [](const Settings& s) { return s.deepgramModel.get(); };

// Unknown names and wrong types fall back to the default: "leftOption" and 54 both give
// rightOption, and the match is case-sensitive, so "Apple" gives deepgram. sounds and cleanup
// accept only JSON booleans, so 0 leaves sounds true and 1 leaves cleanup false. wingByCursor is
// looser: 1 and "YES" count as true, while "nope" and an array give false.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReaders,
    ::testing::Values(
        StoredCase{"trigger", "fn", trigger, "fn"},
        StoredCase{"trigger", "rightCommand", trigger, "rightCommand"},
        StoredCase{"trigger", "leftOption", trigger, "rightOption"},
        StoredCase{"trigger", 54, trigger, "rightOption"}, StoredCase{"engine", "Apple", engine, "deepgram"},
        StoredCase{"engine", "apple", engine, "apple"}, StoredCase{"engine", "openAI", engine, "openAI"},
        StoredCase{"sounds", "no", sounds, "true"}, StoredCase{"sounds", 0, sounds, "true"},
        StoredCase{"sounds", false, sounds, "false"}, StoredCase{"cleanup", true, cleanup, "true"},
        StoredCase{"cleanup", "true", cleanup, "false"}, StoredCase{"cleanup", 1, cleanup, "false"},
        StoredCase{"wingByCursor", 1, wing, "true"}, StoredCase{"wingByCursor", 0, wing, "false"},
        StoredCase{"wingByCursor", true, wing, "true"}, StoredCase{"wingByCursor", "YES", wing, "true"},
        StoredCase{"wingByCursor", "nope", wing, "false"},
        StoredCase{"wingByCursor", Json::array({1}), wing, "false"},
        StoredCase{"deepgramModel", "nova-2", model, "nova-2"},
        StoredCase{"deepgramModel", 3, model, "nova-3"},
        StoredCase{"deepgramModel", nullptr, model, "nova-3"}));

TEST_F(SettingsTest, EveryAssignmentWritesBackAfterObserversEvenWhenUnchanged) {
  auto s = make();
  std::vector<std::string> order;
  // The observer notes how many writes exist when it runs. Seeing 0 and then 1 proves that each
  // notification comes before the save of its own assignment.
  auto sub = s->sounds.subscribe([&](const bool&) {
    order.push_back("observer saw " + std::to_string(defaults->writes.size()) + " writes");
  });
  // The value is already true by default, so both assignments change nothing, yet each must notify
  // and write.
  s->sounds = true;
  s->sounds = true;
  EXPECT_EQ(order, (std::vector<std::string>{"observer saw 0 writes", "observer saw 1 writes"}));
  ASSERT_EQ(defaults->writes.size(), 2u);
  EXPECT_EQ(defaults->writes[0].first, "sounds");
  EXPECT_TRUE(defaults->writes[0].second.is_boolean()) << "Booleans are stored as Booleans";

  // Enums are stored under their raw names, the same strings that the loading rules accept.
  s->engine = Settings::Engine::apple;
  s->vocabulary = "Quorvane";
  s->trigger = TriggerKey::fn;
  EXPECT_EQ(defaults->values["engine"], "apple");
  EXPECT_EQ(defaults->values["vocabulary"], "Quorvane");
  EXPECT_EQ(defaults->values["trigger"], "fn");

  // A second instance over the same store shows that the written names parse back to the same enum
  // values.
  auto reloaded = make();
  EXPECT_EQ(reloaded->engine.get(), Settings::Engine::apple);
  EXPECT_EQ(reloaded->trigger.get(), TriggerKey::fn);
}

// The assignment takes effect in memory, as the last check shows, but leaves no entry in the
// store.
TEST_F(SettingsTest, TheTwoModelNamesAreNeverWrittenBack) {
  auto s = make();
  s->transcribeModel = "other";
  s->cleanupModel = "other";
  EXPECT_TRUE(defaults->writes.empty());
  EXPECT_EQ(s->cleanupModel.get(), "other");
}

TEST_F(SettingsTest, TriggerChangeIsCalledOncePerAssignmentAfterTheSave) {
  auto s = make();
  int calls = 0;
  // The hook looks at the store from inside the call, so it would fail if it ran before the save.
  // Assigning the same key twice must still call it twice.
  s->onTriggerChange = [&] {
    ++calls;
    EXPECT_EQ(defaults->values["trigger"], std::string(rawValue(s->trigger.get())));
  };
  s->trigger = TriggerKey::rightCommand;
  s->trigger = TriggerKey::rightCommand;
  EXPECT_EQ(calls, 2);
}

TEST_F(SettingsTest, EngineReadyFollowsTheEngineAndTheSignInState) {
  auto signedIn = std::make_shared<Observable<bool>>(false);
  Settings s(defaults, login, signedIn);
  struct Case {
    Settings::Engine engine;
    bool signedIn;
    bool ready;
  };
  // apple is ready without a sign-in, while openAI and deepgram need one. The sign-in state
  // changes after s is built, so readiness has to follow the shared observable and not a copy
  // taken at construction.
  for (auto c : {Case{Settings::Engine::apple, false, true}, Case{Settings::Engine::openAI, false, false},
                 Case{Settings::Engine::deepgram, false, false}, Case{Settings::Engine::deepgram, true, true},
                 Case{Settings::Engine::openAI, true, true}}) {
    s.engine = c.engine;
    signedIn->set(c.signedIn);
    EXPECT_EQ(s.engineReady(), c.ready) << Settings::rawValue(c.engine) << " signed in " << c.signedIn;
  }
  // With no sign-in source at all, an engine that needs one counts as not ready.
  Settings unconnected(defaults, login);
  unconnected.engine = Settings::Engine::deepgram;
  EXPECT_FALSE(unconnected.engineReady());
}

TEST_F(SettingsTest, LaunchAtLoginReadsTheRealStateBack) {
  // Set before make(), because the first value of the switch comes from the login items.
  login->on = true;
  auto s = make();
  EXPECT_TRUE(s->launchAtLogin.get());
  s->setLaunchAtLogin(false);
  EXPECT_FALSE(s->launchAtLogin.get());
  login->refuse = true;
  // The value stays false through the refused request, yet observers hear of it once, which lets a
  // switch already drawn as on be redrawn as off.
  int notified = 0;
  auto sub = s->launchAtLogin.subscribe([&](const bool&) { ++notified; });
  s->setLaunchAtLogin(true);
  EXPECT_FALSE(s->launchAtLogin.get()) << "the switch snaps back when the system refuses";
  EXPECT_EQ(notified, 1);
  // The refused request counts as a call too: one accepted, one refused.
  EXPECT_EQ(login->calls, 2);
}

// Commas part the words, and white space around each piece is trimmed, including tabs, line breaks
// and the no-break space. Empty pieces vanish, while inner spaces and duplicates stay, so "a,a"
// gives two words.
TEST(SettingsWords, SplitsTheVocabulary) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  for (const auto& c : std::vector<Case>{
           {"Quorvane, Anna Smith,\n  Kubernetes ,,", {"Quorvane", "Anna Smith", "Kubernetes"}},
           {"", {}},
           {",,\n", {}},
           {" \t ,\t", {}},
           {"a,a", {"a", "a"}},
           {"  inner  space  ", {"inner  space"}},
           {"Zoë\u00a0,日本語", {"Zoë", "日本語"}},
       }) {
    EXPECT_EQ(Settings::words(c.text), c.words) << c.text;
  }
}

// The whole string must match, including case: a missing suffix or a capital N is enough to be
// refused.
TEST(TestCopyTest, OnlyTheExactIdentifierIsTheTestCopy) {
  EXPECT_TRUE(TestCopy::isOn("com.quorvane.voice.next"));
  EXPECT_FALSE(TestCopy::isOn("com.quorvane.voice"));
  EXPECT_FALSE(TestCopy::isOn("com.quorvane.voice.Next"));
  EXPECT_FALSE(TestCopy::isOn(""));
}

TEST(OnceTest, ExactlyOneOfTwoThreadsClaims) {
  for (int round = 0; round < 200; ++round) {
    Once once;
    // Both threads spin on this flag so that their claims fall as close together as possible; 200
    // rounds raise the chance of a real overlap.
    std::atomic<bool> go{false};
    bool a = false;
    bool c = false;
    std::thread t1([&] {
      while (!go) {
      }
      a = once.claim();
    });
    std::thread t2([&] {
      while (!go) {
      }
      c = once.claim();
    });
    go = true;
    t1.join();
    t2.join();
    // The plain bools can be read here because each was written by one thread and both threads are
    // joined. Unequal means exactly one claim succeeded, and a later claim must fail as well.
    ASSERT_NE(a, c) << "round " << round;
    EXPECT_FALSE(once.claim());
  }
}

}  // namespace
}  // namespace qv
