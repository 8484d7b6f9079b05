// The focused text field through the accessibility bus, in real Qt and GTK fields: its text, caret
// and selection in UTF-16 units (the toolkits count differently once a character lies outside the
// BMP), where the caret is drawn, edits through the editable-text interface, and a hung application.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Targets.h"
#include "X11Desktop.h"
#include "insertion/Caret.h"
#include "insertion/InPlace.h"
#include "insertion/Keyboard.h"
#include "insertion/LiveTyper.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/NullPorts.h"
#include "platform/linux/X11KeyPoster.h"
#include "platform/qt/QtFdWatch.h"
#include "support/Task.h"
#include "support/Text.h"

namespace qv {
namespace {

using Kind = test::Target::Kind;
const std::vector<Kind> fields = {Kind::qtLine, Kind::qtText, Kind::gtkLine, Kind::gtkText};

// One screen the size of the suite's X server, so the caret locator can turn rectangles around.
class OneScreen final : public Workspace {
 public:
  std::vector<Screen> screens() const override { return {screen()}; }
  std::optional<Screen> mainScreen() const override { return screen(); }
  Point mouseLocation() const override { return {}; }
  std::optional<RunningApplication> frontmostApplication() const override { return std::nullopt; }
  bool activate(const RunningApplication&) override { return false; }
  bool openURL(const std::string&) override { return false; }
  Subscription onWake(std::function<void()>) override { return {}; }
  static Screen screen() {
    Screen s;
    s.frame = {0, 0, 1280, 800};
    s.visibleFrame = s.frame;
    return s;
  }
};

// What a target reports about its own caret: where it draws it and what is selected.
struct Drawn {
  int x = 0, y = 0, width = 0, height = 0, start = -1, end = -1;
};

std::optional<Drawn> drawn(const test::Target& target) {
  std::istringstream in(target.caret());
  Drawn d;
  if (!(in >> d.x >> d.y >> d.width >> d.height >> d.start >> d.end)) return std::nullopt;
  return d;
}

// Waits until the target reports `start`..`end` selected.
std::optional<Drawn> waitForSelection(const test::Target& target, int start, int end) {
  std::optional<Drawn> d;
  test::spinUntil(
      [&] {
        d = drawn(target);
        return d && d->start == start && d->end == end;
      },
      5);
  return d;
}

class X11AccessibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt applications join the accessibility bus only when told at start.
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  }

  void SetUp() override {
    x = X11Display::open(&watchFd);
    ASSERT_TRUE(x);
    accessibility = AtspiAccessibility::open([x = x]() -> std::optional<int32_t> {
      const XId active = x->activeWindow();
      if (!active) return std::nullopt;
      return x->windowPid(active);
    });
    ASSERT_TRUE(accessibility) << "no accessibility bus";
    EXPECT_TRUE(accessibility->isAvailable());
    // Answers take a few ms, but a busy machine can hold one up for longer than the short timeouts
    // the program uses: the tests that are not about timeouts give the bus time.
    accessibility->setMessagingTimeout(patient);
  }

  static constexpr double patient = 3;

  // A target holding `text`, typed by the key poster, with its field found on the bus.
  std::unique_ptr<test::Target> start(Kind kind, const std::string& text) {
    auto target = std::make_unique<test::Target>(kind, *x);
    if (!target->started()) return nullptr;
    X11KeyPoster poster(x);
    Keyboard::type(text, poster);
    if (!target->waitFor(text)) return nullptr;
    // The application registers on the bus shortly after its window appears.
    test::spinUntil([&] { return focused() != nullptr; }, 10);
    return target;
  }

  std::shared_ptr<Accessibility::Element> focused() { return accessibility->focusedElement(); }

  std::shared_ptr<X11Display> x;
  std::shared_ptr<AtspiAccessibility> accessibility;
};

