#include "platform/qt/QtPanels.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qt/CaretWingView.h"
#include "platform/qt/ConversationView.h"
#include "platform/qt/DropWingView.h"
#include "platform/qt/PillView.h"
#include "platform/qt/QtGeometry.h"
#include "ui/ConversationWindow.h"

namespace qv {

namespace {

// The X connection when the program draws through X11 itself (not offscreen, not Wayland).
xcb_connection_t* x11() {
  if (!qGuiApp || QGuiApplication::platformName() != QStringLiteral("xcb")) return nullptr;
  auto* app = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return app ? app->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  free(reply);
  return a;
}

// On every workspace, out of the taskbar and the pager, above other windows. Set before the window
// is first mapped, which is when a window manager reads them; Qt adds its own states to these.
void setWorkspaceHints(QWidget* window) {
  xcb_connection_t* c = x11();
  if (!c) return;
  const auto id = static_cast<xcb_window_t>(window->winId());
  const uint32_t allDesktops = 0xFFFFFFFF;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1,
                      &allDesktops);
  const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                               atom(c, "_NET_WM_STATE_SKIP_PAGER"), atom(c, "_NET_WM_STATE_ABOVE")};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 4, states);
  xcb_flush(c);
}

QRect pixels(const QRectF& r) {
  // Fractional sizes (the caret wing's) round up so nothing of the view is cut off.
  return {static_cast<int>(std::lround(r.x())), static_cast<int>(std::lround(r.y())),
          static_cast<int>(std::ceil(r.width() - 1e-6)), static_cast<int>(std::ceil(r.height() - 1e-6))};
}

}  // namespace

bool QtPanels::compositorRunning() {
  xcb_connection_t* c = x11();
  if (!c) return true;
  // The compositor of the default screen, the one the panels are shown on.
  const xcb_atom_t selection = atom(c, "_NET_WM_CM_S0");
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (!reply) return false;
  const bool owned = reply->owner != XCB_NONE;
  free(reply);
  return owned;
}

QtPanel::QtPanel(PanelKind kind, Size size, PanelView* view, bool composited)
    : kind_(kind),
      frame_{0, 0, size.width, size.height},
      window_(std::make_unique<QWidget>()),
      view_(view),
      composited_(composited) {
  Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
  // Only the conversation window ever takes typing, and only when asked to.
  if (kind != PanelKind::conversationWindow) flags |= Qt::WindowDoesNotAcceptFocus;
  // The pill and the caret wing let the pointer through to what is under them.
  if (kind == PanelKind::pill || kind == PanelKind::caretWing) flags |= Qt::WindowTransparentForInput;
  window_->setWindowFlags(flags);
  window_->setAttribute(Qt::WA_ShowWithoutActivating);
  window_->setAttribute(Qt::WA_X11DoNotAcceptFocus, kind != PanelKind::conversationWindow);
  if (composited_) {
    window_->setAttribute(Qt::WA_TranslucentBackground);
    window_->setAttribute(Qt::WA_NoSystemBackground);
  } else {
    // The corners outside the mask are never seen; what is left is drawn on the card's colour.
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, QColor(20, 20, 20));
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
    QObject::connect(view_, &PanelView::outlineChanged, window_.get(), [this] { reshape(); });
  }
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  apply();
}

QtPanel::~QtPanel() = default;

void QtPanel::apply() {
  const QRect target = pixels(QtGeometry::toQt(frame_));
  if (window_->geometry() != target) window_->setGeometry(target);
  if (!composited_) reshape();
}

void QtPanel::reshape() {
  view_->resize(window_->size());
  const QPainterPath outline = view_->outline();
  window_->setMask(outline.isEmpty() ? QRegion(0, 0, 1, 1) : QRegion(outline.toFillPolygon().toPolygon()));
}

void QtPanel::setOrigin(Point origin) {
  frame_.x = origin.x;
  frame_.y = origin.y;
  apply();
}

void QtPanel::setSize(Size size) {
  frame_.width = size.width;
  frame_.height = size.height;
  apply();
}

void QtPanel::setFrame(Rect frame) {
  frame_ = frame;
  apply();
}

std::optional<Workspace::Screen> QtPanel::screen() const {
  const QRectF here = QtGeometry::toQt(frame_);
  const QScreen* best = nullptr;
  double bestArea = 0;
  for (const QScreen* s : QGuiApplication::screens()) {
    const QRectF overlap = here.intersected(QRectF(s->geometry()));
    const double area = overlap.width() * overlap.height();
    if (area > bestArea) {
      bestArea = area;
      best = s;
    }
  }
  if (!best) return std::nullopt;
  return Workspace::Screen{QtGeometry::fromQt(QRectF(best->geometry())),
                           QtGeometry::fromQt(QRectF(best->availableGeometry()))};
}

void QtPanel::makeKey() {
  if (kind_ != PanelKind::conversationWindow) return;
  window_->activateWindow();
  window_->raise();
  if (auto* conversation = qobject_cast<ConversationView*>(view_)) conversation->focusQuestion();
}

void QtPanel::orderFrontRegardless() {
  if (!window_->isVisible()) {
    if (!hinted_) {
      setWorkspaceHints(window_.get());
      hinted_ = true;
    }
    window_->show();
  }
  window_->raise();
}

void QtPanel::orderOut() { window_->hide(); }

bool QtPanel::isVisible() const { return window_->isVisible(); }

QtPanels::QtPanels(std::shared_ptr<TextMeasurer> measurer) : measurer_(std::move(measurer)) {}

std::shared_ptr<Panel> QtPanels::make(PanelKind kind, Size size, std::any model) {
  PanelView* view = nullptr;
  switch (kind) {
    case PanelKind::pill:
      view = new PillView(std::any_cast<std::shared_ptr<OverlayModel>>(model), measurer_);
      break;
    case PanelKind::caretWing:
      view = new CaretWingView(std::any_cast<std::shared_ptr<OverlayModel>>(model));
      break;
    case PanelKind::dropWing:
      view = new DropWingView(std::any_cast<DropWingContent>(model));
      break;
    case PanelKind::conversationWindow:
      view = new ConversationView(std::any_cast<ConversationWindow::Content>(model), measurer_);
      break;
  }
  return std::make_shared<QtPanel>(kind, size, view, compositorRunning());
}

}  // namespace qv
