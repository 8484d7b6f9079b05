#include "platform/qt/QtMainLoop.h"

#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <limits>

namespace qv {

QtMainLoop::QtMainLoop(QObject* context) : context_(context) {}

void QtMainLoop::post(std::function<void()> fn) {
  // A context object is required: without one a call from a plain thread never runs.
  QMetaObject::invokeMethod(
      context_, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

Timer QtMainLoop::after(double seconds, std::function<void()> fn) {
  auto slot = std::make_shared<Timer::Slot>();
  slot->fn = std::move(fn);
  double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
  int delay = ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
  std::weak_ptr<Timer::Slot> weak = slot;
  QTimer::singleShot(delay, Qt::PreciseTimer, context_, [weak] {
    auto s = weak.lock();
    if (!s || !s->fn) return;
    // Taken out first: the timer fires once, and the callback may cancel or replace its own handle.
    auto run = std::move(s->fn);
    s->fn = nullptr;
    run();
  });
  return Timer(slot);
}

double QtMainLoop::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Date QtMainLoop::wallNow() const { return Date::fromSystem(std::chrono::system_clock::now()); }

}  // namespace qv
