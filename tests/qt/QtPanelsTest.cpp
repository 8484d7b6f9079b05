/*
 * Checks the Qt side of the floating panels: the conversion between the core's coordinates and
 * Qt's, the windows made for each kind of panel, and the drop wing with the pasteboard it hands
 * on. The panel tests run under a virtual main loop and look at the real Qt windows behind the
 * panels. The drop wing tests send drag events straight to the view, which reports to the target;
 * the target's callback sets the model, and the model in turn changes how the view looks. One test
 * needs a live X11 connection and is skipped without it.
 */
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QUrl>
#include <QVariantAnimation>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "Screenshots.h"
#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/qt/DropWingView.h"
#include "platform/qt/QtGeometry.h"
#include "platform/qt/QtPanels.h"
#include "platform/qt/QtTextMeasurer.h"
#include "ui/ConversationWindow.h"
#include "ui/Overlay.h"

namespace qv {
namespace {

// --- Coordinates

struct GeometryCase {
  // Measured from the lower left corner with y growing upwards; the Qt rectangle beside it has its
  // origin at the top left with y growing downwards.
  Rect core;
  QRectF qt;
};

TEST(QtGeometryTest, FlipsAboutThePrimaryScreensBottomEdge) {
  // A primary screen of 1440 × 900 at Qt's origin: the core's origin is Qt's (0, 900).
  const QPointF origin(0, 900);
  for (const GeometryCase& c : std::vector<GeometryCase>{
           {{0, 0, 560, 56}, {0, 844, 560, 56}},              // on the bottom edge
           {{440, 18, 560, 56}, {440, 826, 560, 56}},         // the pill above the dock
           {{0, 844, 1440, 56}, {0, 0, 1440, 56}},            // along the top edge
           {{1500, -200, 100, 100}, {1500, 1000, 100, 100}},  // a second screen below and right
       }) {
    // The flip takes off the height as well, because each side names a different corner: the pill
    // at y 18 with height 56 lands at 900 - 18 - 56 = 826. The same formula leads back, so each
    // case is checked both ways.
    EXPECT_EQ(QtGeometry::toQt(c.core, origin), c.qt);
    EXPECT_EQ(QtGeometry::fromQt(c.qt, origin), c.core);
  }
  // A point has no height to take off: 900 - 20 = 880.
  EXPECT_EQ(QtGeometry::toQt(Point{10, 20}, origin), QPointF(10, 880));
  EXPECT_EQ(QtGeometry::fromQt(QPointF(10, 880), origin), (Point{10, 20}));
}

// --- Panels

class QtPanelsTest : public ::testing::Test {
 protected:
  VirtualLoop loop;
  // Must come after the loop, which it refers to, and before the panels, so that they are made and
  // destroyed while the loop is installed.
  ScopedMainLoop scope{loop};
  std::shared_ptr<QtPanels> panels = std::make_shared<QtPanels>(std::make_shared<QtTextMeasurer>());

