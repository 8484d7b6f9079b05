/*
 * Loads the preferences from the store and wires each one to its way back. The constructor reads
 * every value with a fallback and hands most settings a writer, so a later set notifies observers
 * and then stores the value under the key it was read from. Enumerated choices travel as text, and
 * unknown text falls back to a default. The login item is different: its state lives with the
 * system and is read back after each change.
 */
#include "stores/Settings.h"

#include "ports/Platform.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

namespace {

using Defaults = std::shared_ptr<UserDefaults>;

// "Read as an object": only a stored Boolean counts; anything else is the default.
bool objectBool(const UserDefaults& d, std::string_view key, bool fallback) {
  // A stored number 1 or text "true" is not a Boolean, so it gives the fallback;
  // UserDefaults::boolean would accept both.
  auto v = d.object(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::string stringOr(const UserDefaults& d, std::string_view key, std::string_view fallback) {
  auto v = d.string(key);
  return v ? *v : std::string(fallback);
}

std::function<void(const bool&)> boolWriter(const Defaults& d, std::string key) {
  // The lambda holds its own copies of the pointer and the key, so it stays valid after the
  // constructor's arguments are gone.
  return [d, key](const bool& v) { d->set(key, v); };
}
std::function<void(const std::string&)> stringWriter(const Defaults& d, std::string key) {
  return [d, key](const std::string& v) { d->set(key, v); };
}

}  // namespace

const std::array<Settings::Engine, 3>& Settings::allEngines() {
  static const std::array<Engine, 3> all{Engine::deepgram, Engine::openAI, Engine::apple};
  return all;
}

// These names are what the store holds. Changing one makes engineFromRaw miss choices already
// saved, which then load as deepgram.
std::string_view Settings::rawValue(Engine engine) {
  switch (engine) {
    case Engine::deepgram:
      return "deepgram";
    case Engine::openAI:
      return "openAI";
    case Engine::apple:
      return "apple";
  }
  return "deepgram";
}

// Inverts rawValue by trying each listed engine, so one left out of allEngines could be saved but
// not loaded. The match is exact: "openai" finds nothing.
std::optional<Settings::Engine> Settings::engineFromRaw(std::string_view raw) {
  for (Engine e : allEngines())
    if (rawValue(e) == raw) return e;
  return std::nullopt;
}

Settings::Settings(std::shared_ptr<UserDefaults> d, std::shared_ptr<LoginItems> loginItems,
                   std::shared_ptr<const Observable<bool>> signedIn)
    : trigger(triggerKeyFromRaw(stringOr(*d, "trigger", "")).value_or(TriggerKey::rightOption),
              [this](const TriggerKey& key) {
                // Saved before the callback runs, so a handler that reads the store finds the new
                // key. Loading the initial value does not come through here.
                defaults_->set("trigger", std::string(qv::rawValue(key)));
                if (onTriggerChange) onTriggerChange();
              }),
      engine(engineFromRaw(stringOr(*d, "engine", "")).value_or(Engine::deepgram),
             [this](const Engine& e) { defaults_->set("engine", std::string(rawValue(e))); }),
      transcribeModel(stringOr(*d, "transcribeModel", "gpt-4o-mini-transcribe"), nullptr),
      deepgramModel(stringOr(*d, "deepgramModel", "nova-3"), stringWriter(d, "deepgramModel")),
      cleanup(objectBool(*d, "cleanup", false), boolWriter(d, "cleanup")),
      cleanupModel(stringOr(*d, "cleanupModel", "gpt-5.4-mini"), nullptr),
      vocabulary(stringOr(*d, "vocabulary", ""), stringWriter(d, "vocabulary")),
      language(stringOr(*d, "language", ""), stringWriter(d, "language")),
      sounds(objectBool(*d, "sounds", true), boolWriter(d, "sounds")),
      liveWords(objectBool(*d, "liveWords", true), boolWriter(d, "liveWords")),
      liveTyping(objectBool(*d, "liveTyping", true), boolWriter(d, "liveTyping")),
      livePolish(objectBool(*d, "livePolish", true), boolWriter(d, "livePolish")),
      tapToToggle(objectBool(*d, "tapToToggle", true), boolWriter(d, "tapToToggle")),
      corrections(objectBool(*d, "corrections", true), boolWriter(d, "corrections")),
      wingByCursor(d->boolean("wingByCursor"), boolWriter(d, "wingByCursor")),
      dropWing(objectBool(*d, "dropWing", true), boolWriter(d, "dropWing")),
      defaults_(std::move(d)),
      loginItems_(std::move(loginItems)),
      signedIn_(std::move(signedIn)) {
  // Without login items this is false.
  launchAtLogin.set(loginItems_ && loginItems_->enabled());
}

Settings& Settings::shared() {
  static Settings* store = [] {
    const Platform& p = platform();
    // No sign-in source is passed, so engineReady stays false for the engines other than apple
    // until setSignedInSource provides one.
    return new Settings(p.defaults, p.loginItems);  // lives for the process
  }();
  return *store;
}

bool Settings::engineReady() const {
  if (engine.get() == Engine::apple) return true;
  return signedIn_ && signedIn_->get();
}

void Settings::setLaunchAtLogin(bool on) {
  if (!loginItems_) return;
  try {
    loginItems_->setEnabled(on);
  } catch (const std::exception& e) {
    // Not shown to the user: the switch reads the real state back below.
    errorLog(std::string("login item: ") + e.what());
  }
  // Reads the state back after success and failure alike, so a refused change returns the mirror
  // to what the system reports.
  launchAtLogin.set(loginItems_->enabled());
}

std::vector<std::string> Settings::words(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the final piece is closed without a trailing
  // separator. "Ann, Bo,,Cy" closes pieces at 3, 7, 8 and 11 and gives Ann, Bo and Cy; the empty
  // piece at 8 is dropped.
  for (size_t i = 0; i <= text.size(); ++i) {
    // The end test has to come first, because text[i] is out of range there.
    if (i == text.size() || text[i] == '\n' || text[i] == ',') {
      std::string piece = text::trimmedSpacesAndTabs(text.substr(start, i - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return out;
}

bool TestCopy::isOn() {
  // The first answer is kept for the process, so the platform must be installed before the first
  // call.
  static const bool on = isOn(platform().bundle->identifier());
  return on;
}

}  // namespace qv
