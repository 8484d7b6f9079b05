/*
 * Runs the program's presence in the menu bar: it builds the services, starts the dictation
 * controller and turns state into an icon and a menu. Launching attaches the status item, starts
 * the keys and then subscribes to whatever the icon, menu and sign-in window depend on. The icon
 * follows a chain of one-shot timer ticks while a recording runs; the menu is rebuilt from current
 * state on request, and its clicks come back through `perform`. Callbacks hold the delegate
 * weakly, so it must be owned by a shared pointer before launching begins.
 */
#include "dictation/AppDelegate.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <utility>

#include "audio/Wing.h"
#include "dictation/VoiceLink.h"
#include "insertion/Inserter.h"
#include "keys/KeyNames.h"
#include "keys/TriggerKey.h"
#include "support/Text.h"
#include "support/Weak.h"
#include "ui/SettingsWindow.h"
#include "ui/SignInWindow.h"

namespace qv {

namespace Wing {

MenuIcon menuIcon(std::span<const float> bands) {
  MenuIcon icon;
  icon.size = Size{22, 18};
  icon.bands.assign(bands.begin(), bands.end());
  icon.description = std::string(AppDelegate::title);
  const double w = icon.size.width;
  const double h = icon.size.height;
  for (const Bar& bar : bars(bands)) {
    // In the 22 by 18 image the origin is x 16.5, y 2, and bar coordinates are doubled: a bar at x
    // -3, y 1 starts at 10.5, 4. The height stays 1.6 whatever the level; only position and width
    // come from the bar.
    icon.filled.push_back(Rect{w * 0.5 + 5.5 + 2 * bar.x, (h - 14) * 0.5 + 2 * bar.y, 2 * bar.width, 1.6});
  }
  return icon;
}

}  // namespace Wing

namespace {

// Fills in the sign-in callback only when the controller has none, so by default the controller
// and the menu open the same window. Works on a copy; the delegate's own services stay as given.
Dictation::Services dictationServices(const AppDelegate::Services& services) {
  Dictation::Services s = services.dictation;
  if (!s.showSignIn) s.showSignIn = services.showSignIn;
  return s;
}

}  // namespace

AppDelegate::Services AppDelegate::Services::fromPlatform(std::shared_ptr<StatusBar> statusBar,
                                                          std::function<void()> quit) {
  // Both windows are made on their first showing and kept for the rest of the run.
  std::shared_ptr<SignInWindow> signIn = SignInWindow::fromPlatform();
  // This callback goes by copy to the settings window and the controller, and is moved into the
  // result only at the end. Moving it earlier would leave the later users with an empty function.
  std::function<void()> showSignIn = [signIn] { signIn->show(); };
  std::shared_ptr<SettingsWindow> settings = SettingsWindow::fromPlatform(showSignIn);
  Services s;
  s.dictation = Dictation::Services::fromPlatform(showSignIn);
  s.statusBar = std::move(statusBar);
  s.showSettings = [settings] { settings->show(); };
  s.showSignIn = std::move(showSignIn);
  s.quit = std::move(quit);
  return s;
}

// `dictation` is declared before `services_`, so it is built from the parameter while that is
// still whole. Swapping the two declarations would hand the controller services that were already
// moved away.
AppDelegate::AppDelegate(Services services)
    : dictation(Dictation::create(dictationServices(services))), services_(std::move(services)) {}

AppDelegate::~AppDelegate() = default;

std::shared_ptr<AppDelegate> AppDelegate::create(Services services) {
  // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(services)));
}

// Cannot be folded into the constructor: `weak_from_this` gives an empty pointer until a shared
// pointer owns the object.
void AppDelegate::applicationDidFinishLaunching() {
  if (services_.statusBar) statusItem = services_.statusBar->makeItem();
  if (statusItem) {
    statusItem->setIcon(Wing::menuIcon({}));
    statusItem->setMenu(weak_from_this());
  }
  dictation->startListeningForKey();
  // The test copy has its icon, menu and controller by now. It gets no icon timer, menu watches,
  // start-up window or account check.
  if (services_.dictation.testCopy) return;

  armIconTimer();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  listeningWatch.emplace(dictation->listening.subscribe([weak](const bool& listening) {
    auto self = weak.lock();
    // A pending tick re-arms itself, so a new one is armed only when none is waiting. That covers
    // a recording that starts before the last rest tick has fired.
    if (self && listening && !(self->iconTimer && self->iconTimer->pending())) self->armIconTimer();
  }));
  watchMenuContent();

  QuorvaneAccount& account = *services_.dictation.account;
  if (account.signedIn.get()) {
    const auto& keys = services_.dictation.keyPoster;
    const auto& audio = services_.dictation.audio;
    bool keysPostable = keys && keys->canPost();
    bool microphone = audio && audio->access() == AudioInput::Access::authorized;
    // A signed-in user sees a window only if something is still missing: a ready engine,
    // permission to post keys, or an authorized microphone. A missing port counts as missing
    // permission.
    if (!services_.dictation.settings->engineReady() || !keysPostable || !microphone) openSettings();
  } else {
    openSignIn();
  }

  checkAccount();

  // Only a change to signed out matters: the sign-out itself or a 401 from the service. Signing in
  // again, or the same value assigned twice, leaves the windows alone.
  signedInWatch.emplace(
      account.signedIn.subscribe([weak, last = account.signedIn.get()](const bool& signedIn) mutable {
        if (signedIn == last) return;
        last = signedIn;
        if (signedIn) return;
        // Posted to the main loop, so the window opens after the notification has returned and not
        // in the middle of the assignment that caused it.
        mainLoop().post(guarded(weak, [](AppDelegate& self) { self.openSignIn(); }));
      }));

  if (services_.dictation.workspace) {
    wakeWatch.emplace(
        services_.dictation.workspace->onWake(guarded(weak, [](AppDelegate& self) { self.checkAccount(); })));
  }
}

void AppDelegate::applicationWillTerminate() {
  if (!services_.dictation.testCopy) VoiceLink::send(false, {});
}

void AppDelegate::checkAccount() {
  // The account's own request holds it weakly.
  spawn(services_.dictation.account->check());
}

void AppDelegate::armIconTimer() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Each timer fires once, and its callback either arms the next tick or clears `iconTimer`. At
  // 0.08 s that gives at most about twelve redraws a second.
  iconTimer = mainLoop().after(iconInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Drawn before the listening test, so the tick that finds the recording over still puts the
    // feathers to rest before the chain ends.
    self->updateIcon();
    // Once the rest state is drawn the icon stands still until the next recording starts the timer.
    if (self->dictation->listening.get()) {
      self->armIconTimer();
    } else {
      self->iconTimer.reset();
    }
  });
}

