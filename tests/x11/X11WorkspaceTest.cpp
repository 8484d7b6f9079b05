// The application in front and its re-activation, from the window manager of the suite's desktop.
#include <gtest/gtest.h>

#include <memory>

#include "Targets.h"
#include "X11Desktop.h"
#include "insertion/Keyboard.h"
#include "platform/linux/X11KeyPoster.h"
#include "platform/linux/X11Workspace.h"
#include "platform/qt/QtFdWatch.h"

namespace qv {
namespace {

using Kind = test::Target::Kind;

// Screens and links are not this test's concern.
class NoScreens final : public Workspace {
 public:
  std::vector<Screen> screens() const override { return {}; }
  std::optional<Screen> mainScreen() const override { return std::nullopt; }
  Point mouseLocation() const override { return {}; }
  std::optional<RunningApplication> frontmostApplication() const override { return std::nullopt; }
  bool activate(const RunningApplication&) override { return false; }
  bool openURL(const std::string&) override { return false; }
  Subscription onWake(std::function<void()>) override { return {}; }
};

TEST(X11WorkspaceTest, NamesTheApplicationInFrontAndBringsItBackForThePaste) {
  auto x = X11Display::open(&watchFd);
  ASSERT_TRUE(x);
  X11Workspace workspace(x, std::make_shared<NoScreens>());
  test::Target first(Kind::qtLine, *x);
  ASSERT_TRUE(first.started());
  const auto front = workspace.frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, first.pid());
  EXPECT_EQ(front->bundleID, "qtarget");
  EXPECT_EQ(front->name, "qtarget line");
  EXPECT_EQ(front->window, first.window());

  test::Target terminal(Kind::xterm, *x);
  ASSERT_TRUE(terminal.started());
  const auto now = workspace.frontmostApplication();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->pid, terminal.pid());
  EXPECT_EQ(now->bundleID, "com.apple.terminal");
  // xterm names its window only the old way.
  EXPECT_FALSE(now->name.empty());

  // Back to the first application: it has the focus when `activate` returns, so keys land there.
  ASSERT_TRUE(workspace.activate(*front));
  EXPECT_EQ(x->activeWindow(), first.window());
  X11KeyPoster poster(x);
  Keyboard::type("back", poster);
  EXPECT_TRUE(first.waitFor("back"));

  // An application that is gone cannot be brought back; nor can a window that is gone, although its
  // application still runs: another of its windows holds other text.
  EXPECT_FALSE(workspace.activate({.bundleID = "gone", .pid = 999999, .name = ""}));
  RunningApplication closed = *front;
  closed.window = terminal.window() + 0x100000;
  EXPECT_FALSE(workspace.activate(closed));
}

}  // namespace
}  // namespace qv
