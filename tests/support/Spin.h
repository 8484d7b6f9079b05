#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <thread>

namespace qv::test {

// Runs Qt's loop until `done` holds or `seconds` pass; whether it holds. The loop keeps turning
// meanwhile, so this process can serve what other clients ask of it (a selection, a tray host).
template <class F>
bool spinUntil(F done, double seconds = 10) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < seconds * 1000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

inline void spinFor(double seconds) {
  spinUntil([] { return false; }, seconds);
}

}  // namespace qv::test
