/*
 * Tests the settings form against fakes for the desktop, the account and the clock. A shared
 * fixture owns the stores and fakes and builds a model around them. The tests then change a fake,
 * a store or the model and check the rows, sections, stored preferences and change notifications
 * that follow. Time moves only when a test drives the virtual loop, so the one-second permission
 * reads and queued tasks run at known points. Table-driven suites cover the speech row, the
 * permission buttons and the switches, and the last tests drive the window that holds the model.
 */
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeAudioInput.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeSpeechRecognizer.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/FakeSystemSettings.h"
#include "platform/fake/FakeWindows.h"
#include "platform/fake/VirtualLoop.h"
#include "stores/History.h"
#include "stores/Settings.h"
#include "support/Files.h"
#include "ui/SettingsModel.h"
#include "ui/SettingsWindow.h"

namespace qv {
namespace {

using Action = SettingsModel::Action;
using Row = SettingsModel::Row;
using Switch = SettingsModel::Switch;
using Item = SettingsModel::TalkingItem;
using Kind = SettingsModel::TalkingItem::Kind;
using Authorization = SpeechRecognizer::Authorization;

// The wording below is compared character for character with what the model returns, so a change
// of text in the form has to be made here as well. The ellipsis is the single character U+2026,
// not three dots.
const std::string kAllow = "Allow\u2026";
const std::string kSignIn = "Sign in\u2026";
const std::string kMicrophoneDetail = "So it can hear you while you hold the key.";
const std::string kAccessibilityDetail = "So it can see the talk key in any app and paste the words in.";
const std::string kSpeechDetail =
    "For the live words as you speak (the on-device recognizer's, on this computer).";
const std::string kSignedOutDetail =
    "Sign in so it can listen - quorVane does the transcribing and clean-up.";
const std::string kSignedInDetail =
    "Voice typing and clean-up run through your account - no keys needed on this computer.";
// Expected while tapToToggle is on; kHoldCaption takes its place when the switch is off.
const std::string kTapCaption =
    "Tap the key and talk - it keeps listening until you tap it again. Holding it down and letting go works "
    "too. Esc cancels.";
const std::string kHoldCaption =
    "Hold it, talk, let go. Double-tap to keep listening hands-free (tap again to finish). Esc cancels.";
// Starts with a space because the number of entries goes directly in front: "2" + kHistoryTail
// reads "2 recent dictations, ...".
const std::string kHistoryTail =
    " recent dictations, kept only on this computer. Find them in the panel icon.";

// The shared stores and the desktop's permissions around one settings form, everything granted and
// signed in unless a test says otherwise.
class SettingsModelTest : public ::testing::Test {
 protected:
  // Members are built in the order written and destroyed in reverse, so the loop comes first: it
  // has to exist before the scope that refers to it and outlive everything declared after it.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  test::TempDir dir;
  // Has two ways in: account. reaches the fake's own parts, such as defaults and http, while
  // account-> goes through its arrow operator to the account state, such as signedIn and email.
  FakeAccount account;
  std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
  // Shares account.defaults, which is why tests can check a stored preference through
  // account.defaults. The last argument uses shared_ptr's aliasing constructor: it points at the
  // signedIn member but shares ownership of the whole account, so the account cannot be freed
  // while the settings still watch that flag.
  Settings settings{account.defaults, loginItems,
                    std::shared_ptr<const Observable<bool>>(account.account, &account.account->signedIn)};
  History history{dir.path() / "history.json"};
  std::shared_ptr<FakeKeyPoster> keys = std::make_shared<FakeKeyPoster>(std::make_shared<FakePasteboard>());
  std::shared_ptr<FakeAudioInput> audio = std::make_shared<FakeAudioInput>();
  std::shared_ptr<FakeSpeechRecognizer> speech = std::make_shared<FakeSpeechRecognizer>();
  std::shared_ptr<FakeSystemSettings> system = std::make_shared<FakeSystemSettings>();
  // Raised by the showSignIn callback, so a test can tell whether, and how often, the sign-in
  // window was asked for.
  int signInShown = 0;

