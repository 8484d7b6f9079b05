/*
 * Answers questions about screens and the pointer from Qt, opens links through the desktop and
 * passes on logind's wake announcements. Geometry goes through QtGeometry on its way to the core's
 * types. For waking, the constructor subscribes to a D-Bus signal, the slot filters it, and woke_
 * calls the handlers registered with onWake.
 */
#include "platform/qt/QtWorkspace.h"

#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <utility>

#include "platform/qt/QtGeometry.h"

namespace qv {

namespace {

Workspace::Screen coreScreen(const QScreen& screen) {
  return Workspace::Screen{QtGeometry::fromQt(QRectF(screen.geometry())),
                           QtGeometry::fromQt(QRectF(screen.availableGeometry()))};
}

constexpr const char* login1 = "org.freedesktop.login1";

}  // namespace

QtWorkspace::QtWorkspace(QDBusConnection systemBus) : systemBus_(std::move(systemBus)) {
  if (systemBus_.isConnected()) {
    // The slot is looked up by its text at run time, so its name and bool argument must stay in
    // step with this string. The result is kept so that the destructor undoes only a connection
    // that was made.
    watching_ = systemBus_.connect(login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
  }
}

QtWorkspace::~QtWorkspace() {
  if (watching_) {
    systemBus_.disconnect(login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
  }
}

std::vector<Workspace::Screen> QtWorkspace::screens() const {
  std::vector<Screen> out;
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return out;
  out.push_back(coreScreen(*primary));
  // The primary screen goes first in the result; Qt's list contains it too, so it is skipped here
  // to avoid a duplicate.
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen != primary) out.push_back(coreScreen(*screen));
  }
  return out;
}

std::optional<Workspace::Screen> QtWorkspace::mainScreen() const {
  // Without the focused window's place, the primary screen is where the user works.
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  return coreScreen(*primary);
}

Point QtWorkspace::mouseLocation() const { return QtGeometry::fromQt(QPointF(QCursor::pos())); }

// With no application known to be in front, callers get none here, and activate below reports
// failure for whatever it is given.
std::optional<RunningApplication> QtWorkspace::frontmostApplication() const { return std::nullopt; }

bool QtWorkspace::activate(const RunningApplication&) { return false; }

bool QtWorkspace::openURL(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = parsed.scheme();
  if (!parsed.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http") &&
                            scheme != QLatin1String("mailto")))
    return false;
  return QDesktopServices::openUrl(parsed);
}

Subscription QtWorkspace::onWake(std::function<void()> handler) {
  return Subscription(woke_.connect(std::move(handler)));
}

void QtWorkspace::prepareForSleep(bool goingToSleep) {
  // logind says false once the computer is back.
  if (!goingToSleep) woke_();
}

}  // namespace qv
