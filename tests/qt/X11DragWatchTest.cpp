// Drags on a real X server of the test's own: a GTK drag source dragged with synthetic pointer
// events, watched from this process's Qt loop.
#include <gtest/gtest.h>

#include <QProcess>
#include <memory>
#include <string>
#include <vector>

#include "PrivateDisplay.h"
#include "platform/linux/X11DragWatch.h"
#include "platform/qt/QtFdWatch.h"
#include "ports/Pasteboard.h"

// After Qt's headers: Xlib's macros (None, Bool...) break them.
#include <X11/Xlib.h>

namespace qv {
namespace {

using test::spinUntil;

TEST(X11DragWatchTest, TargetNamesReadAsTheTypesDropsAskFor) {
  const std::string plain(Pasteboard::plainText);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/uri-list", "text/uri-list"},
      {"text/plain", plain},
      {"text/plain;charset=utf-8", plain},
      {"UTF8_STRING", plain},
      {"STRING", plain},
      {"TEXT", plain},
      {"text/x-moz-url", "text/x-moz-url"},
      {"application/rtf", "text/rtf"},
      {"text/rtf", "text/rtf"},
      {"image/png", "image/png"},
      {"application/x-qt-image", "application/x-qt-image"},
      {"text/html", "text/html"},
  };
  for (const auto& [target, type] : cases) EXPECT_EQ(X11DragWatch::typeFor(target), type) << target;
}

class X11DragWatchDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_ = X11DragWatch::open(watchFd, display_.name().c_str());
    ASSERT_TRUE(watch_);
    down_ = watch_->onLeftMouseDown([this] { ++downs_; });
    dragged_ = watch_->onLeftMouseDragged([this] { ++moves_; });
    ASSERT_TRUE(down_ && dragged_);
  }
  void TearDown() override {
    if (source_) {
      source_->kill();
      source_->waitForFinished(3000);
    }
  }

  // xdotool with its arguments, on this display.
  void pointer(const QStringList& args) {
    ASSERT_TRUE(test::runServing(QStringLiteral("xdotool"), args, 20, display_.environment()))
        << args.join(' ').toStdString();
  }

  void startSource(const char* kind) {
    source_ = std::make_unique<QProcess>();
    source_->setProcessEnvironment(display_.environment());
    source_->start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(QV_DRAG_SOURCE), QString::fromLatin1(kind)});
    QByteArray said;
    ASSERT_TRUE(spinUntil(
        [&] {
          said += source_->readAllStandardOutput();
          return said.contains("ready");
        },
        20))
        << source_->readAllStandardError().toStdString();
  }

  test::PrivateDisplay display_;
  std::shared_ptr<X11DragWatch> watch_;
  std::unique_ptr<DragWatch::Monitor> down_, dragged_;
  int downs_ = 0, moves_ = 0;
  std::unique_ptr<QProcess> source_;
};

TEST_F(X11DragWatchDesktopTest, APressWithoutADragLeavesTheCountAsItIs) {
  const int64_t before = watch_->dragChangeCount();
  pointer({"mousemove", "600", "600", "mousedown", "1"});
  ASSERT_TRUE(spinUntil([&] { return downs_ == 1; }));
  EXPECT_TRUE(watch_->leftMouseDown());
  // Relative moves: a device's own movement, as a mouse makes (an absolute move is a warp).
  pointer({"mousemove_relative", "20", "30", "mousemove_relative", "30", "30"});
  EXPECT_TRUE(spinUntil([&] { return moves_ >= 2; }));
  pointer({"mouseup", "1"});
  EXPECT_FALSE(watch_->leftMouseDown());
  // Moves without the button are not drags; other buttons are not the left one.
  const int movesAfter = moves_;
  pointer({"mousemove_relative", "40", "40", "click", "3"});
  spinUntil([] { return false; }, 0.3);
  EXPECT_EQ(moves_, movesAfter);
  EXPECT_EQ(downs_, 1);
  EXPECT_EQ(watch_->dragChangeCount(), before);
  EXPECT_EQ(watch_->dragAvailableType({"text/uri-list"}), std::nullopt);
}