void AppDelegate::watchMenuContent() {
  // Some trays show the menu without asking for it first, so the item hears of every change to what
  // the menu shows, not only of its opening.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // Takes its argument as `auto` because the observables carry different types; the value is
  // ignored, as the menu reads everything afresh.
  auto changed = [weak](const auto&) {
    if (auto self = weak.lock()) self->menuContentChanged();
  };
  const Settings& settings = *services_.dictation.settings;
  menuWatches.push_back(services_.dictation.history->entries.subscribe(changed));
  menuWatches.push_back(services_.dictation.account->signedIn.subscribe(changed));
  menuWatches.push_back(settings.trigger.subscribe(changed));
  menuWatches.push_back(settings.engine.subscribe(changed));
  menuWatches.push_back(settings.tapToToggle.subscribe(changed));
  armMidnightTimer();
}

void AppDelegate::armMidnightTimer() {
  // The words-today line starts again from nothing at local midnight: one wake-up a day.
  const double nowUnix = mainLoop().wallNow().sinceUnix();
  std::time_t now = static_cast<std::time_t>(std::floor(nowUnix));
  std::tm day{};
  ::tzset();
  // `localtime_r` is not required to load the time zone itself, so `tzset` runs before it.
  localtime_r(&now, &day);
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  // `mktime` normalizes the overflow: 32 January becomes 1 February, and 32 December rolls over
  // into the next year.
  day.tm_mday += 1;
  // A negative flag lets the C library decide about daylight saving at that midnight, so days of
  // 23 or 25 hours come out right.
  day.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&day);
  // A clock the C library cannot place still gets a daily refresh.
  const double delay = midnight == std::time_t(-1) ? 24 * 3600.0 : std::max(1.0, double(midnight) - nowUnix);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  midnightTimer = mainLoop().after(delay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->menuContentChanged();
    // Computed again from the clock each time rather than repeated every 24 hours, so lateness and
    // clock changes do not add up.
    self->armMidnightTimer();
  });
}

void AppDelegate::menuContentChanged() {
  if (statusItem) statusItem->menuChanged();
}

void AppDelegate::updateIcon() {
  std::vector<float> bands;
  if (dictation->listening.get()) bands = dictation->overlay->model->bands.get();
  // Outside a recording `bands` stays empty, which equals the initial `shownBands` and the rest
  // icon set at launch, so the first idle tick draws nothing.
  if (bands == shownBands) return;
  shownBands = std::move(bands);
  if (statusItem) statusItem->setIcon(Wing::menuIcon(shownBands));
}

// Flattens first and measures afterwards, so "a\r\nb" counts as the three characters of "a b".
// Going byte by byte is sound because CR and LF never occur inside a longer UTF-8 sequence. A text
// of 41 characters becomes 40 plus the ellipsis; one of 40 stays whole.
std::string AppDelegate::preview(std::string_view text) {
  std::string flat;
  flat.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // one line break
    flat += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  if (text::graphemeCount(flat) <= previewLength) return flat;
  return text::graphemePrefix(flat, previewLength) + "…";
}