TEST_F(X11AccessibilityTest, ReadsTheFocusedFieldsTextCaretAndSelectionInUtf16Units) {
  // Two characters outside the BMP, so code points and UTF-16 units part ways twice.
  const std::string text = "x😀yé😀z";
  const std::u16string units = text::toUtf16(text);
  for (const Kind kind : fields) {
    SCOPED_TRACE(test::Target::name(kind));
    auto target = start(kind, text);
    ASSERT_TRUE(target);
    auto element = focused();
    ASSERT_TRUE(element);
    EXPECT_EQ(accessibility->focusedApplication(), target->pid());
    EXPECT_EQ(element->value(), units);
    EXPECT_EQ(element->selectedTextRange(), (Accessibility::TextRange{8, 0}));

    // (start, length) in UTF-16 units, both ways: set through the bus, checked against what the
    // field itself reports, and read back.
    const std::vector<Accessibility::TextRange> ranges = {{1, 2}, {4, 3}, {0, 8}, {3, 0}, {7, 0}, {0, 0}};
    for (const auto range : ranges) {
      SCOPED_TRACE(std::to_string(range.location) + "+" + std::to_string(range.length));
      ASSERT_TRUE(element->setSelectedTextRange(range));
      const auto d = waitForSelection(*target, static_cast<int>(range.location),
                                      static_cast<int>(range.location + range.length));
      ASSERT_TRUE(d);
      EXPECT_EQ(d->start, range.location);
      EXPECT_EQ(d->end, range.location + range.length);
      EXPECT_EQ(element->selectedTextRange(), range);
    }
    // A caret asked for inside a surrogate pair stands before the pair.
    ASSERT_TRUE(element->setSelectedTextRange({2, 0}));
    EXPECT_EQ(element->selectedTextRange(), (Accessibility::TextRange{1, 0}));

    // Without the window manager's word on the application in front, every application is asked.
    auto anyApplication = AtspiAccessibility::open();
    ASSERT_TRUE(anyApplication);
    EXPECT_EQ(anyApplication->focusedApplication(), target->pid());
    const auto found = anyApplication->focusedElement();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value(), units);
  }
}

