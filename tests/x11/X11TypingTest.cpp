// Typing into real applications through the key poster: long mixed texts (characters on the
// keyboard and far off it) in every kind of field, on other keyboard layouts and while the user
// holds a modifier; corrections by Backspace in each field's own unit; a live typer's run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Targets.h"
#include "X11Desktop.h"
#include "insertion/Keyboard.h"
#include "insertion/LiveTyper.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/linux/NullPorts.h"
#include "platform/linux/X11EventTaps.h"
#include "platform/linux/X11KeyMonitor.h"
#include "platform/linux/X11KeyPoster.h"
#include "platform/qt/QtFdWatch.h"
#include "support/Log.h"
#include "support/Task.h"
#include "support/Text.h"

namespace qv {
namespace {

using Kind = test::Target::Kind;

class X11TypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x = X11Display::open(&watchFd);
    ASSERT_TRUE(x);
    taps = std::make_shared<X11EventTaps>(x);
    monitor = std::make_shared<X11KeyMonitor>(x, taps);
    watch = monitor->watch([](const KeyMonitor::Event&) {});
    poster = std::make_shared<X11KeyPoster>(x);
  }
  void TearDown() override {
    if (layoutChanged) std::system("setxkbmap us");
  }

  void user(const std::string& keys) {
    ASSERT_EQ(std::system(("xdotool " + keys).c_str()), 0) << keys;
    (void)x->activeWindow();
    test::spinFor(0.2);
  }
  void layout(const std::string& name) {
    ASSERT_EQ(std::system(("setxkbmap " + name).c_str()), 0);
    layoutChanged = name != "us";
    test::spinFor(0.2);
  }

  std::shared_ptr<X11Display> x;
  std::shared_ptr<X11EventTaps> taps;
  std::shared_ptr<X11KeyMonitor> monitor;
  std::unique_ptr<KeyMonitor::Watch> watch;
  std::shared_ptr<X11KeyPoster> poster;
  bool layoutChanged = false;
};

struct TypingCase {
  Kind kind;
  const char* layout;
  bool holdRightAlt;
};

TEST_F(X11TypingTest, AThousandMixedCharactersArriveExactlyInEveryField) {
  const std::vector<TypingCase> cases = {
      {Kind::qtLine, "us", false},  {Kind::qtText, "us", false}, {Kind::gtkLine, "us", false},
      {Kind::gtkText, "us", false}, {Kind::xterm, "us", false},  {Kind::qtText, "de", false},
      {Kind::gtkLine, "de", false}, {Kind::xterm, "de", false},  {Kind::qtLine, "fr", false},
      {Kind::gtkText, "fr", false}, {Kind::xterm, "fr", false},  {Kind::qtLine, "us", true},
      {Kind::gtkLine, "de", true},  {Kind::xterm, "us", true},
  };
  const std::string text = test::mixedText(1000);
  for (const auto& c : cases) {
    const std::string name =
        test::Target::name(c.kind) + " " + c.layout + (c.holdRightAlt ? " holding Right Alt" : "");
    layout(c.layout);
    test::Target target(c.kind, *x);
    ASSERT_TRUE(target.started()) << name;
    // The user begins in this window, as every dictation begins: with a modifier press.
    user(c.holdRightAlt ? "keydown 108" : "key 108");
    const auto start = std::chrono::steady_clock::now();
    Keyboard::type(text, *poster);
    const bool arrived = target.waitFor(text, 30);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(arrived) << name << ": got " << target.text().size() << " bytes of " << text.size();
    if (!arrived) {
      // The first difference, for the reader.
      const std::string got = target.text();
      size_t i = 0;
      while (i < got.size() && i < text.size() && got[i] == text[i]) ++i;
      ADD_FAILURE() << name << ": differs at byte " << i << ": expected \"" << text.substr(i, 24)
                    << "\", got \"" << got.substr(i, 24) << "\"";
    }
    std::printf("[ typing   ] %-28s %6.0f characters/s\n", name.c_str(), 1000 / seconds);
    if (c.holdRightAlt) user("keyup 108");
  }
}

