#include "platform/qt/QtWorkspace.h"

#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <utility>

#include "platform/qt/ScreenCoordinates.h"

namespace qv {

namespace ScreenCoordinates {

QRectF primaryGeometry() {
  QScreen* primary = QGuiApplication::primaryScreen();
  return primary ? QRectF(primary->geometry()) : QRectF();
}

}  // namespace ScreenCoordinates

namespace {

Workspace::Screen coreScreen(const QScreen& screen, const QRectF& primary) {
  return Workspace::Screen{ScreenCoordinates::toCore(QRectF(screen.geometry()), primary),
                           ScreenCoordinates::toCore(QRectF(screen.availableGeometry()), primary)};
}

constexpr const char* login1 = "org.freedesktop.login1";

}  // namespace

QtWorkspace::QtWorkspace(QDBusConnection systemBus) : systemBus_(std::move(systemBus)) {
  if (systemBus_.isConnected()) {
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
  const QRectF origin = QRectF(primary->geometry());
  out.push_back(coreScreen(*primary, origin));
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen != primary) out.push_back(coreScreen(*screen, origin));
  }
  return out;
}

std::optional<Workspace::Screen> QtWorkspace::mainScreen() const {
  // Without the focused window's place, the primary screen is where the user works.
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return std::nullopt;
  return coreScreen(*primary, QRectF(primary->geometry()));
}

Point QtWorkspace::mouseLocation() const {
  return ScreenCoordinates::toCore(QPointF(QCursor::pos()), ScreenCoordinates::primaryGeometry());
}

std::optional<RunningApplication> QtWorkspace::frontmostApplication() const { return std::nullopt; }

bool QtWorkspace::activate(const RunningApplication&) { return false; }

bool QtWorkspace::openURL(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() ||
      (parsed.scheme() != QLatin1String("https") && parsed.scheme() != QLatin1String("http")))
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
