/*
 * Turns the stored settings, the permission states, the account and the history into the rows,
 * items and sections of a settings view, and carries the user's choices back. The lists are not
 * cached: they are built from the current values at each call. A timer polls the permissions into
 * three observables; these, the settings, the account and the history all lead to changed().
 * Objects come from create(), because start() needs a model that a shared_ptr already owns.
 */
#include "ui/SettingsModel.h"

#include <utility>

#include "audio/Recorder.h"
#include "ports/Platform.h"
#include "recognizers/LiveTranscriber.h"
#include "support/Task.h"
#include "support/Weak.h"

namespace qv {

namespace {

constexpr std::string_view kAllow = "Allow\u2026";
// Shared by the set-up row and the account section, so both buttons read the same.
constexpr std::string_view kSignIn = "Sign in\u2026";

}  // namespace

// Settings and history are held by address and not owned, so they must outlive the model. The
// account is held by shared ownership; shared_from_this() throws std::bad_weak_ptr if no
// shared_ptr owns the account yet.
SettingsModel::Services SettingsModel::Services::fromPlatform(std::function<void()> showSignIn) {
  const Platform& p = platform();
  Services s;
  s.settings = &Settings::shared();
  s.history = &History::shared();
  s.account = QuorvaneAccount::shared().shared_from_this();
  s.keys = p.keyPoster;
  s.audio = p.audio;
  s.speech = p.speech;
  s.systemSettings = p.systemSettings;
  s.showSignIn = std::move(showSignIn);
  return s;
}

SettingsModel::SettingsModel(Services services) : services_(std::move(services)) {}

std::shared_ptr<SettingsModel> SettingsModel::create(Services services) {
  std::shared_ptr<SettingsModel> model(new SettingsModel(std::move(services)));
  // Cannot move into the constructor: weak_from_this() is empty until the shared_ptr above owns
  // the object, and the callbacks would then never find the model.
  model->start();
  return model;
}

void SettingsModel::start() {
  // The first permission values are read before anything is subscribed, so filling them in does
  // not count as a change.
  refresh();

  auto weak = weak_from_this();
  // The generic parameter lets one callable serve observables of different types, whose new value
  // it ignores. It holds the model weakly because the model itself keeps the subscriptions in
  // `watch_`; a strong pointer would form a cycle and keep the model alive.
  auto notify = [weak](const auto&) {
    if (auto self = weak.lock()) self->changed();
  };
  Settings& s = *services_.settings;
  watch_.push_back(trusted.subscribe(notify));
  watch_.push_back(microphone.subscribe(notify));
  watch_.push_back(speech.subscribe(notify));
  // Each setting that isOn(), trigger() or showsSpeechRow() reads is subscribed here. A new switch
  // needs its own line too, or changing it will not reach changed().
  watch_.push_back(s.trigger.subscribe(notify));
  watch_.push_back(s.engine.subscribe(notify));
  watch_.push_back(s.tapToToggle.subscribe(notify));
  watch_.push_back(s.liveWords.subscribe(notify));
  watch_.push_back(s.liveTyping.subscribe(notify));
  watch_.push_back(s.livePolish.subscribe(notify));
  watch_.push_back(s.corrections.subscribe(notify));
  watch_.push_back(s.wingByCursor.subscribe(notify));
  watch_.push_back(s.dropWing.subscribe(notify));
  watch_.push_back(s.sounds.subscribe(notify));
  watch_.push_back(s.launchAtLogin.subscribe(notify));
  watch_.push_back(services_.history->entries.subscribe(notify));
  watch_.push_back(services_.account->signedIn.subscribe(notify));
  watch_.push_back(services_.account->email.subscribe(notify));

  armRefresh();
}

// Each timer fires once and its callback arms the next. When `shown_` answers false the callback
// returns before doing so, and polling stops until resume(). With no `shown_` set, polling goes on
// for as long as the model lives.
void SettingsModel::armRefresh() {
  refresh_ = mainLoop().after(refreshInterval, guarded(weak_from_this(), [](SettingsModel& self) {
                                if (self.shown_ && !self.shown_()) return;
                                self.refresh();
                                self.armRefresh();
                              }));
}

// Only stored here; it is first asked at the next tick.
void SettingsModel::whileShown(std::function<bool()> shown) { shown_ = std::move(shown); }

// Brings the permissions up to date at once instead of one interval later. The timer is armed only
// if it has lapsed, so calling this while polling runs does not push the next tick back.
void SettingsModel::resume() {
  refresh();
  if (!refresh_.pending()) armRefresh();
}

Subscription SettingsModel::onChange(std::function<void()> observer) const {
  return Subscription(changed_.connect(std::move(observer)));
}

void SettingsModel::refresh() {
  // Assigns only on a difference, so a tick that finds nothing new does not write to the
  // observables.
  auto update = [](Observable<bool>& value, bool now) {
    if (value.get() != now) value = now;
  };
  update(trusted, services_.keys->canPost());
  update(microphone, services_.audio->access() == AudioInput::Access::authorized);
  update(speech, services_.speech->authorizationStatus() == SpeechRecognizer::Authorization::authorized);
}

// Any one of the three is enough: with live words and live typing both off, the apple engine alone
// still brings the row up.
bool SettingsModel::showsSpeechRow() const {
  const Settings& s = *services_.settings;
  return s.liveWords.get() || s.liveTyping.get() || s.engine.get() == Settings::Engine::apple;
}

std::vector<SettingsModel::Row> SettingsModel::setUpRows() const {
  // A finished row loses its button but keeps its action, so the button, not the action, tells
  // whether there is something left to press.
  auto row = [](std::string title, bool done, std::string detail, std::string_view button, Action action) {
    return Row{std::move(title), done, std::move(detail),
               done ? std::nullopt : std::optional<std::string>(button), action};
  };
  std::vector<Row> rows;
  rows.push_back(row("Microphone", microphone.get(), "So it can hear you while you hold the key.", kAllow,
                     Action::allowMicrophone));
  rows.push_back(row("Accessibility", trusted.get(),
                     "So it can see the talk key in any app and paste the words in.", kAllow,
                     Action::allowAccessibility));
  if (showsSpeechRow()) {
    rows.push_back(row("Speech Recognition", speech.get(),
                       "For the live words as you speak (the on-device recognizer's, on this computer).",
                       kAllow, Action::allowSpeech));
  }
  const bool signedIn = services_.account->signedIn.get();
  rows.push_back(
      row("quorVane account", signedIn,
          signedIn ? "Voice typing and clean-up run through your account - no keys needed on this computer."
                   : "Sign in so it can listen - quorVane does the transcribing and clean-up.",
          kSignIn, Action::signIn));
  return rows;
}

// Two settings shape the list: tapToToggle picks the wording of the first caption, and liveTyping
// adds a caption and a toggle. That makes 11 items with live typing off and 13 with it on, so
// positions after the corrections caption are not fixed.
std::vector<SettingsModel::TalkingItem> SettingsModel::talkingItems() const {
  using Kind = TalkingItem::Kind;
  const Settings& s = *services_.settings;
  auto toggle = [](std::string title, Switch which, std::string help = {}) {
    return TalkingItem{Kind::toggle, std::move(title), which, std::move(help)};
  };
  auto caption = [](std::string text) {
    return TalkingItem{Kind::caption, std::move(text), std::nullopt, {}};
  };

  std::vector<TalkingItem> items;
  // No talk key needs a caption here: the Menu key that stands in for Fn has no emoji or dictation
  // setting to turn off.
  items.push_back({Kind::triggerPicker, "Hold to talk", std::nullopt, {}});
  items.push_back(toggle("Tap to start, tap again to stop", Switch::tapToToggle));
  items.push_back(caption(
      s.tapToToggle.get() ? "Tap the key and talk - it keeps listening until you tap it again. Holding it "
                            "down and letting go works too. Esc cancels."
                          : "Hold it, talk, let go. Double-tap to keep listening hands-free (tap again to "
                            "finish). Esc cancels."));
  items.push_back(toggle("Show the words in the bubble as I speak", Switch::liveWords));
  items.push_back(toggle("Type into the app as I speak", Switch::liveTyping));
  items.push_back(
      toggle("Fix punctuation and grammar as I speak", Switch::livePolish,
             "The AI keeps tidying what's already there while you talk (uses a few more tokens)."));
  items.push_back(toggle("Fix it when I correct myself", Switch::corrections));
  items.push_back(
      caption("Say \u201Clet's do it Wednesday\u2026 no actually, Friday\u201D and you get \u201CLet's do it "
              "Friday.\u201D"));
  // The wing by the cursor only matters while words are typed into the application.
  if (s.liveTyping.get()) {
    items.push_back(caption("Words appear where you're typing as you say them."));
    items.push_back(
        toggle("Show the wing next to my cursor (instead of at the bottom)", Switch::wingByCursor));
  }
  items.push_back(toggle("Show a wing to drop things on when I drag something", Switch::dropWing));
  items.push_back(toggle("Sounds", Switch::sounds));
  items.push_back(toggle("Open at login", Switch::openAtLogin));
  return items;
}

// Keeps the order of allTriggerKeys() and copies each label into a string of its own.
std::vector<SettingsModel::TriggerOption> SettingsModel::triggerOptions() {
  std::vector<TriggerOption> options;
  for (TriggerKey key : allTriggerKeys()) options.push_back({std::string(label(key)), key});
  return options;
}

TriggerKey SettingsModel::trigger() const { return services_.settings->trigger.get(); }

// Writes the setting only; the subscription made in start() reports the change.
void SettingsModel::setTrigger(TriggerKey key) { services_.settings->trigger.set(key); }

bool SettingsModel::isOn(Switch which) const {
  const Settings& s = *services_.settings;
  switch (which) {
    case Switch::tapToToggle:
      return s.tapToToggle.get();
    case Switch::liveWords:
      return s.liveWords.get();
    case Switch::liveTyping:
      return s.liveTyping.get();
    case Switch::livePolish:
      return s.livePolish.get();
    case Switch::corrections:
      return s.corrections.get();
    case Switch::wingByCursor:
      return s.wingByCursor.get();
    case Switch::dropWing:
      return s.dropWing.get();
    case Switch::sounds:
      return s.sounds.get();
    case Switch::openAtLogin:
      return s.launchAtLogin.get();
  }
  // Reached only by a value outside the enumerators. Having no default case lets compilers warn
  // when a new switch is not handled above.
  return false;
}

void SettingsModel::setOn(Switch which, bool on) {
  Settings& s = *services_.settings;
  switch (which) {
    case Switch::tapToToggle:
      return s.tapToToggle.set(on);
    case Switch::liveWords:
      return s.liveWords.set(on);
    case Switch::liveTyping:
      return s.liveTyping.set(on);
    case Switch::livePolish:
      return s.livePolish.set(on);
    case Switch::corrections:
      return s.corrections.set(on);
    case Switch::wingByCursor:
      return s.wingByCursor.set(on);
    case Switch::dropWing:
      return s.dropWing.set(on);
    case Switch::sounds:
      return s.sounds.set(on);
    case Switch::openAtLogin:
      // Goes through a method of Settings, where the other switches set their observable directly;
      // isOn() still reads the `launchAtLogin` observable.
      return s.setLaunchAtLogin(on);
  }
}

SettingsModel::Section SettingsModel::accountSection() const {
  const QuorvaneAccount& account = *services_.account;
  if (!account.signedIn.get())
    return {"Not signed in - sign in to use Quorvane Voice", std::string(kSignIn), Action::signIn};
  // The address can be empty while signed in, and general wording then takes its place.
  const std::string& email = account.email.get();
  return {"Signed in as " + (email.empty() ? std::string("your quorVane account") : email), "Sign out",
          Action::signOut};
}

SettingsModel::Section SettingsModel::historySection() const {
  const size_t count = services_.history->entries->size();
  std::string text =
      std::to_string(count) + " recent dictations, kept only on this computer. Find them in the panel icon.";
  // With no entries the text still says 0, but there is no button; the action stays filled in all
  // the same.
  if (count == 0) return {std::move(text), std::nullopt, Action::clearHistory};
  return {std::move(text), "Clear history", Action::clearHistory};
}

// Microphone and speech ask the desktop only while the answer is undetermined; after a yes or a no
// they open the settings page instead. Accessibility has no such check: each press both requests
// trust and opens the page.
void SettingsModel::perform(Action action) {
  switch (action) {
    case Action::allowMicrophone:
      // The desktop asks only once; after that the user changes it in its settings.
      if (services_.audio->access() == AudioInput::Access::notDetermined)
        spawn(askMicrophone(weak_from_this(), services_.audio));
      else
        openPane(SystemSettings::microphonePane);
      return;
    case Action::allowAccessibility:
      services_.systemSettings->requestTrust();
      openPane(SystemSettings::accessibilityPane);
      return;
    case Action::allowSpeech:
      if (services_.speech->authorizationStatus() == SpeechRecognizer::Authorization::notDetermined)
        spawn(askSpeech(weak_from_this(), services_.speech));
      else
        openPane(SystemSettings::speechRecognitionPane);
      return;
    case Action::signIn:
      // The callback is optional, and calling an empty std::function would throw.
      if (services_.showSignIn) services_.showSignIn();
      return;
    case Action::signOut:
      // Runs as a task of its own, so perform() does not wait for the sign-out; the view learns of
      // it through the account subscriptions.
      spawn(services_.account->signOut());
      return;
    case Action::clearHistory:
      services_.history->clear();
      return;
  }
}

void SettingsModel::openPane(std::string_view pane) const {
  // A desktop without such a page simply shows nothing.
  (void)services_.systemSettings->open(pane);
}

// Takes the audio port by shared_ptr and the model weakly: the port stays alive through the wait
// for the user, while the model may go away meanwhile. The awaited result is dropped because
// refresh() reads the access state again itself.
Task<> SettingsModel::askMicrophone(std::weak_ptr<SettingsModel> weak, std::shared_ptr<AudioInput> audio) {
  co_await Recorder::microphoneAllowed(audio);
  // The answer shows at once rather than at the next tick.
  if (auto self = weak.lock()) self->refresh();
}

// Same ownership as askMicrophone(): the recognizer is kept for the wait, the model is not.
Task<> SettingsModel::askSpeech(std::weak_ptr<SettingsModel> weak, std::shared_ptr<SpeechRecognizer> speech) {
  co_await LiveTranscriber::ask(speech);
  if (auto self = weak.lock()) self->refresh();
}

}  // namespace qv
