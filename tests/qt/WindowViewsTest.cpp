/*
 * Drives the settings form, the sign-in form and the window around them with simulated clicks and
 * keys, and checks both the widgets and the state behind them. The fixtures build real models on
 * fake services, so a click can be followed into a setting and a changed setting back into the
 * form. Two kinds of pending work are run by hand: settleWidgets handles Qt's events, after which
 * changed rows are looked at, and the VirtualLoop carries the account's answers. A sign-in test
 * therefore queues an HTTP answer, presses the button, sees the model working, and then runs the
 * loop to let the answer in.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <memory>
#include <string>
#include <vector>

#include "Screenshots.h"
#include "TempDir.h"
#include "platform/fake/FakeAccount.h"
#include "platform/fake/FakeAudioInput.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/FakeSpeechRecognizer.h"
#include "platform/fake/FakeStores.h"
#include "platform/fake/FakeSystemSettings.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/qt/QtWindows.h"
#include "platform/qt/SettingsWindowView.h"
#include "platform/qt/SignInWindowView.h"
#include "stores/History.h"
#include "stores/Settings.h"

namespace qv {
namespace {

using Authorization = SpeechRecognizer::Authorization;

// Titles of the push buttons in child order. isVisibleTo asks whether a button would show if
// `view` did, so hidden buttons are left out even when the view itself is not on screen.
QStringList buttonTitles(const QWidget& view) {
  QStringList out;
  for (auto* b : view.findChildren<QPushButton*>())
    if (b->isVisibleTo(&view)) out << b->text();
  return out;
}

// --- Settings

class SettingsWindowViewTest : public ::testing::Test {
 protected:
  // Members are built from top to bottom and destroyed in reverse, so the loop is installed before
  // the account, settings and history exist and is removed after they are gone. Keep these two
  // first.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  test::TempDir dir;
  FakeAccount account;
  std::shared_ptr<FakeLoginItems> loginItems = std::make_shared<FakeLoginItems>();
  // Needs `account` and `loginItems` built before it. The last argument is an aliasing shared_ptr:
  // it points at the signedIn member but shares ownership of the whole account, so the observable
  // cannot vanish while the settings hold it.
  Settings settings{account.defaults, loginItems,
                    std::shared_ptr<const Observable<bool>>(account.account, &account.account->signedIn)};
  History history{dir.path() / "history.json"};
  std::shared_ptr<FakeKeyPoster> keys = std::make_shared<FakeKeyPoster>(std::make_shared<FakePasteboard>());
  std::shared_ptr<FakeAudioInput> audio = std::make_shared<FakeAudioInput>();
  std::shared_ptr<FakeSpeechRecognizer> speech = std::make_shared<FakeSpeechRecognizer>();
  std::shared_ptr<FakeSystemSettings> system = std::make_shared<FakeSystemSettings>();
  int signInShown = 0;

  // Each call makes a new model over the same services. The settings and the history go in as
  // plain pointers to the fixture's members, so a model must not outlive the fixture; the views
  // that hold one are locals of the test bodies and go first.
  std::shared_ptr<SettingsModel> model() {
    SettingsModel::Services s;
    s.settings = &settings;
    s.history = &history;
    s.account = account.account;
    s.keys = keys;
    s.audio = audio;
    s.speech = speech;
    s.systemSettings = system;
    s.showSignIn = [this] { ++signInShown; };
    return SettingsModel::create(s);
  }
};

// One combination of permissions, account and live words, with what the form has to show for it.
struct PermissionCase {
  const char* name;
  // Goes into the key poster's `postable`, which decides whether the Accessibility row still asks
  // for something.
  bool trusted;
  AudioInput::Access microphone;
  Authorization speech;
  bool signedIn;
  bool liveWords;
  // The rows' titles and the buttons the "Set up" section shows.
  QStringList rows;
  // How many rows still offer "Allow…"; a granted permission keeps its row but loses the button.
  int allowButtons;
  bool signInButton;
};

TEST_F(SettingsWindowViewTest, TheSetUpRowsFollowThePermissionsAndTheAccount) {
  // The rows in the order they are shown. Speech Recognition has a row only while live words are
  // on, which is why the second list lacks it.
  const QStringList all{"Microphone", "Accessibility", "Speech Recognition", "quorVane account"};
  const QStringList noSpeech{"Microphone", "Accessibility", "quorVane account"};
  // In "microphone-only" Accessibility and Speech Recognition are open, which makes two buttons.
  // "no-live-words" also makes two, from Microphone and Accessibility: speech is denied there, but
  // its row is gone. In "nothing-granted" all three ask.
  for (const PermissionCase& c : std::vector<PermissionCase>{
           {"all-granted", true, AudioInput::Access::authorized, Authorization::authorized, true, true, all,
            0, false},
           {"microphone-only", false, AudioInput::Access::authorized, Authorization::notDetermined, true,
            true, all, 2, false},
           {"no-live-words", false, AudioInput::Access::notDetermined, Authorization::denied, true, false,
            noSpeech, 2, false},
           {"nothing-granted", false, AudioInput::Access::denied, Authorization::denied, false, true, all, 3,
            true},
       }) {
    SCOPED_TRACE(c.name);
    keys->postable = c.trusted;
    audio->accessState = c.microphone;
    speech->status = c.speech;
    // The account starts signed in and the loop can only sign it out, so a signed-out case has to
    // come after the signed-in ones.
    if (c.signedIn != account.account->signedIn.get()) {
      ASSERT_FALSE(c.signedIn) << "the cases go from signed in to signed out";
      account->signOutLocally();
    }
    settings.liveWords = c.liveWords;
    settings.liveTyping = false;
    // Made anew for each case, after the fakes are set, so the form is built from that case's
    // state.
    SettingsWindowView view(model());
    view.resize(520, 900);
    // This also shows the view and runs its events, so the checks below see a form that has been
    // laid out.
    test::screenshot(&view, QStringLiteral("settings-") + QString::fromUtf8(c.name));

    QStringList titles;
    // The view marks its row titles with this object name; renaming it there would leave the list
    // empty here.
    for (auto* l : view.findChildren<QLabel*>(QStringLiteral("rowTitle"))) titles << l->text();
    EXPECT_EQ(titles, c.rows);
    const QStringList buttons = buttonTitles(view);
    EXPECT_EQ(buttons.count(QStringLiteral("Allow\u2026")), c.allowButtons)
        << buttons.join('|').toStdString();
    EXPECT_EQ(buttons.count(QStringLiteral("Sign in\u2026")), c.signInButton ? 2 : 0)
        << "one in \"Set up\", one in the account section";
    EXPECT_EQ(buttons.contains(QStringLiteral("Sign out")), c.signedIn);
  }
}

TEST_F(SettingsWindowViewTest, ChangesFromTheFormAndFromElsewhereShowAtOnce) {
  settings.liveTyping = false;
  SettingsWindowView view(model());
  view.resize(520, 900);
  view.show();
  EXPECT_FALSE(view.texts().contains(QStringLiteral("Words appear where you're typing as you say them.")));
  // Turning on live typing in the form brings its caption and the wing switch.
  QAbstractButton* liveTyping = nullptr;
  for (auto* b : view.findChildren<QAbstractButton*>())
    if (b->text() == QStringLiteral("Type into the app as I speak")) liveTyping = b;
  ASSERT_NE(liveTyping, nullptr);
  // Clicked near the left edge and not in the middle: Qt's check boxes react on the box and its
  // label, and in a wide row the middle can lie beyond both.
  QTest::mouseClick(liveTyping, Qt::LeftButton, {}, QPoint(8, liveTyping->height() / 2));
  // The setting has changed by the time the click returns; the new rows are looked for only after
  // Qt's events have run.
  EXPECT_TRUE(settings.liveTyping.get());
  test::settleWidgets();
  EXPECT_TRUE(view.texts().contains(QStringLiteral("Words appear where you're typing as you say them.")));
  EXPECT_TRUE(
      view.texts().contains(QStringLiteral("Show the wing next to my cursor (instead of at the bottom)")));

  // The history cleared elsewhere: the count drops and "Clear history" goes.
  history.entries = std::vector<History::Entry>{History::Entry{}};
  // A single default entry is enough to bring the button up, so that its going away below means
  // something.
  test::settleWidgets();
  EXPECT_TRUE(buttonTitles(view).contains(QStringLiteral("Clear history")));
  history.entries = std::vector<History::Entry>{};
  test::settleWidgets();
  EXPECT_FALSE(buttonTitles(view).contains(QStringLiteral("Clear history")));
  // Only the start of the line is compared, so the wording after the count is free to change.
  bool countShown = false;
  for (const QString& t : view.texts()) countShown |= t.startsWith(QStringLiteral("0 recent dictations"));
  EXPECT_TRUE(countShown);
  test::screenshot(&view, QStringLiteral("settings-live-typing"));
}

TEST_F(SettingsWindowViewTest, AnAllowButtonDoesWhatTheModelSays) {
  // Set before the view is made, so that the form starts with the microphone denied.
  audio->accessState = AudioInput::Access::denied;
  SettingsWindowView view(model());
  view.resize(520, 900);
  view.show();
  QPushButton* allow = nullptr;
  // Other rows can have the same button. `!allow` keeps the first one found, and the microphone's
  // row comes first.
  for (auto* b : view.findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Allow\u2026") && !allow) allow = b;
  ASSERT_NE(allow, nullptr);
  QTest::mouseClick(allow, Qt::LeftButton);
  ASSERT_FALSE(system->opened.empty()) << "a decided microphone permission sends the user to the settings";
}

// Focus needs an active window: the view shown on its own and activated.
void activate(QWidget& view) {
  view.show();
  view.activateWindow();
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper: the
  // calling test goes on with the failure recorded.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
}

// Searches every kind of button, switches included, and takes the first with this exact title,
// hidden or not; null when there is none.
QAbstractButton* buttonTitled(const QWidget& view, const QString& title) {
  for (auto* b : view.findChildren<QAbstractButton*>())
    if (b->text() == title) return b;
  return nullptr;
}

// A change, from the form or from elsewhere, updates the rows where they are: the switch that was
// used keeps the keyboard focus and an open list stays open.
TEST_F(SettingsWindowViewTest, AChangeKeepsTheFocusedSwitchAndAnOpenListInPlace) {
  settings.liveTyping = false;
  SettingsWindowView view(model());
  view.resize(520, 900);
  activate(view);
  // A QPointer turns null when its widget is deleted. The later ASSERT_TRUE checks on it therefore
  // tell an updated switch from one that was replaced by a new one with the same title.
  QPointer<QAbstractButton> liveTyping = buttonTitled(view, QStringLiteral("Type into the app as I speak"));
  ASSERT_TRUE(liveTyping);
  liveTyping->setFocus();
  ASSERT_TRUE(liveTyping->hasFocus());

  // Toggled with the keyboard: the switch brings new rows and stays the one with the focus.
  QTest::keyClick(liveTyping, Qt::Key_Space);
  test::settleWidgets();
  EXPECT_TRUE(settings.liveTyping.get());
  EXPECT_TRUE(view.texts().contains(QStringLiteral("Words appear where you're typing as you say them.")));
  ASSERT_TRUE(liveTyping) << "the switch was made again";
  EXPECT_TRUE(liveTyping->hasFocus());
  EXPECT_TRUE(liveTyping->isChecked());

  // Changed elsewhere: the same switch shows the new state and keeps the focus.
  settings.sounds = !settings.sounds.get();
  // Live typing was on since the key press, so this is a real change that also takes the caption
  // row away.
  settings.liveTyping = false;
  test::settleWidgets();
  ASSERT_TRUE(liveTyping);
  EXPECT_TRUE(liveTyping->hasFocus());
  EXPECT_FALSE(liveTyping->isChecked());
  EXPECT_FALSE(view.texts().contains(QStringLiteral("Words appear where you're typing as you say them.")));

  // The talk key's list, open while a setting changes and while the key is chosen elsewhere.
  QPointer<QComboBox> picker = view.findChild<QComboBox*>();
  // The first combo box in the form is the talk key's.
  ASSERT_TRUE(picker);
  picker->showPopup();
  test::settleWidgets();
  ASSERT_TRUE(picker->view()->isVisible());
  // First a change that has nothing to do with the list, then one that moves its current item.
  // Neither may close the popup, and the second has to show in `currentText`.
  settings.sounds = !settings.sounds.get();
  settings.trigger = TriggerKey::fn;
  test::settleWidgets();
  ASSERT_TRUE(picker) << "the list was made again";
  EXPECT_TRUE(picker->view()->isVisible());
  EXPECT_EQ(picker->currentText(), QString::fromUtf8(label(TriggerKey::fn)));
  picker->hidePopup();
}

// The desktop refuses the login item: the switch, flipped on, goes back off.
TEST_F(SettingsWindowViewTest, OpenAtLoginSnapsBackWhenTheDesktopRefuses) {
  loginItems->refuse = true;
  SettingsWindowView view(model());
  view.resize(520, 900);
  view.show();
  QAbstractButton* atLogin = buttonTitled(view, QStringLiteral("Open at login"));
  ASSERT_NE(atLogin, nullptr);
  QTest::mouseClick(atLogin, Qt::LeftButton, {}, QPoint(8, atLogin->height() / 2));
  // Asked exactly once: putting the switch back must not count as another change and call the
  // desktop again.
  EXPECT_EQ(loginItems->calls, 1);
  test::settleWidgets();
  // Checked after the events have run; both the switch and the setting have to end up off, or the
  // form would promise something the desktop refused.
  EXPECT_FALSE(atLogin->isChecked());
  EXPECT_FALSE(settings.launchAtLogin.get());
}

// --- Sign-in

class SignInWindowViewTest : public ::testing::Test {
 protected:
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  // Starts signed out, unlike the default FakeAccount of the settings tests, so the model begins
  // at the credentials step.
  FakeAccount account{nullptr, false};
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();

  std::shared_ptr<SignInModel> model() {
    return SignInModel::create({account.account, account.defaults, workspace});
  }
  // The labels hold rich text, and `text()` would give the markup with it. Passing it through a
  // document leaves the words a person reads.
  static QString plain(const QLabel* label) {
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
  }
};

TEST_F(SignInWindowViewTest, TheFirstStepAsksForEmailAndPasswordAndSignsInWithReturn) {
  // The address remembered from the last sign-in. It has to be stored before the model is made,
  // which takes it over into the email field.
  account.defaults->values["quorvaneLastEmail"] = "anna@example.com";
  auto m = model();
  SignInWindowView view(m, false);
  view.resize(400, 420);
  test::screenshot(&view, QStringLiteral("sign-in-credentials-light"));
  EXPECT_EQ(plain(view.heading()), QStringLiteral("quorVane \u2014 sign in"));
  EXPECT_TRUE(view.emailField()->isVisible());
  EXPECT_EQ(view.emailField()->text(), QStringLiteral("anna@example.com"));
  EXPECT_TRUE(view.passwordField()->isVisible());
  EXPECT_EQ(view.passwordField()->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(view.codeField()->isVisible());
  EXPECT_FALSE(view.lead()->isVisible());
  EXPECT_FALSE(view.errorLine()->isVisible());
  EXPECT_EQ(view.mainButton()->text(), QStringLiteral("enter >"));
  EXPECT_FALSE(view.mainButton()->isEnabled()) << "no password yet";
  std::vector<QString> links;
  for (auto* l : view.links()) links.push_back(l->text());
  EXPECT_EQ(links, (std::vector<QString>{"forgot your password?/", "need an account? sign up/"}));

  // Return with an empty password does nothing.
  QTest::keyClick(view.passwordField(), Qt::Key_Return);
  // Return goes through the main button, which is disabled without a password, so no request
  // starts.
  EXPECT_FALSE(m->working.get());

  // The answer is queued before the key press that sends the request, and it waits there until the
  // loop runs.
  account.http->enqueue(FakeHttpAnswer::json(401, {{"error", "That password isn't right."}}));
  QTest::keyClicks(view.passwordField(), QStringLiteral("wrong"));
  EXPECT_EQ(m->password.get(), "wrong");
  EXPECT_TRUE(view.mainButton()->isEnabled());
  QTest::keyClick(view.passwordField(), Qt::Key_Return);
  // Return has started the request but the loop has not run yet, so this is the moment in between:
  // the model is working and the button says so.
  EXPECT_TRUE(m->working.get());
  EXPECT_EQ(view.mainButton()->text(), QStringLiteral("signing in\u2026"));
  // Lets the 401 reach the model, which ends the attempt with an error line instead of a new step.
  loop.runAll(60);
  EXPECT_TRUE(view.errorLine()->isVisible());
  EXPECT_FALSE(view.errorLine()->text().isEmpty());
  EXPECT_EQ(view.errorLine()->palette().color(QPalette::WindowText), QColor(190, 24, 93));
  EXPECT_EQ(view.passwordField()->text(), QStringLiteral("wrong")) << "the fields keep their text";
  test::screenshot(&view, QStringLiteral("sign-in-error-light"));
}

// The main button is the form's default: Return in any field presses it, and does nothing while the
// button is disabled.
TEST_F(SignInWindowViewTest, ReturnInTheEmailFieldPressesTheMainButton) {
  auto m = model();
  SignInWindowView view(m, false);
  view.resize(400, 420);
  view.show();
  QTest::keyClicks(view.emailField(), QStringLiteral("anna@example.com"));
  QTest::keyClick(view.emailField(), Qt::Key_Return);
  EXPECT_FALSE(m->working.get()) << "no password yet";

  // Set on the model and not typed: the button has to follow the model, whichever side the
  // password comes from.
  m->password = "pw";
  // A 200 with `code_required` is not a sign-in yet. It takes the model to the code step, where
  // the emailed code is asked for.
  account.http->enqueue(
      FakeHttpAnswer::json(200, {{"code_required", true}, {"ticket", "ticket-7"}, {"minutes", 10}}));
  QTest::keyClick(view.emailField(), Qt::Key_Return);
  EXPECT_TRUE(m->working.get());
  loop.runAll(60);
  ASSERT_EQ(m->step(), SignInModel::Step::code);

  // The code step: Return in the code field enters the code.
  QTest::keyClick(view.codeField(), Qt::Key_Return);
  EXPECT_FALSE(m->working.get()) << "no code yet";
  // A refused code is shown on the same error line as a refused password.
  account.http->enqueue(FakeHttpAnswer::json(400, {{"error", "That code isn't right."}}));
  QTest::keyClicks(view.codeField(), QStringLiteral("123456"));
  QTest::keyClick(view.codeField(), Qt::Key_Return);
  EXPECT_TRUE(m->working.get());
  loop.runAll(60);
  EXPECT_TRUE(view.errorLine()->isVisible());
}

TEST_F(SignInWindowViewTest, TheCodeStepNamesTheEmailAndCanGoBack) {
  auto m = model();
  // The second argument picks the dark look; the other sign-in tests pass false for the light one.
  SignInWindowView view(m, true);
  view.resize(400, 420);
  // Changed after the view was made, so the click below works only if the form follows the model.
  m->email = "anna@example.com";
  m->password = "pw";
  account.http->enqueue(
      FakeHttpAnswer::json(200, {{"code_required", true}, {"ticket", "ticket-7"}, {"minutes", 10}}));
  QTest::mouseClick(view.mainButton(), Qt::LeftButton);
  loop.runAll(60);
  ASSERT_EQ(m->step(), SignInModel::Step::code);
  test::screenshot(&view, QStringLiteral("sign-in-code-dark"));
  EXPECT_TRUE(view.lead()->isVisible());
  EXPECT_EQ(plain(view.lead()), QStringLiteral("We emailed a code to anna@example.com"));
  EXPECT_TRUE(view.codeField()->isVisible());
  EXPECT_FALSE(view.emailField()->isVisible());
  EXPECT_FALSE(view.passwordField()->isVisible());
  EXPECT_EQ(view.mainButton()->text(), QStringLiteral("enter >"));
  EXPECT_FALSE(view.mainButton()->isEnabled()) << "no code yet";
  // `links()` gives those of the current step: two for the credentials, one here and none once
  // signed in.
  ASSERT_EQ(view.links().size(), 1u);
  EXPECT_EQ(view.links()[0]->text(), QStringLiteral("use a different email/"));
  EXPECT_EQ(view.palette().color(QPalette::Window), QColor(0, 0, 0)) << "dark ground";

  QTest::mouseClick(view.links()[0], Qt::LeftButton);
  EXPECT_EQ(m->step(), SignInModel::Step::credentials);
  EXPECT_TRUE(view.emailField()->isVisible());
  // The email survives the way back, so a typing mistake can be corrected without starting over.
  EXPECT_EQ(view.emailField()->text(), QStringLiteral("anna@example.com"));
}

TEST_F(SignInWindowViewTest, SignedInItSaysSoAndDoneCloses) {
  // An account of its own, because the fixture's is signed out; with this one the model starts at
  // the last step, without any request.
  FakeAccount signedIn;
  int done = 0;
  // The callback is how the form asks to be closed. The view does not close itself here, so the
  // test counts the calls.
  auto m = SignInModel::create({signedIn.account, signedIn.defaults, workspace}, [&] { ++done; });
  SignInWindowView view(m, false);
  view.resize(400, 420);
  test::screenshot(&view, QStringLiteral("sign-in-done-light"));
  EXPECT_EQ(plain(view.heading()), QStringLiteral("quorVane \u2014 signed in"));
  EXPECT_EQ(plain(view.lead()),
            QStringLiteral("Quorvane Voice is ready - hold your key and talk. anna@example.com"));
  EXPECT_EQ(view.mainButton()->text(), QStringLiteral("done >"));
  EXPECT_TRUE(view.links().empty());
  QTest::mouseClick(view.mainButton(), Qt::LeftButton);
  EXPECT_EQ(done, 1);
}

TEST_F(SignInWindowViewTest, TheLinksOpenTheServicesPages) {
  SignInWindowView view(model(), false);
  view.show();
  test::settleWidgets();
  // The first link on the credentials step is "forgot your password?/".
  QTest::mouseClick(view.links()[0], Qt::LeftButton);
  ASSERT_EQ(workspace->openedURLs.size(), 1u);
  // Only the end of the address is compared, which leaves the test independent of the service's
  // host.
  EXPECT_TRUE(workspace->openedURLs[0].ends_with("/app")) << workspace->openedURLs[0];
}

// --- The windows

TEST(QtWindowsTest, ClosingOnlyHidesAndTheSameWindowComesBack) {
  // There is no fixture here, so the loop is installed by hand, again before the account and the
  // model are made.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  FakeAccount account{nullptr, false};
  QtWindows windows;
  auto window = windows.make(
      WindowKind::signIn, {400, 420}, "quorVane",
      SignInModel::create({account.account, account.defaults, std::make_shared<FakeWorkspace>()}));
  // The interface has no access to the widget. The cast holds because QtWindows made this window.
  auto* qt = static_cast<QtWindow*>(window.get());
  EXPECT_EQ(qt->widget()->size(), QSize(400, 420));
  EXPECT_EQ(qt->widget()->windowTitle(), QStringLiteral("quorVane"));
  // Making a window does not show it; `activate` does.
  EXPECT_FALSE(window->isVisible());
  window->activate();
  EXPECT_TRUE(window->isVisible());
  window->close();
  EXPECT_FALSE(window->isVisible());
  // The same object is shown again without another `make`, so closing must leave the widget and
  // its view alive.
  window->activate();
  EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace qv
