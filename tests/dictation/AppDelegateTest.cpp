/*
 * Drives the application delegate through start-up, sign-in changes, icon drawing, the menu and
 * exit, over a fake desktop with virtual time. The App struct builds that world; a test adjusts
 * it, calls launch, then changes something and lets the loop run before looking at what the fakes
 * recorded. Changes to observed values are delivered on the main loop, so checking without running
 * it sees the old state. Time moves only when a test advances it, which makes exact counts of
 * icons, timers and requests possible.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dictation/AppDelegate.h"
#include "platform/fake/FakeStatusItem.h"
#include "platform/fake/FakeSystemSettings.h"
#include "platform/fake/FakeWindows.h"
#include "platform/fake/FakeWorld.h"
#include "recognizers/OnDeviceModel.h"
#include "support/SpokenAudio.h"
#include "ui/SettingsWindow.h"
#include "ui/SignInWindow.h"

namespace qv {
namespace {

// The static keeps one copy of the synthesised samples, so later calls cost nothing and the
// returned reference stays valid.
const std::vector<float>& spoken() {
  static const std::vector<float> samples = test::speak("hello there how are you today").samples;
  return samples;
}

// The program around one delegate: a fake desktop, a status bar, and the windows and quitting counted.
struct App {
  // Only prepares the world; no delegate exists until launch. That gap is where tests set
  // permissions, settings or history that start-up has to find already in place.
  explicit App(bool signedIn = true, bool testCopy = false) : world(signedIn), testCopy(testCopy) {}

  // Collects the services from the world as it now stands, creates the delegate, reports the
  // launch to it and runs the loop until idle. By the time it returns, the windows and requests
  // that start-up causes at once can be counted.
  void launch() {
    AppDelegate::Services s;
    s.dictation = world.services();
    s.dictation.showSignIn = nullptr;  // the delegate's own
    s.dictation.testCopy = testCopy;
    s.statusBar = bar;
    if (windows) {
      // The program's own windows, over fake ones.
      signInWindow = std::make_shared<SignInWindow>(
          SignInModel::Services{world.account.account, world.account.defaults, world.desktop.workspace},
          windows);
      SettingsModel::Services settings;
      settings.settings = &world.settings;
      settings.history = world.history.get();
      settings.account = world.account.account;
      settings.keys = world.desktop.keys;
      settings.audio = world.audio;
      settings.speech = world.speech;
      settings.systemSettings = std::make_shared<FakeSystemSettings>();
      // Goes straight to the window, so a sign-in asked for from the settings window does not
      // raise signInShown.
      settings.showSignIn = [this] { signInWindow->show(); };
      settingsWindow = std::make_shared<SettingsWindow>(settings, windows);
    }
    // The count goes up whether or not real windows are in use; without them it is the only trace
    // of the request.
    s.showSettings = [this] {
      ++settingsShown;
      if (settingsWindow) settingsWindow->show();
    };
    s.showSignIn = [this] {
      ++signInShown;
      if (signInWindow) signInWindow->show();
    };
    s.quit = [this] { ++quits; };
    delegate = AppDelegate::create(std::move(s));
    delegate->applicationDidFinishLaunching();
    world.loop.runUntilIdle();
  }

  // Throws when no status item has been made, so launch has to come first.
  FakeStatusItem& item() { return *bar->items.at(0); }
  // Opens the menu anew, so the items reflect the state at the time of the call. Tests also call
  // it just to have the menu open before choosing an item by title.
  const std::vector<MenuItem>& menu() { return item().open().items; }

  // Requests that re-checked the sign-in with the service.
  size_t checks() const {
    size_t n = 0;
    // Matching the end of the address leaves other requests to the service out of the count.
    for (const auto& request : world.account.http->requests())
      n += request.url.ends_with("desktop-api/me") ? 1 : 0;
    return n;
  }

  // Numbers from 1 in the order of adding, so after addEntries(20) the newest is "entry 20". The
  // numbering restarts with each call.
  void addEntries(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      world.history->add(History::Entry::make(world.loop.wallNow(), "entry " + std::to_string(i + 1),
                                              "entry " + std::to_string(i + 1), 1));
    }
  }

  // Declared first so that it is destroyed last: the windows and the delegate below are given
  // pointers into it.
  FakeWorld world;
  bool testCopy;
  std::shared_ptr<FakeStatusBar> bar = std::make_shared<FakeStatusBar>();
  int settingsShown = 0;
  int signInShown = 0;
  int quits = 0;
  // Set before `launch` to have the real windows shown.
  std::shared_ptr<FakeWindows> windows;
  std::shared_ptr<SignInWindow> signInWindow;
  std::shared_ptr<SettingsWindow> settingsWindow;
  // Declared last, so this reference is let go before the windows, the status bar and the world.
  // The callbacks given to the delegate also capture this struct, which must therefore stay where
  // it is.
  std::shared_ptr<AppDelegate> delegate;
};

// Titles as shown, separators as "---".
std::vector<std::string> titles(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.separator ? "---" : item.title);
  return out;
}

// The title may be a shortened preview, while the represented text and the tool tip hold the whole
// entry. Both have to match for the item to compare equal.
MenuItem entryItem(const std::string& title, const std::string& text) {
  MenuItem item = MenuItem::command(title, MenuAction::copyEntry);
  item.represented = text;
  item.toolTip = text;
  return item;
}

// --- Start-up

TEST(AppDelegateTest, LaunchOpensTheWindowTheUserNeedsFirst) {
  struct Case {
    const char* name;
    bool signedIn;
    bool keysPostable;
    AudioInput::Access microphone;
    int settings;
    int signIn;
  };
  // The last two columns are how often each window is asked for. Being signed out takes
  // precedence: that row also lacks keys and microphone, yet only the sign-in window comes up.
  const std::vector<Case> cases = {
      {"signed in and set up", true, true, AudioInput::Access::authorized, 0, 0},
      {"signed in, keys cannot be posted", true, false, AudioInput::Access::authorized, 1, 0},
      {"signed in, microphone not asked yet", true, true, AudioInput::Access::notDetermined, 1, 0},
      {"signed in, microphone denied", true, true, AudioInput::Access::denied, 1, 0},
      {"signed out", false, false, AudioInput::Access::denied, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh program for each row, because the choice is made once, while launching.
    App app(c.signedIn);
    app.world.desktop.keys->postable = c.keysPostable;
    app.world.audio->accessState = c.microphone;
    app.launch();
    EXPECT_EQ(app.settingsShown, c.settings);
    EXPECT_EQ(app.signInShown, c.signIn);

    // The item shows the wing at rest and has its menu; the keys and the account check are running.
    ASSERT_EQ(app.bar->items.size(), 1u);
    ASSERT_EQ(app.item().icons.size(), 1u);
    EXPECT_EQ(app.item().icons[0], Wing::menuIcon({}));
    // The item is asked for its delegate through a weak pointer, and locking it has to give the
    // very delegate that was launched.
    EXPECT_EQ(app.item().delegate.lock(), app.delegate);
    EXPECT_EQ(app.world.keyMonitor->watchers(), 1u);
    EXPECT_EQ(app.checks(), c.signedIn ? 1u : 0u);  // signed out there is no saved sign-in to check
    EXPECT_TRUE(app.delegate->iconTimer.has_value());
    EXPECT_EQ(app.world.desktop.workspace->wakeObservers(), 1u);
  }
}

TEST(AppDelegateTest, TheSettingsWindowComesToTheFrontAndIsKeptForTheNextTime) {
  App app;
  // Has to come before launch, which builds the real windows only when this is set.
  app.windows = std::make_shared<FakeWindows>();
  // A missing permission makes start-up open the settings window by itself.
  app.world.desktop.keys->postable = false;
  app.launch();
  auto made = app.windows->ofKind(WindowKind::settings);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0]->visible);
  EXPECT_TRUE(made[0]->key);
  EXPECT_TRUE(app.windows->ofKind(WindowKind::signIn).empty());

  made[0]->close();
  app.menu();
  EXPECT_TRUE(app.item().choose("Settings…"));
  // Closing does not throw the window away: choosing Settings again shows the same one, so there
  // is still exactly one of its kind.
  EXPECT_EQ(app.windows->ofKind(WindowKind::settings).size(), 1u);
  EXPECT_TRUE(made[0]->visible);
  EXPECT_TRUE(made[0]->key);

  // Signing out brings up the sign-in window.
  app.world.account->signedIn = false;
  // The sign-in change reaches the delegate only when the loop runs.
  app.world.loop.runUntilIdle();
  auto signIn = app.windows->ofKind(WindowKind::signIn);
  ASSERT_EQ(signIn.size(), 1u);
  EXPECT_TRUE(signIn[0]->visible);
}

// Posting and catching keys need no accessibility bus on this desktop; only the caret wing and
// in-place corrections do, and they go quietly. So nothing is left to set up and nothing says so.
TEST(AppDelegateTest, WithoutTheAccessibilityBusNothingIsLeftToSetUp) {
  App app;
  app.windows = std::make_shared<FakeWindows>();
  app.world.desktop.accessibility->available = false;
  app.launch();
  EXPECT_EQ(app.settingsShown, 0);
  // With setup unfinished the first line would be "Finish setup in Settings…" instead.
  EXPECT_EQ(app.menu().at(0).title, "Hold Right Alt and talk");

  ASSERT_TRUE(app.item().choose("Settings…"));
  // Guards the dereference in the loop below; the model is looked at only after the window has
  // been shown.
  ASSERT_TRUE(app.settingsWindow->model());
  for (const auto& row : app.settingsWindow->model()->setUpRows()) {
    EXPECT_TRUE(row.done) << row.title;
  }
}

TEST(AppDelegateTest, TheTestCopyStopsAfterTheStatusItemAndTheDropWing) {
  // Signed out on purpose: an ordinary launch would now ask for the sign-in window, so the zero
  // further down shows that the test copy never gets that far.
  App app(false, true);
  app.launch();
  ASSERT_EQ(app.bar->items.size(), 1u);
  EXPECT_EQ(app.item().icons.size(), 1u);
  EXPECT_EQ(app.item().menusAttached, 1);
  EXPECT_EQ(app.world.keyMonitor->watchers(), 0u);  // no key is watched
  // Dragging is the one thing the test copy still watches for, because the drop wing depends on
  // it.
  EXPECT_EQ(app.world.drags->draggedMonitors(), 1u);
  EXPECT_EQ(app.signInShown, 0);
  EXPECT_EQ(app.settingsShown, 0);
  EXPECT_FALSE(app.delegate->iconTimer.has_value());
  EXPECT_FALSE(app.delegate->signedInWatch.has_value());
  EXPECT_EQ(app.world.desktop.workspace->wakeObservers(), 0u);
  EXPECT_EQ(app.world.link->toggleObservers(), 0u);
  // Gives delayed work its chance to happen, so that the missing requests and the single icon mean
  // something.
  app.world.settle();
  EXPECT_TRUE(app.world.account.http->requests().empty());
  EXPECT_EQ(app.item().icons.size(), 1u);
}

TEST(AppDelegateTest, TheControllerAsksForTheSameSignInWindow) {
  App app(false);
  app.launch();
  ASSERT_EQ(app.signInShown, 1);
  // Launch left the dictation services without a sign-in callback, so this key press shows that
  // the delegate filled it in with its own. The count goes from 1 at start-up to 2.
  app.world.keyMonitor->flagsChanged(61, 0x80000 | 0x40, app.world.loop.now());  // the talk key
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.signInShown, 2);
  // Signed out, the key leads to the window instead of a recording.
  EXPECT_FALSE(app.delegate->dictation->recording());
}

// --- The account

TEST(AppDelegateTest, OnlyAChangeToSignedOutBringsUpTheSignInWindow) {
  App app;
  app.launch();
  // The account is changed directly, which keeps the service and its answers out of this test.
  QuorvaneAccount& account = *app.world.account;
  ASSERT_EQ(app.signInShown, 0);

  account.signedIn = true;  // the same value again
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.signInShown, 0);

  account.signedIn = false;
  EXPECT_EQ(app.signInShown, 0);  // delivered on the main loop, not from inside the change
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.signInShown, 1);

  account.signedIn = false;  // still signed out
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.signInShown, 1);

  // Signing in shows nothing itself, but it makes the next sign-out a change again, so the window
  // comes up a second time.
  account.signedIn = true;  // signing in again
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.signInShown, 1);

  account.signedIn = false;
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.signInShown, 2);
}

TEST(AppDelegateTest, WakingReChecksTheAccountAndA401SignsOutOnce) {
  App app;
  app.launch();
  app.world.settle();
  // This first check belongs to the launch; the one caused by waking has to make it two.
  EXPECT_EQ(app.checks(), 1u);
  EXPECT_TRUE(app.world.account->signedIn.get());

  // The service has forgotten this computer meanwhile.
  app.world.account.http->setHandler([](const HttpRequest& request) {
    // Only the sign-in check gets the 401. Other requests get a 404, so the sign-out can be put
    // down to this one answer.
    if (request.url.ends_with("desktop-api/me")) return FakeHttpAnswer::json(401, {{"error", "Signed out."}});
    return FakeHttpAnswer::json(404, {{"error", "Not here."}});
  });
  app.world.desktop.workspace->wake();
  app.world.settle();
  EXPECT_EQ(app.checks(), 2u);
  EXPECT_FALSE(app.world.account->signedIn.get());
  // The refused check turns the account's sign-in value off, and that change is what brings up the
  // window.
  EXPECT_EQ(app.signInShown, 1);

  // Another wake finds no saved sign-in and asks the service nothing.
  app.world.desktop.workspace->wake();
  app.world.settle();
  EXPECT_EQ(app.checks(), 2u);
  EXPECT_EQ(app.signInShown, 1);
}

// --- The icon

TEST(AppDelegateTest, MenuIconGeometry) {
  // The icon draws the wing at two points per unit: the resting width of 2 becomes 4, and right
  // ends of 2.5 and -0.5 become 21.5 and 15.5.
  const MenuIcon rest = Wing::menuIcon({});
  EXPECT_EQ(rest.size, (Size{22, 18}));
  EXPECT_EQ(rest.description, "Quorvane Voice");
  EXPECT_TRUE(rest.bands.empty());
  // Each feather at rest is 4 points long and 1.6 high, two points below the last; the outer feathers
  // reach furthest right.
  const std::vector<Rect> atRest = {{17.5, 2, 4, 1.6}, {15.5, 4, 4, 1.6},  {13.5, 6, 4, 1.6},
                                    {11.5, 8, 4, 1.6}, {13.5, 10, 4, 1.6}, {15.5, 12, 4, 1.6},
                                    {17.5, 14, 4, 1.6}};
  EXPECT_EQ(rest.filled, atRest);

  // Full levels grow every feather leftwards from the same right end; the middle one reaches the left
  // edge of the image, and nothing leaves it.
  const std::vector<float> loud(7, 1.0f);
  const MenuIcon full = Wing::menuIcon(loud);
  // The icon carries the levels it was made from, so two icons can differ in their bands even when
  // their feathers look alike.
  EXPECT_EQ(full.bands, loud);
  ASSERT_EQ(full.filled.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(full.filled[i].maxX(), atRest[i].maxX());
    // Twice the full width of 7.5.
    EXPECT_DOUBLE_EQ(full.filled[i].width, 15);
    EXPECT_DOUBLE_EQ(full.filled[i].y, atRest[i].y);
    EXPECT_GE(full.filled[i].minX(), 0);
    EXPECT_LE(full.filled[i].maxY(), 18);
  }
  // The middle feather ends at 15.5, and 15.5 - 15 = 0.5 keeps it just inside the image.
  EXPECT_DOUBLE_EQ(full.filled[3].x, 0.5);

  // A missing band counts as silence.
  const std::vector<float> one = {0.5f};
  const MenuIcon partial = Wing::menuIcon(one);
  // Half a level gives 2 x (2 + 2.75) = 9.5 points; the six bands left out stay as at rest.
  EXPECT_DOUBLE_EQ(partial.filled[0].width, 2 * (2 + 5.5 * 0.5));
  for (size_t i = 1; i < 7; ++i) EXPECT_EQ(partial.filled[i], atRest[i]);
}

TEST(AppDelegateTest, TheIconMovesOnlyWhileListeningAndOnlyWhenTheBandsChange) {
  App app;
  app.launch();
  // A reference to the fake's own record, so its size grows as the delegate draws.
  auto& icons = app.item().icons;
  Dictation& dictation = *app.delegate->dictation;
  app.world.advance(1);
  EXPECT_EQ(icons.size(), 1u);  // idle: nothing to redraw

  dictation.begin(false);
  ASSERT_TRUE(dictation.listening.get());
  // One tick is enough for the first icon of a recording, drawn from the overlay's current bands.
  app.world.advance(AppDelegate::iconInterval);
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons.back(), Wing::menuIcon(dictation.overlay->model->bands.get()));

  // While the voice comes in, every tick with new bands redraws, and only those.
  app.world.speak(spoken());
  // Makes sure the loop below has several icons to compare; with too few it would pass without
  // proving anything.
  ASSERT_GT(icons.size(), 5u);
  // Index 0 is the resting icon and index 1 the first one of the recording, so comparing with the
  // one before starts at 2.
  for (size_t i = 2; i < icons.size(); ++i) {
    EXPECT_EQ(icons[i].bands.size(), 7u);
    EXPECT_NE(icons[i].bands, icons[i - 1].bands);
  }
  bool grew = false;
  // 4 points is the resting length, so a longer middle feather means the voice really reached the
  // icon.
  for (const auto& icon : icons) grew = grew || icon.filled[3].width > 4;
  EXPECT_TRUE(grew);
  app.world.advance(AppDelegate::iconInterval);  // the tick after the last block
  EXPECT_EQ(icons.back().bands, dictation.overlay->model->bands.get());

  // No new audio: the bands stand still and so does the icon.
  size_t drawn = icons.size();
  app.world.advance(1);
  EXPECT_EQ(icons.size(), drawn);

  // The recording ends: the next tick puts the wing at rest, and that is all.
  dictation.cancel();
  // Ending the recording draws nothing by itself. The timer's next tick notices it, puts the wing
  // at rest and then has nothing more to draw.
  EXPECT_EQ(icons.size(), drawn);
  app.world.advance(AppDelegate::iconInterval);
  ASSERT_EQ(icons.size(), drawn + 1);
  EXPECT_EQ(icons.back(), Wing::menuIcon({}));
  app.world.advance(1);
  EXPECT_EQ(icons.size(), drawn + 1);
}

TEST(AppDelegateTest, AnIdleProgramHasNoTimerUntilTheDayChanges) {
  App app;
  app.launch();
  app.world.settle();
  // The timer object may still be there; what counts is that it no longer waits to fire.
  EXPECT_FALSE(app.delegate->iconTimer && app.delegate->iconTimer->pending());
  // Only the midnight refresh of the words-today line is left, hours away.
  ASSERT_EQ(app.world.loop.pendingTimers(), 1u);
  std::optional<double> next = app.world.loop.nextTimerIn();
  ASSERT_TRUE(next.has_value());
  // More than a minute rules out a fast repeating timer, and the upper bound says the refresh
  // comes with the next change of day.
  EXPECT_GT(*next, 60.0);
  EXPECT_LE(*next, 24 * 3600.0 + 1);

  // A recording starts the icon timer again, and it stops one tick after the recording.
  Dictation& dictation = *app.delegate->dictation;
  dictation.begin(false);
  ASSERT_TRUE(dictation.listening.get());
  // Checked before any time passes: the recording itself restarts the timer.
  EXPECT_TRUE(app.delegate->iconTimer && app.delegate->iconTimer->pending());
  dictation.cancel();
  // The timer needs this last tick to draw the resting wing, and only then lets itself stop.
  app.world.advance(AppDelegate::iconInterval);
  EXPECT_FALSE(app.delegate->iconTimer && app.delegate->iconTimer->pending());
  EXPECT_EQ(app.item().icons.back(), Wing::menuIcon({}));
}

TEST(AppDelegateTest, TheItemHearsOfEveryChangeToWhatTheMenuShows) {
  App app;
  app.launch();
  struct Case {
    const char* name;
    // Each change works on the same running program, so the effects add up and the order of the
    // rows matters: an entry is added before the history is cleared, and signing out comes last.
    std::function<void(App&)> change;
  };
  const std::vector<Case> cases = {
      {"a new dictation", [](App& a) { a.addEntries(1); }},
      {"the history cleared", [](App& a) { a.delegate->clearHistory(); }},
      {"the talk key", [](App& a) { a.world.settings.trigger = TriggerKey::rightCommand; }},
      {"tap to toggle", [](App& a) { a.world.settings.tapToToggle = true; }},
      {"the engine", [](App& a) { a.world.settings.engine = Settings::Engine::apple; }},
      {"signing out", [](App& a) { a.world.account->signedIn = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = app.item().menuChanges;
    c.change(app);
    app.world.loop.runUntilIdle();
    // At least one more is asked for, not exactly one, because a single change may be reported
    // more than once.
    EXPECT_GT(app.item().menuChanges, before);
  }

  // The words-today line changes with the day: the item hears of it at midnight, and again a day later.
  // The on-device engine chosen above has its unused model let go first.
  app.world.advance(OnDeviceModel::idleSeconds + 1);
  app.world.settle();
  // Taken after the model has been let go and the loop has settled, so the exact count below
  // belongs to midnight alone.
  int before = app.item().menuChanges;
  // With the other timers gone, the next one due is the midnight refresh, and advancing by exactly
  // this much makes it fire.
  std::optional<double> midnight = app.world.loop.nextTimerIn();
  ASSERT_TRUE(midnight.has_value());
  app.world.advance(*midnight);
  EXPECT_EQ(app.item().menuChanges, before + 1);
  // A new timer here shows that the refresh sets itself up again for the following day.
  std::optional<double> next = app.world.loop.nextTimerIn();
  ASSERT_TRUE(next.has_value());
  EXPECT_NEAR(*next, 24 * 3600.0, 3600.0 + 1);  // a daylight-saving change moves it by an hour
}

// New entries and a changed setting, which would both be reported in the ordinary program, leave
// the item alone here. No midnight timer is set either, since this menu has no words-today line.
TEST(AppDelegateTest, TheTestCopysMenuNeverChanges) {
  App app(false, true);
  app.launch();
  app.addEntries(2);
  app.world.settings.tapToToggle = true;
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.item().menuChanges, 0);
  EXPECT_EQ(app.world.loop.pendingTimers(), 0u);
}

// --- The menu

TEST(AppDelegateTest, TheMenuWhileSignedOutOffersSignInSettingsAndQuit) {
  // No talk hints, history or words-today line appear until someone is signed in.
  App app(false);
  app.launch();
  const std::vector<MenuItem> expected = {
      MenuItem::command("Sign in to use Quorvane Voice…", MenuAction::openSignIn),
      MenuItem::separatorItem(),
      MenuItem::command("Settings…", MenuAction::openSettings, ","),
      MenuItem::command("Quit Quorvane Voice", MenuAction::quit, "q"),
  };
  EXPECT_EQ(app.menu(), expected);

  EXPECT_TRUE(app.item().choose("Sign in to use Quorvane Voice…"));
  // The launch already asked for the window once.
  EXPECT_EQ(app.signInShown, 2);
  EXPECT_TRUE(app.item().choose("Settings…"));
  EXPECT_EQ(app.settingsShown, 1);
  EXPECT_TRUE(app.item().choose("Quit Quorvane Voice"));
  EXPECT_EQ(app.quits, 1);
}

TEST(AppDelegateTest, TheTestCopysMenuHasExactlyTwoItems) {
  // Signed in and with a history, which shows that the short menu comes from being the test copy
  // and not from having nothing to list.
  App app(true, true);
  app.addEntries(3);
  app.launch();
  const std::vector<MenuItem> expected = {
      MenuItem::info("Test copy: drag something to try it"),
      MenuItem::command("Quit Test Copy", MenuAction::quit, "q"),
  };
  EXPECT_EQ(app.menu(), expected);
  EXPECT_FALSE(app.menu()[0].enabled);
  EXPECT_TRUE(app.item().choose("Quit Test Copy"));
  EXPECT_EQ(app.quits, 1);
}

TEST(AppDelegateTest, TheFirstLinesTellHowToTalkOrToFinishSetup) {
  struct Case {
    const char* name;
    bool keysPostable;
    TriggerKey trigger;
    bool tapToToggle;
    std::vector<std::string> lines;
  };
  // When keys cannot be posted, one setup line takes the place of the two hints about holding
  // keys. The last line remains and follows the tap setting in both cases.
  const std::vector<Case> cases = {
      {"set up, right Alt",
       true,
       TriggerKey::rightOption,
       false,
       {"Hold Right Alt and talk", "Hold Super+Alt and ask quorVane",
        "Double-tap it to keep listening hands-free"}},
      {"set up, right Super, tap to toggle",
       true,
       TriggerKey::rightCommand,
       true,
       {"Hold Right Super and talk", "Hold Super+Alt and ask quorVane",
        "Tap it to start, tap again to stop"}},
      {"set up, Menu",
       true,
       TriggerKey::fn,
       false,
       {"Hold Menu and talk", "Hold Super+Alt and ask quorVane",
        "Double-tap it to keep listening hands-free"}},
      {"keys cannot be posted",
       false,
       TriggerKey::rightOption,
       true,
       {"Finish setup in Settings…", "Tap it to start, tap again to stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.world.desktop.keys->postable = c.keysPostable;
    app.world.settings.trigger.set(c.trigger);
    app.world.settings.tapToToggle.set(c.tapToToggle);
    // The permission and both settings are in place before the delegate starts.
    app.launch();
    std::vector<std::string> expected = c.lines;
    // These three close the menu in each row, as there is no history here to add anything between.
    for (const char* tail : {"---", "Settings…", "Quit Quorvane Voice"}) expected.push_back(tail);
    const auto& items = app.menu();
    EXPECT_EQ(titles(items), expected);
    // The hints are there to be read: they are disabled and carry no action.
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_FALSE(items[i].enabled);
      EXPECT_EQ(items[i].action, MenuAction::none);
    }
  }
}

TEST(AppDelegateTest, TheMenuFollowsTheHistory) {
  struct Case {
    size_t entries;
    std::vector<std::string> lines;  // after the separator under the first lines
    size_t recent;                   // entries in the submenu
  };
  // One entry gets only Paste Last Again and Copy Last, since a submenu would repeat it. From two
  // on there is a Recent submenu, and with 20 entries it stops at 15.
  const std::vector<Case> cases = {
      {0, {"Settings…", "Quit Quorvane Voice"}, 0},
      {1, {"Paste Last Again", "Copy Last: entry 1", "---", "Settings…", "Quit Quorvane Voice"}, 0},
      {2,
       {"Paste Last Again", "Copy Last: entry 2", "Recent (click to copy)", "---", "Settings…",
        "Quit Quorvane Voice"},
       2},
      {20,
       {"Paste Last Again", "Copy Last: entry 20", "Recent (click to copy)", "---", "Settings…",
        "Quit Quorvane Voice"},
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    App app;
    app.addEntries(c.entries);
    app.launch();
    const auto& items = app.menu();
    // Three hints, plus the words-today line once something was dictated. With two entries this is
    // 4, so the separator is at index 4, Paste Last Again at 5, Copy Last at 6 and Recent at 7.
    const size_t head = 3 + (c.entries > 0 ? 1 : 0);  // how to talk, ask, tap, words today
    // The leading lines are taken from the menu itself, so their wording is not checked here; this
    // test is about what follows them.
    std::vector<std::string> expected = titles(std::vector<MenuItem>(items.begin(), items.begin() + head));
    expected.push_back("---");
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(titles(items), expected);
    if (c.entries == 0) continue;

    const MenuItem& copyLast = items[head + 2];
    EXPECT_EQ(copyLast.action, MenuAction::copyEntry);
    EXPECT_EQ(copyLast.represented, "entry " + std::to_string(c.entries));
    EXPECT_EQ(items[head + 1].action, MenuAction::pasteLast);
    if (c.recent == 0) continue;

    const MenuItem& recent = items[head + 3];
    EXPECT_TRUE(recent.enabled);
    // The parent item only opens the submenu and does nothing itself.
    EXPECT_EQ(recent.action, MenuAction::none);
    std::vector<MenuItem> expectedSubmenu;
    for (size_t i = 0; i < c.recent; ++i) {
      // With 20 entries this runs from "entry 20" down to "entry 6", leaving out the five oldest.
      std::string text = "entry " + std::to_string(c.entries - i);  // newest first
      expectedSubmenu.push_back(entryItem(text, text));
    }
    // The separator and Clear History come on top of the 15 entries, not out of their number.
    expectedSubmenu.push_back(MenuItem::separatorItem());
    expectedSubmenu.push_back(MenuItem::command("Clear History", MenuAction::clearHistory));
    EXPECT_EQ(recent.submenu, expectedSubmenu);
  }
}

TEST(AppDelegateTest, PreviewsShowFortyCharactersAndLineBreaksAsSpaces) {
  const std::string forty(40, 'a');
  // Three people joined by two invisible joiners: five code points that have to be counted, and
  // cut, as one character.
  const std::string family = "👨‍👩‍👧";  // one user-perceived character of several code points
  std::string fortyFamilies;
  for (int i = 0; i < 40; ++i) fortyFamilies += family;
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The ellipsis appears only when something was cut, so exactly 40 characters stay as they are. A
  // carriage return and line feed together give one space. In the row with 38 letters, the break
  // and the b make 40, so nothing is dropped.
  const std::vector<Case> cases = {
      {"exactly 40", forty, forty},
      {"41", forty + "b", forty + "…"},
      {"line breaks", "first line\nsecond\r\nthird", "first line second third"},
      {"a break past the cut", forty + "\nmore", forty + "…"},
      {"a break inside the first 40", std::string(38, 'a') + "\nb", std::string(38, 'a') + " b"},
      {"characters, not bytes", fortyFamilies, fortyFamilies},
      {"41 characters of several code points", fortyFamilies + family, fortyFamilies + "…"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppDelegate::preview(c.text), c.shown);
  }

  // In the menu: the item shows the preview, and copies the whole text.
  App app;
  // A second entry is needed for the Recent submenu to exist at all; with one entry there would be
  // only Copy Last.
  app.world.history->add(History::Entry::make(app.world.loop.wallNow(), "older", "older", 1));
  const std::string text = "Dear Sam,\nthanks for the notes from Tuesday's call.\nBest, Anna";
  app.world.history->add(History::Entry::make(app.world.loop.wallNow(), text, text, 1));
  app.launch();
  app.menu();
  // Exactly 40 characters up to "Tues", then the ellipsis. The line break after "Sam," counts as
  // one of them.
  const std::string shown = "Dear Sam, thanks for the notes from Tues…";
  EXPECT_TRUE(app.item().choose(shown));  // the Recent entry
  EXPECT_EQ(app.world.desktop.pasteboard->data(0, Pasteboard::plainText), text);
  EXPECT_EQ(app.world.desktop.pasteboard->itemCount(), 1u);
  // Replaces the copied text first, so the check below can't pass on what the earlier click left
  // behind.
  app.world.desktop.pasteboard->copyFromElsewhere({{{"text/plain;charset=utf-8", "something else"}}});
  EXPECT_TRUE(app.item().choose("Copy Last: " + shown));
  EXPECT_EQ(app.world.desktop.pasteboard->data(0, Pasteboard::plainText), text);
}

TEST(AppDelegateTest, CopyingAnItemWithoutTextLeavesThePasteboardAlone) {
  App app;
  app.launch();
  app.world.desktop.pasteboard->copyFromElsewhere({{{"text/plain;charset=utf-8", "mine"}}});
  // The content alone would not reveal a rewrite with the same text, so the change count is
  // compared as well.
  const int64_t count = app.world.desktop.pasteboard->changeCount();
  // This item has a title but was given no represented text, and the title is not copied in its
  // place.
  app.delegate->copyEntry(MenuItem::command("Copy Last: ", MenuAction::copyEntry));
  EXPECT_EQ(app.world.desktop.pasteboard->changeCount(), count);
  EXPECT_EQ(app.world.desktop.pasteboard->plainString(), "mine");
}

TEST(AppDelegateTest, TheWordsTodayLineCountsOnlyToday) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, std::string>> entries;  // seconds before now, text
    std::string line;                                     // empty: no line
  };
  // Two days back can't fall on the same calendar day, whatever time the virtual clock shows.
  const double twoDays = 2 * 86400;
  // Words are separated by any white space, including line breaks and double spaces: 3 + 4 = 7,
  // with the older entry left out. The line keeps the plural even for one word.
  const std::vector<Case> cases = {
      {"nothing dictated", {}, ""},
      {"only on other days", {{twoDays, "one two three"}}, ""},
      {"today and before",
       {{twoDays, "not counted at all"}, {0, "one two three"}, {0, "four\nfive  six seven"}},
       "7 words today"},
      {"one word", {{0, "hello"}}, "1 words today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    for (const auto& [ago, text] : c.entries)
      app.world.history->add(History::Entry::make(app.world.loop.wallNow().adding(-ago), text, text, 1));
    app.launch();
    const auto& items = app.menu();
    // Indices 0 to 2 are the three hints, so the line, if there is one, is at 3 and pushes the
    // separator to 4. Entries from other days alone leave the separator at 3.
    if (c.line.empty()) {
      EXPECT_TRUE(items[3].separator);
    } else {
      EXPECT_EQ(items[3].title, c.line);
      EXPECT_FALSE(items[3].enabled);
      EXPECT_TRUE(items[4].separator);
    }
  }
}

TEST(AppDelegateTest, PasteLastAgainAndClearHistory) {
  App app;
  app.addEntries(2);
  app.launch();
  app.menu();
  EXPECT_TRUE(app.item().choose("Paste Last Again"));
  // Lets the paste finish, since choosing the item does not complete it on the spot.
  app.world.loop.runUntilIdle();
  EXPECT_EQ(app.world.desktop.field->text(), "entry 2");
  // Pasting again is not a new dictation, so no third entry is added.
  EXPECT_EQ(app.world.history->entries.get().size(), 2u);

  // The item is inside the Recent submenu, and choosing by title finds it there. Two entries were
  // added so that the submenu exists.
  EXPECT_TRUE(app.item().choose("Clear History"));
  EXPECT_TRUE(app.world.history->entries.get().empty());
  // A second history read from the same file shows that clearing reached the disk and not just the
  // list in memory.
  History reloaded(app.world.history->file());
  EXPECT_TRUE(reloaded.entries.get().empty());  // saved
  // Reopens the menu after the clearing, so the next line looks for Paste Last Again in the
  // current items rather than the old ones.
  EXPECT_EQ(titles(app.menu()).back(), "Quit Quorvane Voice");
  EXPECT_FALSE(app.item().choose("Paste Last Again"));
}

// --- Exit

TEST(AppDelegateTest, ExitTellsOtherProcessesThatNothingIsRecordedExceptInTheTestCopy) {
  for (bool testCopy : {false, true}) {
    SCOPED_TRACE(testCopy ? "test copy" : "the program");
    App app(true, testCopy);
    app.launch();
    // Drops whatever the launch announced, leaving only what termination sends.
    app.world.link->posted.clear();
    app.delegate->applicationWillTerminate();
    if (testCopy) {
      EXPECT_TRUE(app.world.link->posted.empty());
    } else {
      // Exactly one message saying that nothing is being recorded, sent even though no recording
      // was ever started.
      EXPECT_EQ(app.world.link->posted, (std::vector<FakeVoiceLinkTransport::State>{{false, {}}}));
    }
  }
}

}  // namespace
}  // namespace qv