std::string isEnabled() {
  std::string out;
  if (FILE* p = popen(
          "gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.freedesktop.DBus.Properties.Get "
          "org.a11y.Status IsEnabled 2>&1",
          "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

TEST_F(X11AccessibilityTest, TurnsTheDesktopsAccessibilitySwitchOnButNeverOff) {
  // The switch may be on already from an earlier test; the port does not turn it off.
  EXPECT_FALSE(accessibility->setManualAccessibility(1, false));
  EXPECT_TRUE(accessibility->setManualAccessibility(1, true));
  EXPECT_EQ(isEnabled(), "(<true>,)\n");
  EXPECT_FALSE(accessibility->setManualAccessibility(1, false));
  EXPECT_EQ(isEnabled(), "(<true>,)\n");
  // Applications started now join the bus without being told through their environment.
  unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
  {
    auto target = start(Kind::qtLine, "joined");
    ASSERT_TRUE(target);
    auto element = focused();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->value(), u"joined");
  }
  setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
}

TEST_F(X11AccessibilityTest, FindsTheCaretWhereTheToolkitDrawsIt) {
  const std::string text = "ab😀cd wide";
  for (const Kind kind : fields) {
    SCOPED_TRACE(test::Target::name(kind));
    auto target = start(kind, text);
    ASSERT_TRUE(target);
    auto element = focused();
    ASSERT_TRUE(element);
    // At the end, right after the emoji, at the start, in the middle.
    for (const int64_t at : {11, 4, 0, 6}) {
      SCOPED_TRACE("caret at " + std::to_string(at));
      ASSERT_TRUE(element->setSelectedTextRange({at, 0}));
      const auto d = waitForSelection(*target, static_cast<int>(at), static_cast<int>(at));
      ASSERT_TRUE(d);
      test::spinFor(0.1);
      const auto bare = element->boundsForRange({at, 0});
      ASSERT_TRUE(bare);
      EXPECT_NEAR(bare->x, d->x, 4);
      EXPECT_NEAR(bare->y, d->y, 4);
      // The caret locator's answer, turned back to y down. It sets the program's short timeout,
      // which a busy machine can overrun now and then: the wing asks again on its next tick too.
      std::optional<Rect> wing;
      test::spinUntil([&] { return (wing = Caret::rect(*accessibility, OneScreen())).has_value(); }, 5);
      accessibility->setMessagingTimeout(patient);
      ASSERT_TRUE(wing);
      EXPECT_NEAR(wing->x, d->x, 4);
      EXPECT_NEAR(800 - wing->maxY(), d->y, 4);
      EXPECT_GT(wing->height, 5);
    }
  }
}

TEST_F(X11AccessibilityTest, ReplacesTextThroughEditableText) {
  for (const Kind kind : fields) {
    SCOPED_TRACE(test::Target::name(kind));
    auto target = start(kind, "say 😀 wrld");
    ASSERT_TRUE(target);
    auto element = focused();
    ASSERT_TRUE(element);
    // Selecting a range after the emoji and replacing it with text that holds one too: the insert's
    // length is in the toolkit's own unit.
    ASSERT_TRUE(element->setSelectedTextRange({4, 2}));
    ASSERT_TRUE(element->setSelectedText(u"🎉é"));
    EXPECT_TRUE(target->waitFor("say 🎉é wrld"));
    // Inserting at a bare caret.
    ASSERT_TRUE(element->setSelectedTextRange({0, 0}));
    ASSERT_TRUE(element->setSelectedText(u"— "));
    EXPECT_TRUE(target->waitFor("— say 🎉é wrld"));

    // The in-place correction of the last word typed, caret left after it.
    ASSERT_TRUE(element->setSelectedTextRange({14, 0}));
    ASSERT_TRUE(InPlace::replace("wrld", "wörld😀", std::string(InPlace::apps.front()), *accessibility));
    EXPECT_TRUE(target->waitFor("— say 🎉é wörld😀"));
    EXPECT_EQ(element->selectedTextRange(), (Accessibility::TextRange{17, 0}));
    // Text that no longer stands before the caret is left alone.
    EXPECT_FALSE(InPlace::replace("wrld", "world", std::string(InPlace::apps.front()), *accessibility));
    EXPECT_EQ(target->text(), "— say 🎉é wörld😀");
  }
}

// The key poster, counting the corrections made by keys: Backspace and the arrows.
class CountingPoster final : public KeyPoster {
 public:
  explicit CountingPoster(std::shared_ptr<KeyPoster> keys) : keys_(std::move(keys)) {}
  bool canPost() override { return keys_->canPost(); }
  std::shared_ptr<void> holdTarget() override { return keys_->holdTarget(); }
  bool onTarget() override { return keys_->onTarget(); }
  void post(const Event& event) override {
    if (event.down && (event.keyCode == 51 || event.keyCode == 123 || event.keyCode == 124)) ++corrections;
    keys_->post(event);
  }
  Chord pasteChord() override { return keys_->pasteChord(); }
  int corrections = 0;

 private:
  std::shared_ptr<KeyPoster> keys_;
};

Task<> finish(std::shared_ptr<LiveTyper> typer, std::string final, bool* done) {
  co_await typer->replace(std::move(final));
  *done = true;
}

TEST_F(X11AccessibilityTest, ALiveTyperRunInAnEditorEndsWithExactlyTheFinalText) {
  // In an application of the in-place list the revisions and the final text replace the typed words
  // through editable text; keys type only what is new. Offsets cross characters outside the BMP.
  const std::vector<std::string> revisions = {"hello", "hello wrld 😀", "hello world 😀 is",
                                              "hello word 😀 is fine", "hello world 😀 is fine café"};
  const std::string final = "Hello, world 😀 is fine, café.";
  for (const Kind kind : fields) {
    SCOPED_TRACE(test::Target::name(kind));
    auto target = start(kind, "x ");
    ASSERT_TRUE(target);
    auto poster = std::make_shared<CountingPoster>(std::make_shared<X11KeyPoster>(x));
    auto typer = std::make_shared<LiveTyper>(poster, accessibility, std::make_shared<NullPasteboard>());
    typer->appID = std::string(InPlace::apps.front());
    for (const std::string& revision : revisions) {
      typer->apply(revision);
      test::spinUntil([&] { return !typer->fixing; }, 5);
      ASSERT_TRUE(target->waitFor("x " + revision, 5)) << "after \"" << revision << "\": " << target->text();
    }
    bool done = false;
    spawn(finish(typer, final, &done));
    ASSERT_TRUE(test::spinUntil([&] { return done; }, 10));
    EXPECT_TRUE(target->waitFor("x " + final, 5)) << target->text();
    // Every correction went through editable text.
    EXPECT_EQ(poster->corrections, 0);
  }
}

TEST_F(X11AccessibilityTest, AHungApplicationCostsAtMostTheTimeoutPerCall) {
  using Clock = std::chrono::steady_clock;
  constexpr double timeout = 0.3;
  // The allowance over the timeout for the calls that do answer, on a shared machine.
  constexpr double slack = 0.25;
  for (const Kind kind : {Kind::qtLine, Kind::gtkText}) {
    SCOPED_TRACE(test::Target::name(kind));
    auto target = start(kind, "stuck 😀");
    ASSERT_TRUE(target);
    accessibility->setMessagingTimeout(timeout);
    auto element = focused();
    ASSERT_TRUE(element);
    target->stop(SIGSTOP);
    test::spinFor(0.1);
    const auto seconds = [](auto call) {
      const auto begin = Clock::now();
      call();
      return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    EXPECT_LE(seconds([&] { EXPECT_FALSE(element->value()); }), timeout + slack);
    EXPECT_LE(seconds([&] { EXPECT_FALSE(element->selectedTextRange()); }), timeout + slack);
    EXPECT_LE(seconds([&] { EXPECT_FALSE(element->boundsForRange({0, 1})); }), timeout + slack);
    EXPECT_LE(seconds([&] { EXPECT_FALSE(element->setSelectedTextRange({0, 0})); }), timeout + slack);
    EXPECT_LE(seconds([&] { EXPECT_FALSE(element->setSelectedText(u"x")); }), timeout + slack);
    EXPECT_LE(seconds([&] { EXPECT_FALSE(focused()); }), timeout + slack);
    // The whole caret lookup, as the caret wing makes it.
    EXPECT_LE(seconds([&] { EXPECT_FALSE(Caret::rect(*accessibility, OneScreen())); }),
              Caret::messagingTimeout + slack);
    accessibility->setMessagingTimeout(timeout);
    target->stop(SIGCONT);
    // Answers again once it runs.
    EXPECT_TRUE(test::spinUntil([&] { return focused() && focused()->value() == u"stuck 😀"; }, 10));
  }
}

// An application started while the bus is unknown to libatspi: the first call to it is bounded
// too (libatspi's own grace for new applications is 13 s).
TEST_F(X11AccessibilityTest, AHungApplicationMetForTheFirstTimeCostsAtMostTheTimeout) {
  using Clock = std::chrono::steady_clock;
  constexpr double timeout = 0.3;
  accessibility->setMessagingTimeout(timeout);
  test::Target target(Kind::gtkText, *x);
  ASSERT_TRUE(target.started());
  test::spinFor(0.5);
  target.stop(SIGSTOP);
  const auto begin = Clock::now();
  EXPECT_FALSE(focused());
  EXPECT_LE(std::chrono::duration<double>(Clock::now() - begin).count(), timeout + 0.25);
  target.stop(SIGCONT);
}

}  // namespace
}  // namespace qv