  static std::shared_ptr<QtPanel> qt(const std::shared_ptr<Panel>& panel) {
    // Gives null when the panel is not a Qt one; otherwise the result shares ownership with the
    // pointer passed in.
    return std::dynamic_pointer_cast<QtPanel>(panel);
  }
  // Each kind is paired with the content type it shows, so a new kind needs its own case here or
  // it ends in the null return.
  std::shared_ptr<QtPanel> make(PanelKind kind) {
    switch (kind) {
      case PanelKind::pill:
      case PanelKind::caretWing:
        return qt(panels->make(kind, Overlay::pillSize, std::make_shared<OverlayModel>()));
      case PanelKind::dropWing:
        return qt(
            panels->make(kind, DropWing::size,
                         DropWingContent{std::make_shared<DropWingModel>(), std::make_shared<DropTarget>()}));
      case PanelKind::conversationWindow: {
        ConversationWindow::Content content;
        content.conversation = Conversation::create();
        // The callbacks do nothing but are set, so the window has something to call.
        content.onClose = content.onEscape = [] {};
        content.onDrag = content.onResize = [](bool) {};
        return qt(panels->make(kind, ConversationWindow::initialSize, content));
      }
    }
    return nullptr;
  }
};

struct FlagCase {
  PanelKind kind;
  bool takesFocus;
  bool letsPointerThrough;
};

TEST_F(QtPanelsTest, EveryPanelFloatsFramelessAndOnlyTheConversationCanTakeTheFocus) {
  for (const FlagCase& c : std::vector<FlagCase>{{PanelKind::pill, false, true},
                                                 {PanelKind::caretWing, false, true},
                                                 {PanelKind::dropWing, false, false},
                                                 {PanelKind::conversationWindow, true, false}}) {
    auto panel = make(c.kind);
    const Qt::WindowFlags flags = panel->window()->windowFlags();
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(panel->window()->windowType(), Qt::Tool);
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(flags.testFlag(Qt::WindowDoesNotAcceptFocus), !c.takesFocus);
    EXPECT_EQ(flags.testFlag(Qt::WindowTransparentForInput), c.letsPointerThrough);
    // Kept apart from the focus flag: even the conversation window, which may take the focus, must
    // not grab it merely by being shown.
    EXPECT_TRUE(panel->window()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_FALSE(panel->isVisible()) << "made hidden";
  }
}

TEST_F(QtPanelsTest, PlacesTheWindowWhereTheCoreSaysInQtsCoordinates) {
  auto panel = make(PanelKind::caretWing);
  const QPointF origin = QtGeometry::coreOrigin();
  // Fractions on purpose: the panel has to remember them although a window's geometry holds whole
  // pixels.
  panel->setFrame({104, 494.6, 37.2, 28.8});
  EXPECT_EQ(panel->frame(), (Rect{104, 494.6, 37.2, 28.8})) << "the core's frame is kept exactly";
  const QRect g = panel->window()->geometry();
  EXPECT_EQ(g.x(), 104);
  // The top edge in Qt's terms. With a core origin at y 900 this is 900 - 494.6 - 28.8 = 376.6,
  // rounded to 377.
  EXPECT_EQ(g.y(), qRound(origin.y() - 494.6 - 28.8));
  EXPECT_EQ(g.size(), QSize(38, 29)) << "fractional sizes round up";

  panel->setOrigin({10, 20});
  // The height is still the fractional 28.8 from before, not the window's 29, so rounding does not
  // pile up from one move to the next.
  EXPECT_EQ(panel->window()->geometry().topLeft(), QPoint(10, qRound(origin.y() - 20 - 28.8)));
  panel->setSize({60, 40});
  EXPECT_EQ(panel->frame(), (Rect{10, 20, 60, 40}));
  // Resizing keeps the lower left corner in the core's terms, so the window's top moves: it now
  // lies 20 + 40 = 60 above the core's origin.
  EXPECT_EQ(panel->window()->geometry(), QRect(10, qRound(origin.y() - 60), 60, 40));
}

TEST_F(QtPanelsTest, KnowsItsScreenAndShowsAndHides) {
  auto panel = make(PanelKind::pill);
  const QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  panel->setOrigin({20, 18});
  const auto screen = panel->screen();
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->frame, QtGeometry::fromQt(QRectF(primary->geometry())));
  // The lower left corner of the primary screen is the core's origin, whatever the screen's size.
  EXPECT_EQ(screen->frame.x, 0);
  EXPECT_EQ(screen->frame.y, 0);

  panel->orderFrontRegardless();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_TRUE(panel->window()->isVisible());
  panel->orderOut();
  EXPECT_FALSE(panel->isVisible());

  panel->setOrigin({-5000, -5000});
  EXPECT_EQ(panel->screen(), std::nullopt) << "off every screen";
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  // The 0 asks the server to create the atom if it does not exist yet, so a name nobody has used
  // still gives a valid atom. Replies are allocated by xcb and freed by the caller; a failed
  // request gives a null reply, which free accepts.
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return a;
}

std::vector<uint32_t> property(xcb_connection_t* c, uint32_t window, const std::string& name) {
  // The length of 64 counts 32-bit units, so at most 64 values are read.
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, atom(c, name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
  std::vector<uint32_t> values;
  // A property that is not set comes back with format 0 and so gives an empty list.
  if (reply && reply->format == 32) {
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    // The length is in bytes, four for each 32-bit value.
    values.assign(data, data + xcb_get_property_value_length(reply) / 4);
  }
  free(reply);
  return values;
}

// Qt writes its own window states when it maps the window; ours must survive that, and the window
// manager must see them.
TEST_F(QtPanelsTest, OnX11APanelIsOnEveryWorkspaceAndOutOfTheTaskbarAndPager) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection() || QGuiApplication::platformName() != QStringLiteral("xcb"))
    GTEST_SKIP() << "needs an X11 display (QT_QPA_PLATFORM=xcb)";
  auto panel = make(PanelKind::pill);
  panel->orderFrontRegardless();
  QElapsedTimer clock;
  clock.start();
  // Qt writes its own states while mapping the window, so reading them before it is exposed could
  // miss an overwrite. The wait is bounded in case no expose comes.
  while (!panel->window()->windowHandle()->isExposed() && clock.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  xcb_connection_t* c = x11->connection();
  const auto id = static_cast<uint32_t>(panel->window()->winId());
  const auto states = property(c, id, "_NET_WM_STATE");
  // Being on every workspace shows as the desktop number; window managers differ in whether they
  // also keep the sticky state, so only the number is checked.
  for (const char* state : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
    EXPECT_NE(std::find(states.begin(), states.end(), atom(c, state)), states.end()) << state;
  // The window manager specification uses 0xFFFFFFFF for all desktops.
  EXPECT_EQ(property(c, id, "_NET_WM_DESKTOP"), (std::vector<uint32_t>{0xFFFFFFFF}));
  panel->orderOut();
}

// The overlay, on real panels: the pill is on screen at the bottom centre after one `show`.
TEST_F(QtPanelsTest, OverlayShowPutsThePillOnScreenAboveTheBottomEdge) {
  auto workspace = std::make_shared<FakeWorkspace>();
  const Rect frame = QtGeometry::fromQt(QRectF(QGuiApplication::primaryScreen()->geometry()));
  // Both rectangles are the whole primary screen, so the gap below the pill can be measured from
  // the screen's real edge.
  workspace->screenList = {{frame, frame}};
  workspace->mouse = {frame.midX(), frame.midY()};
  auto overlay = std::make_shared<Overlay>(panels, workspace);
  overlay->show(OverlayModel::Phase::listening());
  auto panel = qt(overlay->panel());
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->window()->isVisible());
  const QRect g = panel->window()->geometry();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(g.size(), QSize(560, 56));
  EXPECT_EQ(g.center().x(), screen.center().x());
  // QRect's bottom is the last row inside the rectangle, so 1 is added to get the edge. On a
  // screen 900 high the pill ends at 899 + 1 - 18 = 882.
  EXPECT_EQ(g.bottom() + 1, screen.bottom() + 1 - 18);
  overlay->hide();
  EXPECT_FALSE(panel->window()->isVisible());
}

// --- The drop wing and its target

class DropWingViewTest : public ::testing::Test {
 protected:
  std::shared_ptr<DropWingModel> model = std::make_shared<DropWingModel>();
  std::shared_ptr<DropTarget> target = std::make_shared<DropTarget>();
  // Built from the model and target above, so they must stay declared before it.
  DropWingView view{DropWingContent{model, target}};
  std::vector<bool> overs;
  std::vector<std::string> taken;  // the plain text of each pasteboard offered
  bool accept = true;