void AppDelegate::menuNeedsUpdate(Menu& menu) {
  auto& items = menu.items;
  // The menu may be the one filled last time, so it is emptied first; otherwise every opening
  // would add the items again.
  items.clear();
  if (services_.dictation.testCopy) {
    items.push_back(MenuItem::info("Test copy: drag something to try it"));
    items.push_back(MenuItem::command("Quit Test Copy", MenuAction::quit, "q"));
    return;
  }
  const Settings& settings = *services_.dictation.settings;
  // Signed out, the menu ends after these items: the history and its copy commands appear only
  // with an account.
  if (!services_.dictation.account->signedIn.get()) {
    items.push_back(MenuItem::command("Sign in to use Quorvane Voice…", MenuAction::openSignIn));
    items.push_back(MenuItem::separatorItem());
    items.push_back(MenuItem::command("Settings…", MenuAction::openSettings, ","));
    items.push_back(MenuItem::command("Quit Quorvane Voice", MenuAction::quit, "q"));
    return;
  }

  const auto& keys = services_.dictation.keyPoster;
  // The key hints promise something only when keys can be posted and the engine is ready. The tap
  // hint further down is shown in either case.
  if (keys && keys->canPost() && settings.engineReady()) {
    items.push_back(MenuItem::info("Hold " + std::string(label(settings.trigger.get())) + " and talk"));
    items.push_back(MenuItem::info("Hold " + KeyNames::askChord() + " and ask quorVane"));
  } else {
    items.push_back(MenuItem::info("Finish setup in Settings…"));
  }
  items.push_back(MenuItem::info(settings.tapToToggle.get() ? "Tap it to start, tap again to stop"
                                                            : "Double-tap it to keep listening hands-free"));
  const History& history = *services_.dictation.history;
  if (size_t words = history.wordsToday(mainLoop().wallNow()); words > 0) {
    items.push_back(MenuItem::info(std::to_string(words) + " words today"));
  }
  items.push_back(MenuItem::separatorItem());

  const auto& entries = history.entries.get();
  if (!entries.empty()) {
    items.push_back(MenuItem::command("Paste Last Again", MenuAction::pasteLast));
    MenuItem last = MenuItem::command("Copy Last: " + preview(entries.front().text), MenuAction::copyEntry);
    // The title is a shortened preview, so the full text travels separately; without it a click
    // would have nothing to copy.
    last.represented = entries.front().text;
    items.push_back(std::move(last));
    // With a single entry the submenu would only repeat the copy item above. From two on it starts
    // at the front entry again and stops after fifteen.
    if (entries.size() >= 2) {
      MenuItem recent = MenuItem::info("Recent (click to copy)");
      recent.enabled = true;  // opens its submenu
      for (size_t i = 0; i < entries.size() && i < recentLimit; ++i) {
        MenuItem entry = MenuItem::command(preview(entries[i].text), MenuAction::copyEntry);
        entry.represented = entries[i].text;
        entry.toolTip = entries[i].text;
        recent.submenu.push_back(std::move(entry));
      }
      recent.submenu.push_back(MenuItem::separatorItem());
      recent.submenu.push_back(MenuItem::command("Clear History", MenuAction::clearHistory));
      items.push_back(std::move(recent));
    }
    items.push_back(MenuItem::separatorItem());
  }
  items.push_back(MenuItem::command("Settings…", MenuAction::openSettings, ","));
  items.push_back(MenuItem::command("Quit Quorvane Voice", MenuAction::quit, "q"));
}

void AppDelegate::perform(const MenuItem& item) {
  switch (item.action) {
    case MenuAction::none:
      break;
    case MenuAction::pasteLast:
      pasteLast();
      break;
    case MenuAction::copyEntry:
      copyEntry(item);
      break;
    case MenuAction::clearHistory:
      clearHistory();
      break;
    case MenuAction::openSettings:
      openSettings();
      break;
    case MenuAction::openSignIn:
      openSignIn();
      break;
    case MenuAction::quit:
      quit();
      break;
  }
}

void AppDelegate::pasteLast() {
  const auto& s = services_.dictation;
  Dictation::pasteLast(*s.history, s.pasteboard, s.keyPoster);
}

void AppDelegate::copyEntry(const MenuItem& item) {
  const auto& pasteboard = services_.dictation.pasteboard;
  if (!item.represented || !pasteboard) return;
  Inserter::copy(*item.represented, *pasteboard);
}

void AppDelegate::clearHistory() { services_.dictation.history->clear(); }

void AppDelegate::openSettings() {
  // Calling an empty `std::function` throws, so a host that left the callback out gets a command
  // that does nothing.
  if (services_.showSettings) services_.showSettings();
}

void AppDelegate::openSignIn() {
  if (services_.showSignIn) services_.showSignIn();
}

void AppDelegate::quit() {
  if (services_.quit) services_.quit();
}

}  // namespace qv