struct CorrectionCase {
  Kind kind;
  std::string typed;
  size_t backspaces;  // user-perceived characters
  std::string then;
  std::string expected;
};

TEST_F(X11TypingTest, BackspaceRemovesOneWholeCharacterInEveryField) {
  // Each Backspace the logic presses means one user-perceived character: an accent made of two code
  // points, an emoji with a skin tone and a plain emoji each go with one press.
  const std::string typed = "ab e\u0301 👍🏽😀";
  const std::vector<CorrectionCase> cases = {
      {Kind::qtLine, typed, 4, "x日", "ab x日"},          {Kind::qtText, typed, 4, "x日", "ab x日"},
      {Kind::gtkLine, typed, 4, "x日", "ab x日"},         {Kind::gtkText, typed, 4, "x日", "ab x日"},
      {Kind::xtermCooked, typed, 4, "x日\n", "ab x日\n"},
  };
  for (const auto& c : cases) {
    test::Target target(c.kind, *x);
    ASSERT_TRUE(target.started()) << test::Target::name(c.kind);
    Keyboard::type(c.typed, *poster);
    if (c.kind != Kind::xtermCooked) {
      ASSERT_TRUE(target.waitFor(c.typed)) << test::Target::name(c.kind) << ": " << target.text();
    }
    Keyboard::press(Keyboard::Key::backspace, c.backspaces, *poster);
    Keyboard::type(c.then, *poster);
    EXPECT_TRUE(target.waitFor(c.expected, 5)) << test::Target::name(c.kind) << ": expected \"" << c.expected
                                               << "\", got \"" << target.text() << "\"";
  }
}

Task<> finish(std::shared_ptr<LiveTyper> typer, std::string final, bool* done) {
  co_await typer->replace(std::move(final));
  *done = true;
}

TEST_F(X11TypingTest, ALiveTyperRunEndsWithExactlyTheFinalText) {
  // Revisions as a recognizer sends them: growing, a word changed in the middle (fixed with arrow keys
  // where the application is in the in-place list, by backspacing elsewhere), a word taken back.
  const std::vector<std::string> revisions = {"hello",
                                              "hello wrld",
                                              "hello world is",
                                              "hello word is fine café",
                                              "hello world is fine café 😀",
                                              "hello world is fine"};
  const std::string final = "Hello, world is fine.";
  struct Case {
    Kind kind;
    std::optional<std::string> appID;
  };
  const std::vector<Case> cases = {{Kind::qtLine, "com.apple.textedit"},
                                   {Kind::qtText, std::nullopt},
                                   {Kind::gtkLine, "com.apple.textedit"},
                                   {Kind::gtkText, std::nullopt},
                                   {Kind::xtermCooked, std::nullopt}};
  for (const auto& c : cases) {
    const std::string name = test::Target::name(c.kind) + (c.appID ? " with arrow keys" : " by backspacing");
    test::Target target(c.kind, *x);
    ASSERT_TRUE(target.started()) << name;
    auto typer = std::make_shared<LiveTyper>(poster, std::make_shared<NullAccessibility>(),
                                             std::make_shared<NullPasteboard>());
    typer->appID = c.appID;
    for (const std::string& revision : revisions) {
      typer->apply(revision);
      test::spinUntil([&] { return !typer->fixing; }, 5);
      test::spinFor(0.05);
    }
    bool done = false;
    spawn(finish(typer, final, &done));
    ASSERT_TRUE(test::spinUntil([&] { return done; }, 10)) << name;
    if (c.kind == Kind::xtermCooked) Keyboard::type("\n", *poster);
    const std::string expected = final + (c.kind == Kind::xtermCooked ? "\n" : "");
    EXPECT_TRUE(target.waitFor(expected, 5)) << name << ": got \"" << target.text() << "\"";
  }
}