  void SetUp() override {
    view.resize(250, 84);
    target->onOver = [this](bool over) {
      overs.push_back(over);
      // Closes the circle: the view tells the target about a drag, and the view changes its look
      // only through the model.
      model->over = over;
    };
    target->onTake = [this](const Pasteboard& pasteboard) {
      taken.push_back(pasteboard.data(0, Pasteboard::plainText).value_or("<none>"));
      return accept;
    };
  }
};

TEST_F(DropWingViewTest, ReadsDropItOnQuorvaneAndLetGoWhileADragIsOver) {
  EXPECT_EQ(view.title(), QStringLiteral("Drop it on quorVane"));
  test::screenshot(&view, QStringLiteral("drop-wing"));
  model->over = true;
  EXPECT_EQ(view.title(), QStringLiteral("Let go"));
  // Jumps to the end of the animation, so the picture shows the finished state and does not depend
  // on timing.
  view.overAnimation().setCurrentTime(DropWingView::overAnimationMs);
  test::screenshot(&view, QStringLiteral("drop-wing-over"));
  // The row of wing and title is centred in the card.
  const QRectF row = view.wingRect().united(view.titleRect());
  // 125 is half of the 250 the fixture gives the view.
  EXPECT_NEAR(row.center().x(), 125, 1);
  EXPECT_NEAR(view.titleRect().left() - view.wingRect().right(), DropWingView::spacing, 1e-9);
}

// A drag coming over the card lights it up (border full, wider and solid) and leaving puts it back
// (half transparent, thinner, dashed), each easing out over 0.12 s; the animation is driven by hand.
TEST_F(DropWingViewTest, TheCardEasesIntoAndOutOfTheOverState) {
  QVariantAnimation& over = view.overAnimation();
  EXPECT_EQ(over.state(), QAbstractAnimation::Stopped);
  model->over = false;  // told again what it shows: nothing moves
  EXPECT_EQ(over.state(), QAbstractAnimation::Stopped);

  model->over = true;
  ASSERT_EQ(over.state(), QAbstractAnimation::Running);
  EXPECT_EQ(over.duration(), 120);
  EXPECT_EQ(over.easingCurve().type(), QEasingCurve::OutCubic);
  // The animation has only just started, so the border still has its resting values.
  DropWingView::Border b = view.border();
  EXPECT_DOUBLE_EQ(b.opacity, 0.5);
  EXPECT_DOUBLE_EQ(b.width, 1.5);
  EXPECT_DOUBLE_EQ(b.gap, 5);
  over.setCurrentTime(60);
  b = view.border();
  // A linear run would be at 0.75 here, midway from 0.5 to 1. The OutCubic curve has covered 1 -
  // 0.5³ = 0.875 of the way at half time.
  EXPECT_GT(b.opacity, 0.75) << "past halfway at half time: it eases out";
  EXPECT_LT(b.opacity, 1);
  EXPECT_GT(b.gap, 0);
  over.setCurrentTime(120);
  EXPECT_EQ(over.state(), QAbstractAnimation::Stopped);
  b = view.border();
  EXPECT_DOUBLE_EQ(b.opacity, 1);
  EXPECT_DOUBLE_EQ(b.width, 2);
  EXPECT_DOUBLE_EQ(b.gap, 0);

  // Leaving halfway through going back: it turns again from where it is.
  model->over = false;
  ASSERT_EQ(over.state(), QAbstractAnimation::Running);
  over.setCurrentTime(30);
  const double between = view.overProgress();
  EXPECT_GT(between, 0);
  EXPECT_LT(between, 1);
  model->over = true;
  // Turning round must not jump: the new run starts from the progress reached so far and not from
  // 0.
  EXPECT_DOUBLE_EQ(view.overProgress(), between);
  over.setCurrentTime(120);
  EXPECT_DOUBLE_EQ(view.overProgress(), 1);
  model->over = false;
  over.setCurrentTime(120);
  b = view.border();
  EXPECT_DOUBLE_EQ(b.opacity, 0.5);
  EXPECT_DOUBLE_EQ(b.width, 1.5);
  EXPECT_DOUBLE_EQ(b.gap, 5);
}

struct DragCase {
  Qt::DropActions offered;
  Qt::DropAction chosen;  // IgnoreAction: refused
};

TEST_F(DropWingViewTest, DragsAreAnsweredWithCopyThenLinkThenGeneric) {
  QMimeData mime;
  mime.setText(QStringLiteral("notes"));
  for (const DragCase& c :
       std::vector<DragCase>{{Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction},
                             {Qt::MoveAction | Qt::LinkAction, Qt::LinkAction},
                             {Qt::MoveAction, Qt::MoveAction},
                             {Qt::IgnoreAction, Qt::IgnoreAction}}) {
    QDragEnterEvent enter(QPoint(100, 40), c.offered, &mime, Qt::LeftButton, Qt::NoModifier);
    // Delivered before the call returns, so the view's answer can be read from the event at once.
    QCoreApplication::sendEvent(&view, &enter);
    EXPECT_EQ(enter.isAccepted(), c.chosen != Qt::IgnoreAction) << int(c.offered);
    if (c.chosen != Qt::IgnoreAction) {
      // The chosen action means something only for an accepted drag.
      EXPECT_EQ(enter.dropAction(), c.chosen);
    }
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&view, &leave);
  }
  // Four drags give four pairs: the refused one is reported as over and gone too.
  EXPECT_EQ(overs, (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

TEST_F(DropWingViewTest, ADropHandsTheDraggedDataToTheTargetAndEndsTheDrag) {
  QMimeData mime;
  mime.setText(QStringLiteral("Minutes of the meeting"));
  QDragEnterEvent enter(QPoint(100, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &enter);
  // No leave event is sent in between, as Qt sends none after a drop; the view itself has to
  // report that the drag is over.
  QDropEvent drop(QPointF(100, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(taken, (std::vector<std::string>{"Minutes of the meeting"}));
  EXPECT_EQ(overs, (std::vector<bool>{true, false})) << "over, then ended by the drop";

  accept = false;
  // The target's refusal has to reach the event, which tells the source of the drag that nothing
  // was taken.
  QDropEvent refused(QPointF(100, 40), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &refused);
  EXPECT_FALSE(refused.isAccepted());
}

TEST(MimePasteboardTest, OffersFilesAndTextUnderTheTypesTheCoreLooksFor) {
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a report.pdf"))});
  mime.setText(QStringLiteral("caf\u00e9"));
  MimePasteboard pasteboard(&mime);
  // Files and text are two types of one item, not two items.
  ASSERT_EQ(pasteboard.itemCount(), 1u);
  const auto types = pasteboard.types(0);
  EXPECT_NE(std::find(types.begin(), types.end(), "text/uri-list"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), std::string(Pasteboard::plainText)), types.end());
  EXPECT_EQ(pasteboard.data(0, Pasteboard::plainText), "caf\u00e9");
  EXPECT_NE(pasteboard.data(0, "text/uri-list")->find("file:///tmp/a%20report.pdf"), std::string::npos);
  // A type that is not offered and an index past the last item both give no value instead of an
  // error.
  EXPECT_EQ(pasteboard.data(0, "text/rtf"), std::nullopt);
  EXPECT_EQ(pasteboard.data(1, Pasteboard::plainText), std::nullopt);

  // What the core makes of it: the file wins over the text.
  const auto payload = Dropped::payload(pasteboard);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->kind, Dropped::Payload::Kind::files);
  // The path is decoded again: the %20 in the list of addresses is a plain space here.
  EXPECT_EQ(payload->files, (std::vector<std::string>{"/tmp/a report.pdf"}));
}

}  // namespace
}  // namespace qv