  // Hands out the fixture's own stores and fakes rather than new ones, so a test can change a fake
  // after the model is built and the model sees it. Settings and history go in by address and the
  // callback captures this, so a model must not outlive the fixture.
  SettingsModel::Services services() {
    SettingsModel::Services s;
    s.settings = &settings;
    s.history = &history;
    s.account = account.account;
    s.keys = keys;
    s.audio = audio;
    s.speech = speech;
    s.systemSettings = system;
    s.showSignIn = [this] { ++signInShown; };
    return s;
  }
  // State that a model should start with has to be set before this call; later changes reach it
  // through notifications or the timed permission read.
  std::shared_ptr<SettingsModel> make() { return SettingsModel::create(services()); }

  // Covers the four things the set-up rows report, one line for each row.
  void denyEverything() {
    keys->postable = false;
    audio->accessState = AudioInput::Access::denied;
    speech->status = Authorization::denied;
    account->signOutLocally();
  }

  static std::vector<std::string> titles(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.title);
    return out;
  }
  // Matches on kind as well as text, so a toggle that happens to carry the same words does not
  // count as a caption.
  static bool hasCaption(const std::vector<Item>& items, const std::string& text) {
    for (const auto& item : items)
      if (item.kind == Kind::caption && item.text == text) return true;
    return false;
  }
  // The item's toggle is optional; an empty one never equals a Switch, so items without a switch
  // cannot match.
  static bool hasToggle(const std::vector<Item>& items, Switch which) {
    for (const auto& item : items)
      if (item.kind == Kind::toggle && item.toggle == which) return true;
    return false;
  }
};

// --- "Set up".

TEST_F(SettingsModelTest, WithEverythingGrantedEveryRowIsCheckedWithoutButtons) {
  auto model = make();
  auto rows = model->setUpRows();
  EXPECT_EQ(titles(rows), (std::vector<std::string>{"Microphone", "Accessibility", "Speech Recognition",
                                                    "quorVane account"}));
  for (const auto& row : rows) {
    EXPECT_TRUE(row.done) << row.title;
    EXPECT_EQ(row.button, std::nullopt) << row.title;
  }
  // The account row is last in the list, so back() picks it out here and in the tests below.
  EXPECT_EQ(rows.back().detail, kSignedInDetail);
}

TEST_F(SettingsModelTest, WithNothingGrantedEveryRowOffersItsButton) {
  denyEverything();
  auto model = make();
  // Compares whole rows, so title, state, explanation, button text and action are all pinned
  // together with the order.
  EXPECT_EQ(model->setUpRows(),
            (std::vector<Row>{
                {"Microphone", false, kMicrophoneDetail, kAllow, Action::allowMicrophone},
                {"Accessibility", false, kAccessibilityDetail, kAllow, Action::allowAccessibility},
                {"Speech Recognition", false, kSpeechDetail, kAllow, Action::allowSpeech},
                {"quorVane account", false, kSignedOutDetail, kSignIn, Action::signIn},
            }));
}

// One line of the table: the three settings that decide whether the speech row is there, and the
// expected answer. The name becomes part of the test's name, so it may hold only characters that
// GoogleTest accepts there.
struct SpeechRowCase {
  std::string name;
  bool liveWords;
  bool liveTyping;
  Settings::Engine engine;
  bool shown;
};

class SettingsSpeechRow : public SettingsModelTest, public ::testing::WithParamInterface<SpeechRowCase> {};

TEST_P(SettingsSpeechRow, IsThereOnlyWhenSomethingRecognizesOnTheComputer) {
  const auto& c = GetParam();
  // The settings are written straight to the store before the model exists, so this checks the
  // state a form opens with rather than a live change.
  settings.liveWords = c.liveWords;
  settings.liveTyping = c.liveTyping;
  settings.engine = c.engine;
  auto model = make();
  EXPECT_EQ(model->showsSpeechRow(), c.shown);
  std::vector<std::string> expected{"Microphone", "Accessibility", "quorVane account"};
  // Position 2 lies between Accessibility and the account row, so a shown speech row becomes the
  // third of four.
  if (c.shown) expected.insert(expected.begin() + 2, "Speech Recognition");
  EXPECT_EQ(titles(model->setUpRows()), expected);
}

// Each of the last three cases turns on one reason alone: live words, live typing or the on-device
// engine. The first two have none, which shows that choosing either of the other engines does not
// bring the row in.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsSpeechRow,
    ::testing::Values(SpeechRowCase{"allOff", false, false, Settings::Engine::deepgram, false},
                      SpeechRowCase{"openAI", false, false, Settings::Engine::openAI, false},
                      SpeechRowCase{"liveWords", true, false, Settings::Engine::deepgram, true},
                      SpeechRowCase{"liveTyping", false, true, Settings::Engine::deepgram, true},
                      SpeechRowCase{"onDevice", false, false, Settings::Engine::apple, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsModelTest, TurningOffTheLiveOptionsRemovesTheSpeechRowAtOnce) {
  auto model = make();
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  // Relies on live words and live typing both being on to begin with. Four rows remain after the
  // first switch goes off and three after the second, with one notification for each switch, hence
  // two changes.
  model->setOn(Switch::liveWords, false);
  EXPECT_EQ(titles(model->setUpRows()).size(), 4u) << "live typing still needs it";
  model->setOn(Switch::liveTyping, false);
  EXPECT_EQ(titles(model->setUpRows()),
            (std::vector<std::string>{"Microphone", "Accessibility", "quorVane account"}));
  EXPECT_EQ(changes, 2);
}

TEST_F(SettingsModelTest, APermissionGrantedElsewhereShowsWithinASecond) {
  keys->postable = false;
  audio->accessState = AudioInput::Access::notDetermined;
  speech->status = Authorization::notDetermined;
  auto model = make();
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  // Long enough for three reads at one second each. They find the same values as before, so none
  // of them may notify.
  loop.advance(3);
  EXPECT_EQ(changes, 0) << "unchanged permissions do not redraw the form";

  keys->postable = true;
  audio->accessState = AudioInput::Access::authorized;
  speech->status = Authorization::authorized;
  loop.advance(1);
  EXPECT_TRUE(model->trusted.get());
  EXPECT_TRUE(model->microphone.get());
  EXPECT_TRUE(model->speech.get());
  // One notification for each of the three permissions that changed, although a single read found
  // them all.
  EXPECT_EQ(changes, 3);
  for (const auto& row : model->setUpRows()) {
    // The account row is left out because its state comes from the account and not from the
    // permission read.
    if (row.title != "quorVane account") {
      EXPECT_TRUE(row.done) << row.title;
    }
  }

  keys->postable = false;
  loop.advance(1);
  EXPECT_FALSE(model->trusted.get()) << "a permission taken back shows too";
}

TEST_F(SettingsModelTest, TheRefreshEndsWithTheModel) {
  auto model = make();
  EXPECT_EQ(loop.pendingTimers(), 1u);
  // A weak pointer does not keep the model alive, so after reset() it shows whether anything else,
  // such as the timer's callback, still owns it.
  std::weak_ptr<SettingsModel> weak = model;
  model.reset();
  EXPECT_TRUE(weak.expired()) << "the timer must not keep the model alive";
  // The timer has to be gone as soon as the model is, not merely find nothing to do when it next
  // fires.
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

// The starting state of both permissions, the button pressed and the calls expected from it. The
// two counters tell prompting the user apart from opening a settings page.
struct AllowCase {
  std::string name;
  Action action;
  AudioInput::Access microphone;
  Authorization speech;
  std::vector<std::string> systemCalls;  // on the desktop's settings, in order
  int microphoneRequests;
  int speechRequests;
};

class SettingsAllow : public SettingsModelTest, public ::testing::WithParamInterface<AllowCase> {};

// Each case presses one button. A permission that was never asked for leads to a prompt and no
// page; one already refused leads to its page and no prompt, since a desktop does not ask again
// after a refusal.
TEST_P(SettingsAllow, AsksOnceThenSendsTheUserToTheDesktopsSettings) {
  const auto& c = GetParam();
  audio->accessState = c.microphone;
  speech->status = c.speech;
  auto model = make();
  model->perform(c.action);
  // Lets work queued by the button finish before the counts are read.
  loop.runUntilIdle();
  EXPECT_EQ(system->calls, c.systemCalls);
  EXPECT_EQ(audio->requests, c.microphoneRequests);
  EXPECT_EQ(speech->authorizationRequests, c.speechRequests);
  EXPECT_EQ(signInShown, 0);
}

constexpr auto kNotAsked = AudioInput::Access::notDetermined;
constexpr auto kDenied = AudioInput::Access::denied;

// Accessibility differs from the other two: it requests trust and opens its page on the same
// press, in that order. Restricted speech is handled like denied speech, with the page opened and
// no request made. The permission not under test stays denied, and its request count must remain
// 0.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsAllow,
    ::testing::Values(
        AllowCase{
            "microphoneNeverAsked", Action::allowMicrophone, kNotAsked, Authorization::denied, {}, 1, 0},
        AllowCase{"microphoneDenied",
                  Action::allowMicrophone,
                  kDenied,
                  Authorization::denied,
                  {"open Privacy_Microphone"},
                  0,
                  0},
        AllowCase{"accessibility",
                  Action::allowAccessibility,
                  kDenied,
                  Authorization::denied,
                  {"requestTrust", "open Privacy_Accessibility"},
                  0,
                  0},
        AllowCase{"speechNeverAsked", Action::allowSpeech, kDenied, Authorization::notDetermined, {}, 0, 1},
        AllowCase{"speechDenied",
                  Action::allowSpeech,
                  kDenied,
                  Authorization::denied,
                  {"open Privacy_SpeechRecognition"},
                  0,
                  0},
        AllowCase{"speechRestricted",
                  Action::allowSpeech,
                  kDenied,
                  Authorization::restricted,
                  {"open Privacy_SpeechRecognition"},
                  0,
                  0}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsModelTest, AnAnsweredPromptShowsWithoutWaitingForTheNextRead) {
  audio->accessState = AudioInput::Access::notDetermined;
  speech->status = Authorization::notDetermined;
  auto model = make();
  model->perform(Action::allowMicrophone);
  model->perform(Action::allowSpeech);
  // Runs what is already queued without moving time on, so the one-second read cannot be what
  // brought the new values in.
  loop.runUntilIdle();  // the clock stands still
  EXPECT_TRUE(model->microphone.get());
  EXPECT_TRUE(model->speech.get());
}

TEST_F(SettingsModelTest, ADesktopWithoutThePageOpensNothing) {
  audio->accessState = kDenied;
  // With no pages known to the desktop, both buttons still have to work without opening anything.
  // The single trust request comes from the accessibility button.
  system->panes.clear();
  auto model = make();
  model->perform(Action::allowMicrophone);
  model->perform(Action::allowAccessibility);
  EXPECT_TRUE(system->opened.empty());
  EXPECT_EQ(system->trustRequests, 1) << "the trust prompt does not depend on a page";
}

TEST_F(SettingsModelTest, SignInOpensTheSignInWindow) {
  account->signOutLocally();
  auto model = make();
  // The actions are taken from the row and the section instead of being written out, so this also
  // checks that both places carry the sign-in action. One press of each gives two.
  model->perform(model->setUpRows().back().action);
  model->perform(model->accountSection().action);
  EXPECT_EQ(signInShown, 2);
}

// --- "Talking".

TEST_F(SettingsModelTest, TalkingListsItsItemsInOrder) {
  // These choices shape the list: tapToToggle off selects the hold caption, and live typing on
  // adds the caption about words appearing and the cursor wing switch. The order has to match
  // exactly.
  settings.trigger = TriggerKey::fn;
  settings.tapToToggle = false;
  settings.liveTyping = true;
  auto model = make();
  EXPECT_EQ(
      model->talkingItems(),
      (std::vector<Item>{
          {Kind::triggerPicker, "Hold to talk", std::nullopt, ""},
          {Kind::toggle, "Tap to start, tap again to stop", Switch::tapToToggle, ""},
          {Kind::caption, kHoldCaption, std::nullopt, ""},
          {Kind::toggle, "Show the words in the bubble as I speak", Switch::liveWords, ""},
          {Kind::toggle, "Type into the app as I speak", Switch::liveTyping, ""},
          {Kind::toggle, "Fix punctuation and grammar as I speak", Switch::livePolish,
           "The AI keeps tidying what's already there while you talk (uses a few more tokens)."},
          {Kind::toggle, "Fix it when I correct myself", Switch::corrections, ""},
          {Kind::caption,
           "Say \u201Clet's do it Wednesday\u2026 no actually, Friday\u201D and you get \u201CLet's do it "
           "Friday.\u201D",
           std::nullopt, ""},
          {Kind::caption, "Words appear where you're typing as you say them.", std::nullopt, ""},
          {Kind::toggle, "Show the wing next to my cursor (instead of at the bottom)", Switch::wingByCursor,
           ""},
          {Kind::toggle, "Show a wing to drop things on when I drag something", Switch::dropWing, ""},
          {Kind::toggle, "Sounds", Switch::sounds, ""},
          {Kind::toggle, "Open at login", Switch::openAtLogin, ""},
      }));
}

TEST_F(SettingsModelTest, ThePickerOffersTheThreeKeysByTheirNamesOnAPCKeyboard) {
  auto options = SettingsModel::triggerOptions();
  // Must stop the test on a mismatch, as the lines below index up to 2.
  ASSERT_EQ(options.size(), 3u);
  EXPECT_EQ(options[0].label, "Right Alt");
  EXPECT_EQ(options[0].key, TriggerKey::rightOption);
  EXPECT_EQ(options[1].label, "Right Super");
  EXPECT_EQ(options[1].key, TriggerKey::rightCommand);
  // The names in the code and on the form differ: fn is offered as Menu, just as rightOption is
  // Right Alt and rightCommand is Right Super.
  EXPECT_EQ(options[2].label, "Menu");
  EXPECT_EQ(options[2].key, TriggerKey::fn);
}

TEST_F(SettingsModelTest, ChoosingAKeyStoresItAndRedrawsTheForm) {
  auto model = make();
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  model->setTrigger(TriggerKey::fn);
  EXPECT_EQ(changes, 1);
  // The key is stored by name as text in the shared preferences, so the stored value is checked as
  // well as the notification.
  EXPECT_EQ(account.defaults->values["trigger"], "fn");
  model->setTrigger(TriggerKey::rightCommand);
  EXPECT_EQ(model->trigger(), TriggerKey::rightCommand);
}

TEST_F(SettingsModelTest, TheTapCaptionFollowsTheSwitch) {
  auto model = make();
  // Goes both ways and checks each time that the other caption is gone, so showing both at once
  // would fail.
  model->setOn(Switch::tapToToggle, true);
  EXPECT_TRUE(hasCaption(model->talkingItems(), kTapCaption));
  EXPECT_FALSE(hasCaption(model->talkingItems(), kHoldCaption));
  model->setOn(Switch::tapToToggle, false);
  EXPECT_TRUE(hasCaption(model->talkingItems(), kHoldCaption));
  EXPECT_FALSE(hasCaption(model->talkingItems(), kTapCaption));
}

TEST_F(SettingsModelTest, TheCursorWingIsOfferedOnlyWithLiveTyping) {
  auto model = make();
  // Sets the switch explicitly in both directions, so the result does not depend on its starting
  // value.
  model->setOn(Switch::liveTyping, false);
  EXPECT_FALSE(hasToggle(model->talkingItems(), Switch::wingByCursor));
  EXPECT_FALSE(hasCaption(model->talkingItems(), "Words appear where you're typing as you say them."));
  model->setOn(Switch::liveTyping, true);
  EXPECT_TRUE(hasToggle(model->talkingItems(), Switch::wingByCursor));
}

// Pairs a switch with the preference name it must be stored under; that name also serves as the
// test's name.
struct SwitchCase {
  Switch which;
  std::string key;
};

class SettingsSwitches : public SettingsModelTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SettingsSwitches, EachWritesItsOwnPreference) {
  const auto& c = GetParam();
  auto model = make();
  // Flipping whatever value is there makes the test work for switches that start on and for those
  // that start off.
  const bool was = model->isOn(c.which);
  model->setOn(c.which, !was);
  EXPECT_EQ(model->isOn(c.which), !was);
  // Stops the test if nothing was written, since back() on an empty list is undefined.
  ASSERT_FALSE(account.defaults->writes.empty());
  EXPECT_EQ(account.defaults->writes.back(), (std::pair<std::string, Json>(c.key, !was)));
  // A count of one also shows that building the model and reading the switch write nothing.
  EXPECT_EQ(account.defaults->writes.size(), 1u) << "no other preference is touched";
}

// Open at login is left out because it is kept by the desktop's login items; the next test covers
// it.
INSTANTIATE_TEST_SUITE_P(Table, SettingsSwitches,
                         ::testing::Values(SwitchCase{Switch::tapToToggle, "tapToToggle"},
                                           SwitchCase{Switch::liveWords, "liveWords"},
                                           SwitchCase{Switch::liveTyping, "liveTyping"},
                                           SwitchCase{Switch::livePolish, "livePolish"},
                                           SwitchCase{Switch::corrections, "corrections"},
                                           SwitchCase{Switch::wingByCursor, "wingByCursor"},
                                           SwitchCase{Switch::dropWing, "dropWing"},
                                           SwitchCase{Switch::sounds, "sounds"}),
                         [](const auto& info) { return info.param.key; });

TEST_F(SettingsModelTest, OpenAtLoginSnapsBackWhenTheDesktopRefuses) {
  ScopedCapturingLogger log;
  auto model = make();
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  loginItems->refuse = true;
  model->setOn(Switch::openAtLogin, true);
  EXPECT_EQ(loginItems->calls, 1);
  // The value is off before and after, so comparing the two alone would show no change. The
  // notification is still needed, because the control on screen has already moved to on.
  EXPECT_FALSE(model->isOn(Switch::openAtLogin));
  EXPECT_EQ(changes, 1) << "the view hears the real state and redraws the switch off";

  loginItems->refuse = false;
  model->setOn(Switch::openAtLogin, true);
  EXPECT_TRUE(model->isOn(Switch::openAtLogin));
  EXPECT_TRUE(loginItems->on);
}

// --- "quorVane account".

TEST_F(SettingsModelTest, TheAccountSectionNamesTheSignedInAddress) {
  auto model = make();
  EXPECT_EQ(model->accountSection(),
            (SettingsModel::Section{"Signed in as anna@example.com", "Sign out", Action::signOut}));
  // The same model is asked again after each change to the account, so the section has to be
  // worked out on each call. An empty address falls back to a general phrase instead of leaving
  // the sentence unfinished.
  account->email = "";
  EXPECT_EQ(model->accountSection().text, "Signed in as your quorVane account");
  account->signOutLocally();
  EXPECT_EQ(model->accountSection(), (SettingsModel::Section{"Not signed in - sign in to use Quorvane Voice",
                                                             kSignIn, Action::signIn}));
}

TEST_F(SettingsModelTest, SigningOutTellsTheServiceAndTheFormFollows) {
  // The answer has to be waiting before the loop runs, because the sign-out task sends its request
  // from there.
  account.http->enqueue(FakeHttpAnswer::json(200, Json::object()));
  auto model = make();
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  model->perform(Action::signOut);
  EXPECT_TRUE(account->signedIn.get()) << "signing out runs as a task, not inside the click";
  // Runs the queued sign-out through to its end; only after this can the request and the
  // signed-out state be checked.
  loop.runAll(60);
  ASSERT_EQ(account.http->requests().size(), 1u);
  EXPECT_EQ(account.http->lastRequest().url, "https://quorvane.com/desktop-api/unlink");
  EXPECT_FALSE(account->signedIn.get());
  // Asks for at least one redraw and leaves the exact number open, as it is not part of what the
  // form promises here.
  EXPECT_GT(changes, 0);
  EXPECT_EQ(model->setUpRows().back().button, kSignIn);
  EXPECT_EQ(model->accountSection().button, kSignIn);
}

// --- "History".

TEST_F(SettingsModelTest, WithoutHistoryThereIsNothingToClear) {
  auto model = make();
  EXPECT_EQ(model->historySection().text, "0" + kHistoryTail);
  // With no entries the button is absent altogether, not shown as disabled.
  EXPECT_EQ(model->historySection().button, std::nullopt);
}

TEST_F(SettingsModelTest, ClearingTheHistoryEmptiesTheFileAndTheForm) {
  history.add(History::Entry::make(loop.wallNow(), "one", "one", 1));
  history.add(History::Entry::make(loop.wallNow(), "two", "two", 1));
  auto model = make();
  EXPECT_EQ(model->historySection(),
            (SettingsModel::Section{"2" + kHistoryTail, "Clear history", Action::clearHistory}));
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  // The action is read from the section while entries still exist, which is the state where the
  // section offers it.
  model->perform(model->historySection().action);
  EXPECT_TRUE(history.entries->empty());
  // Reads the file back from disk as well, since clearing only the list in memory would let the
  // entries return at the next start.
  EXPECT_EQ(History::decode(files::read(history.file()).value_or("")), std::vector<History::Entry>{});
  EXPECT_EQ(model->historySection().text, "0" + kHistoryTail);
  EXPECT_GT(changes, 0);
}

TEST_F(SettingsModelTest, AChangeMadeElsewhereShowsAtOnce) {
  auto model = make();
  int changes = 0;
  auto sub = model->onChange([&] { ++changes; });
  // Adds to the store directly, past the model, and never runs the loop. The notification
  // therefore has to arrive within the call itself, once for one entry.
  history.add(History::Entry::make(loop.wallNow(), "from the menu", "from the menu", 1));
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(model->historySection().text, "1" + kHistoryTail);
}

// --- The window.

TEST_F(SettingsModelTest, PermissionsAreReadAgainOnlyWhileTheWindowIsShown) {
  auto windows = std::make_shared<FakeWindows>();
  SettingsWindow window(services(), windows);
  window.show();
  auto made = windows->made.at(0).window;
  // Several intervals pass, so a refresh that added a timer on each turn would show up here as
  // more than one.
  loop.advance(SettingsModel::refreshInterval * 3);
  EXPECT_EQ(loop.pendingTimers(), 1u) << "shown: the permissions are read every second";

  made->close();
  // Two more intervals give a timer already waiting at the moment of closing the chance to run
  // out; after that, nothing may have been set again.
  loop.advance(SettingsModel::refreshInterval * 2);
  EXPECT_EQ(loop.pendingTimers(), 0u) << "a hidden window leaves nothing to wake the program";

  window.show();
  EXPECT_EQ(loop.pendingTimers(), 1u) << "shown again, the refresh goes on";
  window.show();
  EXPECT_EQ(loop.pendingTimers(), 1u) << "never two refreshes at once";
}

TEST_F(SettingsModelTest, TheWindowIsMadeOnceAndBroughtForwardOnEveryRequest) {
  auto windows = std::make_shared<FakeWindows>();
  SettingsWindow window(services(), windows);
  // The window is created on the first show() and not by the constructor, so there is no window
  // and no timer yet.
  EXPECT_EQ(window.window(), nullptr);
  EXPECT_EQ(loop.pendingTimers(), 0u) << "nothing refreshes before the window exists";

  window.show();
  ASSERT_EQ(windows->made.size(), 1u);
  // A reference into the list of made windows, which stays valid only while the list does not
  // grow; the check further down that its size is still 1 guards that too.
  const auto& made = windows->made[0];
  EXPECT_EQ(made.kind, WindowKind::settings);
  EXPECT_EQ(made.contentSize, (Size{520, 640}));
  EXPECT_EQ(made.title, "Quorvane Voice");
  // any_cast needs exactly this pointer type and throws on another. The comparison shows that the
  // window received the same model object that the owner holds, not a second one.
  EXPECT_EQ(std::any_cast<std::shared_ptr<SettingsModel>>(made.model), window.model());
  EXPECT_EQ(made.window->calls, (std::vector<std::string>{"center", "activate"}));
  EXPECT_TRUE(made.window->key);

  // Closing must only hide the window, because the same object has to come back on the next
  // show().
  made.window->close();
  window.show();
  window.show();
  EXPECT_EQ(windows->made.size(), 1u);
  EXPECT_EQ(made.window->count("center"), 1u) << "later requests leave the window where the user put it";
  // One activation from the first show() and one from each of the two after closing: a request
  // brings the window forward even when it is already visible.
  EXPECT_EQ(made.window->count("activate"), 3u);
  EXPECT_TRUE(made.window->visible);
}

}  // namespace
}  // namespace qv