TEST_F(X11TypingTest, NothingIsTypedIntoAWindowTheUserMovedToAfterBeginning) {
  test::Target first(Kind::qtLine, *x);
  ASSERT_TRUE(first.started());
  auto dictation = poster->holdTarget();
  Keyboard::type("live ", *poster);
  ASSERT_TRUE(first.waitFor("live "));
  EXPECT_TRUE(poster->onTarget());
  // The user moves to another window while still speaking.
  test::Target other(Kind::gtkLine, *x);
  ASSERT_TRUE(other.started());
  // Writing a capital there (Shift is a modifier too), or tapping the talk key there to stop a
  // hands-free dictation, does not make it the window typing goes to.
  user("key shift+a");
  user("key 108");
  Keyboard::type("words", *poster);
  Keyboard::press(Keyboard::Key::backspace, 3, *poster);
  test::spinFor(0.5);
  EXPECT_EQ(other.text(), "A");
  EXPECT_EQ(first.text(), "live ");
  // The rest of the dictation is delivered the way it is when keys cannot be posted (copied); keys
  // as such can still be posted, which the settings and the menu ask about.
  EXPECT_FALSE(poster->onTarget());
  EXPECT_TRUE(poster->canPost());
  // Even back in the first window, this dictation types nothing more.
  first.focus();
  Keyboard::type("more", *poster);
  test::spinFor(0.3);
  EXPECT_EQ(first.text(), "live ");
  // Once the dictation is over, keys go wherever the focus is ("Paste Last Again" from the menu).
  dictation.reset();
  EXPECT_TRUE(poster->onTarget());
  other.focus();
  Keyboard::type("later", *poster);
  EXPECT_TRUE(other.waitFor("Alater"));
  // The next dictation holds the window it begins in.
  first.focus();
  dictation = poster->holdTarget();
  Keyboard::type("next", *poster);
  EXPECT_TRUE(first.waitFor("live next"));
}

TEST_F(X11TypingTest, AHungWindowCostsOneWaitAndGetsNoMoreKeys) {
  test::Target target(Kind::qtLine, *x);
  ASSERT_TRUE(target.started());
  auto dictation = poster->holdTarget();
  Keyboard::type("before ", *poster);
  ASSERT_TRUE(target.waitFor("before "));
  // The application stops answering mid-dictation. Its text is far off the keyboard, so the pool is
  // mapped again several times, each time after asking the window whether it read the keys.
  target.stop(SIGSTOP);
  auto log = std::make_shared<CapturingLogger>();
  auto before = logger();
  installLogger(log);
  const std::string text = test::mixedText(600);
  const auto start = std::chrono::steady_clock::now();
  Keyboard::type(text, *poster);
  Keyboard::type(text, *poster);
  test::spinFor(0.1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  installLogger(before);
  // One ping's wait (3 s) and no more: waiting on every remap would take many times that.
  EXPECT_LT(seconds, 6.0);
  const auto errors = log->messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("did not answer a ping"), std::string::npos) << errors[0];
  // The rest of the dictation goes the way of a window that cannot be typed into: copied.
  EXPECT_FALSE(poster->onTarget());
  // Awake again, the application reads the keys it was sent before it hung, unchanged: no character
  // was remapped under it.
  target.stop(SIGCONT);
  test::spinFor(1);
  const std::string got = target.text();
  EXPECT_EQ(text.compare(0, got.size() - 7, got, 7), 0) << got;
  EXPECT_EQ(got.rfind("before ", 0), 0u) << got;
  // The next dictation types into it again.
  dictation = poster->holdTarget();
  EXPECT_TRUE(poster->onTarget());
  Keyboard::type("!", *poster);
  EXPECT_TRUE(target.waitFor(got + "!"));
}

}  // namespace
}  // namespace qv
