#pragma once

#include <QObject>

#include "support/MainLoop.h"

namespace qv {

// The main loop on Qt's event loop: posted work runs as queued calls on the GUI thread, timers are
// precise single-shot QTimers, and `now` is the monotonic clock.
class QtMainLoop final : public MainLoop {
 public:
  // `context` lives on the GUI thread for as long as the loop is used (the application object).
  explicit QtMainLoop(QObject* context);

  void post(std::function<void()> fn) override;
  Timer after(double seconds, std::function<void()> fn) override;
  double now() const override;
  Date wallNow() const override;

 private:
  QObject* context_;
};

}  // namespace qv
