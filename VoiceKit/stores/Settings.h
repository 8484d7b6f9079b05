#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/TriggerKey.h"
#include "ports/LoginItems.h"
#include "ports/UserDefaults.h"
#include "support/Observable.h"

namespace qv {

// One preference: an observable value that writes itself back to the store
// after every assignment (observers first, then the write), changed or not.
template <class T>
class Setting {
 public:
  using Writer = std::function<void(const T&)>;
  Setting(T initial, Writer writer) : value_(std::move(initial)), writer_(std::move(writer)) {}

  const T& get() const { return value_.get(); }
  const T& operator*() const { return value_.get(); }
  void set(T value) {
    value_.set(std::move(value));
    if (writer_) writer_(value_.get());
  }
  Setting& operator=(T value) {
    set(std::move(value));
    return *this;
  }
  Subscription subscribe(std::function<void(const T&)> observer) const {
    return value_.subscribe(std::move(observer));
  }

 private:
  Observable<T> value_;
  Writer writer_;
};

// The user's preferences, kept in the application's preference store. Main
// thread only. The store is read once at creation; later writes by others are
// not seen.
class Settings {
 public:
  enum class Engine { deepgram, openAI, apple };
  static const std::array<Engine, 3>& allEngines();
  static std::string_view rawValue(Engine engine);
  static std::optional<Engine> engineFromRaw(std::string_view raw);

  // `signedIn` is the account's sign-in state; until one is given the
  // account counts as signed out.
  Settings(std::shared_ptr<UserDefaults> defaults, std::shared_ptr<LoginItems> loginItems,
           std::shared_ptr<const Observable<bool>> signedIn = nullptr);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The one store of the process, over the installed platform's ports.
  static Settings& shared();

  Setting<TriggerKey> trigger;
  Setting<Engine> engine;
  Setting<std::string> transcribeModel;  // loaded only, never written back
  Setting<std::string> deepgramModel;
  Setting<bool> cleanup;
  Setting<std::string> cleanupModel;  // loaded only, never written back
  Setting<std::string> vocabulary;
  Setting<std::string> language;
  Setting<bool> sounds;
  Setting<bool> liveWords;
  Setting<bool> liveTyping;
  Setting<bool> livePolish;
  Setting<bool> tapToToggle;
  Setting<bool> corrections;
  Setting<bool> wingByCursor;
  Setting<bool> dropWing;
  // Mirrors whether the program starts at login; not a stored preference.
  Observable<bool> launchAtLogin{false};

  // Called after a new talk key has been saved.
  std::function<void()> onTriggerChange;

  const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

  // True with the on-device engine; otherwise exactly when signed in.
  bool engineReady() const;
  void setSignedInSource(std::shared_ptr<const Observable<bool>> signedIn) {
    signedIn_ = std::move(signedIn);
  }

  // Registers or unregisters the login item, then reads its state back, so a
  // refusal shows as the switch snapping back. Failures are not reported.
  void setLaunchAtLogin(bool on);

  // The user's vocabulary as a list: split at line breaks and commas, each
  // piece trimmed of spaces and tabs, empty pieces dropped, order and
  // duplicates kept.
  static std::vector<std::string> words(std::string_view text);

 private:
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<LoginItems> loginItems_;
  std::shared_ptr<const Observable<bool>> signedIn_;
};

// Whether this build is the separate test copy, which keeps its own files.
struct TestCopy {
  static constexpr std::string_view identifier = "com.quorvane.voice.next";
  // Computed once per process from the installed platform's bundle.
  static bool isOn();
  static bool isOn(std::string_view bundleIdentifier) { return bundleIdentifier == identifier; }
};

// A one-shot flag: the first claim wins, from any thread.
class Once {
 public:
  bool claim() {
    std::lock_guard lock(lock_);
    bool was = used_;
    used_ = true;
    return !was;
  }

 private:
  std::mutex lock_;
  bool used_ = false;
};

}  // namespace qv
