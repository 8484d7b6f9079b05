#include "platform/qt/QtPanels.h"

#include <QtGui/qguiapplication_platform.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The X SHAPE extension, for the one request Qt has no call for.
xcb_extension_t shapeExtension = {"SHAPE", 0};

// Clicks outside `region` (window coordinates) go to the windows below, as if the window were not
// there: a drawn shadow around a card must not catch them. The region is sent as rectangles with
// SHAPE's Rectangles request on the Input kind.
void setInputRegion(QWidget* window, const QRegion& region) {
  xcb_connection_t* c = x11();
  if (!c) return;
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &shapeExtension);
  if (!shape || !shape->present) return;
  struct Request {
    uint8_t majorOpcode;  // filled in by xcb
    uint8_t minorOpcode;  // filled in by xcb
    uint16_t length;      // filled in by xcb
    uint8_t operation;
    uint8_t kind;
    uint8_t ordering;
    uint8_t pad;
    uint32_t window;
    int16_t x;
    int16_t y;
  };
  static_assert(sizeof(Request) == 16);
  constexpr uint8_t set = 0;
  constexpr uint8_t input = 2;
  constexpr uint8_t unsorted = 0;
  constexpr uint8_t rectanglesRequest = 1;
  Request request{0, 0, 0, set, input, unsorted, 0, static_cast<uint32_t>(window->winId()), 0, 0};
  std::vector<xcb_rectangle_t> rectangles;
  for (const QRect& r : region)
    rectangles.push_back({static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                          static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height())});
  // xcb keeps the two slots in front of the request for its own use.
  iovec parts[4] = {};
  parts[2].iov_base = &request;
  parts[2].iov_len = sizeof request;
  parts[3].iov_base = rectangles.data();
  parts[3].iov_len = rectangles.size() * sizeof(xcb_rectangle_t);
  xcb_protocol_request_t info = {};
  info.count = 2;
  info.ext = &shapeExtension;
  info.opcode = rectanglesRequest;
  info.isvoid = 1;
  xcb_send_request(c, 0, parts + 2, &info);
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
    // The desktop shows through around the card: room for the view's own shadow.
    view_->setShadowed(true);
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
  // The frame is the card's; a shadow drawn around it widens the window on every side.
  const QRect target = pixels(QtGeometry::toQt(frame_)).marginsAdded(view_->activeShadowMargins());
  if (window_->geometry() != target) window_->setGeometry(target);
  if (composited_)
    limitInput();
  else
    reshape();
}

void QtPanel::limitInput() {
  const QMargins margins = view_->activeShadowMargins();
  if (margins.isNull() || !window_->testAttribute(Qt::WA_WState_Created)) return;
  view_->resize(window_->size());
  const QPainterPath outline = view_->outline();
  setInputRegion(window_.get(), QRegion(outline.toFillPolygon().toPolygon()));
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
      if (composited_) limitInput();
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