// With a few types GTK lists them on no window: they come from the source's TARGETS instead.
class X11DragWatchSourceTest : public X11DragWatchDesktopTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(X11DragWatchSourceTest, ADragIsSeenWithWhatItCarries) {
  startSource(GetParam());
  const int64_t before = watch_->dragChangeCount();
  pointer({"mousemove", "150", "150", "mousedown", "1"});
  ASSERT_TRUE(spinUntil([&] { return downs_ == 1; }));
  for (int step = 0; step < 8; ++step) {
    pointer({"mousemove_relative", "25", "25"});
    spinUntil([] { return false; }, 0.05);
  }
  ASSERT_TRUE(spinUntil([&] { return watch_->dragChangeCount() > before; })) << "no drag noticed";
  EXPECT_GE(moves_, 2);
  EXPECT_TRUE(watch_->leftMouseDown());
  EXPECT_EQ(watch_->dragAvailableType({"text/uri-list", std::string(Pasteboard::plainText)}),
            "text/uri-list");
  EXPECT_EQ(watch_->dragAvailableType({"text/rtf"}), std::nullopt);
  pointer({"mouseup", "1"});
  EXPECT_TRUE(spinUntil([&] { return !watch_->leftMouseDown(); }));
}

INSTANTIATE_TEST_SUITE_P(Gtk, X11DragWatchSourceTest, ::testing::Values("few", "many"));

// A drag source that never answers: a window of its own that takes the drag selection and counts
// the questions it gets instead of answering them.
class SilentSource {
 public:
  explicit SilentSource(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    selection_ = XInternAtom(display_, "XdndSelection", False);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~SilentSource() {
    if (display_) XCloseDisplay(display_);
  }
  SilentSource(const SilentSource&) = delete;
  SilentSource& operator=(const SilentSource&) = delete;

  bool ok() const { return display_ != nullptr; }
  // A new drag: the source takes the selection again.
  void drag() {
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    XFlush(display_);
  }
  // The questions about the selection received so far.
  int asked() {
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionRequest && event.xselectionrequest.selection == selection_) ++asked_;
    }
    return asked_;
  }

 private:
  Display* display_;
  Atom selection_ = 0;
  Window window_ = 0;
  int asked_ = 0;
};

TEST_F(X11DragWatchDesktopTest, ASourceThatNeverAnswersIsAskedOncePerDrag) {
  SilentSource source(display_.name());
  ASSERT_TRUE(source.ok());
  // As the drop wing does: every movement of a new drag asks what it carries.
  int looked = 0;
  auto asking = watch_->onLeftMouseDragged([&] {
    EXPECT_EQ(watch_->dragAvailableType({"text/uri-list"}), std::nullopt);
    ++looked;
  });
  pointer({"mousemove", "400", "400"});
  for (int drag = 1; drag <= 2; ++drag) {
    const int64_t before = watch_->dragChangeCount();
    source.drag();
    ASSERT_TRUE(spinUntil([&] { return watch_->dragChangeCount() > before; })) << "drag " << drag;
    const int lookedBefore = looked;
    pointer({"mousedown", "1"});
    for (int step = 0; step < 6; ++step) pointer({"mousemove_relative", "10", "10"});
    EXPECT_TRUE(spinUntil([&] { return looked - lookedBefore >= 4; })) << "drag " << drag;
    pointer({"mouseup", "1"});
    spinUntil([] { return false; }, 0.1);
    EXPECT_EQ(source.asked(), drag) << "after " << looked - lookedBefore << " movements of drag " << drag;
  }
}

TEST_F(X11DragWatchDesktopTest, ADroppedMonitorHearsNothingMore) {
  dragged_.reset();
  down_.reset();
  pointer({"mousemove", "300", "300", "mousedown", "1", "mousemove_relative", "40", "40", "mouseup", "1"});
  spinUntil([] { return false; }, 0.3);
  EXPECT_EQ(downs_, 0);
  EXPECT_EQ(moves_, 0);
}

}  // namespace
}  // namespace qv
