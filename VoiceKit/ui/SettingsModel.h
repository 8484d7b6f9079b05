#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/TriggerKey.h"
#include "ports/AudioInput.h"
#include "ports/KeyPoster.h"
#include "ports/SpeechRecognizer.h"
#include "ports/SystemSettings.h"
#include "service/QuorvaneAccount.h"
#include "stores/History.h"
#include "stores/Settings.h"
#include "support/MainLoop.h"
#include "support/Observable.h"

namespace qv {

// What the settings window shows: the permissions to grant, the talk key and the live options, the
// account and the local history, as one grouped form. The form's texts, which rows and items are
// there and what their buttons do all come from here; the host's view only draws them and calls
// back. Everything but the three permissions follows the shared stores directly, so a change made
// elsewhere (the menu clearing the history, a sign-in) shows at once; the permissions are read again
// every second, which is how a permission granted in the desktop's settings reaches the window.
//
// Main thread only. Make it with `create`: its timer and subscriptions hold it weakly.
class SettingsModel : public std::enable_shared_from_this<SettingsModel> {
 public:
  // What the model reads and changes. `settings` and `history` must outlive it.
  struct Services {
    Settings* settings = nullptr;
    History* history = nullptr;
    std::shared_ptr<QuorvaneAccount> account;
    std::shared_ptr<KeyPoster> keys;
    std::shared_ptr<AudioInput> audio;
    std::shared_ptr<SpeechRecognizer> speech;
    std::shared_ptr<SystemSettings> systemSettings;
    // Opens the sign-in window.
    std::function<void()> showSignIn;

    // The program's own: the installed platform's ports and the shared stores and account.
    static Services fromPlatform(std::function<void()> showSignIn);
  };

  // What a button of the form does.
  enum class Action {
    allowMicrophone,
    allowAccessibility,
    allowSpeech,
    signIn,
    signOut,
    clearHistory,
  };

  // One row of the "Set up" section: a status mark, the title with the detail below it, and a button
  // while the row is not done.
  struct Row {
    std::string title;
    bool done = false;
    std::string detail;
    std::optional<std::string> button;
    Action action = Action::signIn;
    bool operator==(const Row&) const = default;
  };

  // The switches of the "Talking" section.
  enum class Switch {
    tapToToggle,
    liveWords,
    liveTyping,
    livePolish,
    corrections,
    wingByCursor,
    dropWing,
    sounds,
    openAtLogin,
  };

  // One item of the "Talking" section, top to bottom.
  struct TalkingItem {
    enum class Kind { triggerPicker, toggle, caption };
    Kind kind = Kind::caption;
    // The picker's or the switch's title; the caption's text.
    std::string text;
    // Which switch a toggle is.
    std::optional<Switch> toggle;
    // Shown while the pointer rests on the item; empty for none.
    std::string help;
    bool operator==(const TalkingItem&) const = default;
  };

  struct TriggerOption {
    std::string label;
    TriggerKey key;
  };

  // A section with a text and at most one button.
  struct Section {
    std::string text;
    std::optional<std::string> button;
    Action action = Action::signIn;
    bool operator==(const Section&) const = default;
  };

  static constexpr double refreshInterval = 1;

  // Reads the permissions now and every `refreshInterval` seconds while the model lives and, once
  // `whileShown` was given, only while its window is shown.
  static std::shared_ptr<SettingsModel> create(Services services);

  // Limits the refresh to the time `shown` answers true, so a hidden window wakes nobody. The refresh
  // stops at the first tick that finds the window hidden; `resume` starts it again.
  void whileShown(std::function<bool()> shown);
  // Reads the permissions now and refreshes them again while the window is shown.
  void resume();
  SettingsModel(const SettingsModel&) = delete;
  SettingsModel& operator=(const SettingsModel&) = delete;

  // As last read: other applications' keys within reach (`KeyPoster::canPost`, what the
  // "Accessibility" row stands for), microphone access authorized, speech recognition authorized.
  Observable<bool> trusted{false};
  Observable<bool> microphone{false};
  Observable<bool> speech{false};

  // Calls `observer` after anything the form shows has changed: a permission, a preference, the
  // account, the history.
  Subscription onChange(std::function<void()> observer) const;

  // Reads the three permissions again. Observers hear only of real changes, so the form is not redrawn
  // every second for nothing.
  void refresh();

  // --- "Set up": microphone, accessibility, speech recognition (only when something on-device is
  // used), the account.
  std::vector<Row> setUpRows() const;
  // The speech-recognition row is there when live words or live typing is on, or the engine is the
  // on-device one.
  bool showsSpeechRow() const;

  // --- "Talking".
  std::vector<TalkingItem> talkingItems() const;
  static std::vector<TriggerOption> triggerOptions();
  TriggerKey trigger() const;
  void setTrigger(TriggerKey key);
  bool isOn(Switch which) const;
  // Turning "Open at login" on or off registers the program with the desktop and reads the real state
  // back, so a refusal shows as the switch snapping back.
  void setOn(Switch which, bool on);

  // --- "quorVane account" and "History".
  Section accountSection() const;
  Section historySection() const;

  // Does what a button of the form does.
  void perform(Action action);

 private:
  explicit SettingsModel(Services services);

  void start();
  void armRefresh();
  std::function<bool()> shown_;
  void changed() const { changed_(); }
  void openPane(std::string_view pane) const;

  static Task<> askMicrophone(std::weak_ptr<SettingsModel> weak, std::shared_ptr<AudioInput> audio);
  static Task<> askSpeech(std::weak_ptr<SettingsModel> weak, std::shared_ptr<SpeechRecognizer> speech);

  Services services_;
  Timer refresh_;
  std::vector<Subscription> watch_;
  mutable boost::signals2::signal<void()> changed_;
};

}  // namespace qv
