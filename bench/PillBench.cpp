// From the talk key to the pill on screen: the time from `Overlay::show` to the pill's window being
// mapped and exposed, on the real Qt panels (offscreen unless a display is chosen). And the caret
// wing following the caret: from `Overlay::showWing` at a new caret to the wing's window there.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/fake/FakeWorkspace.h"
#include "platform/fake/VirtualLoop.h"
#include "platform/qt/QtGeometry.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtPanels.h"
#include "platform/qt/QtTextMeasurer.h"
#include "ui/Overlay.h"

namespace qv {
namespace {

QApplication& application() {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "PillBench";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

Rect screenFrame() { return QtGeometry::fromQt(QRectF(QGuiApplication::primaryScreen()->geometry())); }

// The overlay on the real Qt panels, on a workspace of the one screen with the mouse in its middle.
std::shared_ptr<Overlay> realOverlay(const Rect& frame) {
  auto workspace = std::make_shared<FakeWorkspace>();
  workspace->screenList = {{frame, frame}};
  workspace->mouse = {frame.midX(), frame.midY()};
  return std::make_shared<Overlay>(std::make_shared<QtPanels>(std::make_shared<QtTextMeasurer>()), workspace);
}

bool mapped(const Overlay& overlay) {
  auto panel = std::dynamic_pointer_cast<QtPanel>(overlay.panel());
  if (!panel || !panel->window()->isVisible()) return false;
  QWindow* window = panel->window()->windowHandle();
  return window && window->isExposed();
}

void BM_ShowToPillMapped(benchmark::State& state) {
  application();
  QtMainLoop loop(qApp);
  ScopedMainLoop scope(loop);
  const Rect frame = screenFrame();
  auto overlay = realOverlay(frame);
  // The first show makes the panel; a dictation's show finds it made.
  overlay->show(OverlayModel::Phase::listening());
  while (!mapped(*overlay)) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  for (auto _ : state) {
    state.PauseTiming();
    overlay->hide();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    overlay->show(OverlayModel::Phase::listening());
    QElapsedTimer guard;
    guard.start();
    while (!mapped(*overlay) && guard.elapsed() < 1000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (!mapped(*overlay)) {
      state.SkipWithError("the pill was not mapped within a second");
      break;
    }
  }
  overlay->hide();
}
BENCHMARK(BM_ShowToPillMapped)->Unit(benchmark::kMillisecond)->UseRealTime();

bool wingAt(const Overlay& overlay, const Rect& caret) {
  auto panel = std::dynamic_pointer_cast<QtPanel>(overlay.wingPanel());
  if (!panel || !panel->window()->isVisible()) return false;
  const QRectF want = QtGeometry::toQt(panel->frame());
  return panel->window()->geometry().topLeft() == want.toRect().topLeft() &&
         panel->frame().minX() > caret.maxX();
}

void BM_WingFollowsTheCaret(benchmark::State& state) {
  application();
  QtMainLoop loop(qApp);
  ScopedMainLoop scope(loop);
  const Rect frame = screenFrame();
  auto overlay = realOverlay(frame);
  // Two places a caret takes in turn as words are typed.
  const std::vector<Rect> carets = {{frame.midX(), frame.midY(), 1, 18},
                                    {frame.midX() + 42, frame.midY(), 1, 18}};
  overlay->showWing(carets[0]);
  while (!wingAt(*overlay, carets[0])) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  size_t i = 0;
  for (auto _ : state) {
    const Rect& caret = carets[++i % 2];
    overlay->showWing(caret);
    QElapsedTimer guard;
    guard.start();
    while (!wingAt(*overlay, caret) && guard.elapsed() < 1000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (!wingAt(*overlay, caret)) {
      state.SkipWithError("the wing did not move within a second");
      break;
    }
  }
  overlay->wingPanel()->orderOut();
}
// The goal: within one frame (16 ms) of the caret's lookup.
BENCHMARK(BM_WingFollowsTheCaret)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace qv
