// Keys on a real X server, on a desktop of the benchmark's own (Xvfb and openbox, inside the session
// bus it was started in: `dbus-run-session -- X11TypingBench`):
// - typing throughput: 1,000 mixed characters (on the keyboard and far off it) typed through the key
//   poster into a Qt line edit, a GTK entry and xterm, timed until the application holds exactly the
//   text (a run that loses or garbles a character is reported as an error, not a figure); the same
//   with characters on the keys only, the application's own pace;
// - a key event to the talk key's action: an XTest press on another connection until the logic's
//   handler runs, through the key monitor's raw events and the routing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "X11BenchDesktop.h"
#include "insertion/Keyboard.h"
#include "keys/PushToTalk.h"
#include "platform/linux/X11EventTaps.h"
#include "platform/linux/X11KeyMonitor.h"
#include "platform/linux/X11KeyPoster.h"
#include "platform/qt/QtFdWatch.h"
#include "platform/qt/QtMainLoop.h"
#include "support/MainLoop.h"
#include "support/Text.h"
#include "x11/Targets.h"

// Xlib's macros (Bool, Status) break Qt's headers: Xlib comes last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qv {
namespace {

using Kind = test::Target::Kind;

// The desktop, Qt on it, and the program's own connection with its key ports.
struct Session {
  Session() {
    (void)test::desktop();
    static int argc = 1;
    static char name[] = "X11TypingBench";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    loop = std::make_unique<QtMainLoop>(app.get());
    installMainLoop(loop.get());
    x = X11Display::open(&watchFd);
    if (!x) return;
    taps = std::make_shared<X11EventTaps>(x);
    monitor = std::make_shared<X11KeyMonitor>(x, taps);
    poster = std::make_shared<X11KeyPoster>(x);
  }

  static Session& get() {
    static Session session;
    return session;
  }

  std::unique_ptr<QApplication> app;
  std::unique_ptr<QtMainLoop> loop;
  std::shared_ptr<X11Display> x;
  std::shared_ptr<X11EventTaps> taps;
  std::shared_ptr<X11KeyMonitor> monitor;
  std::shared_ptr<X11KeyPoster> poster;
};

// Only characters every layout has on its keys: no keycode is remapped, nothing waits for the
// application, so this is the pace of the application itself, the ceiling for the mixed text.
std::string asciiText(size_t count, uint32_t seed) {
  static const std::string letters = "abcdefghijklmnopqrstuvwxyz ABC,.;'!?0123456789 ";
  std::string out;
  while (out.size() < count) {
    seed = seed * 1103515245 + 12345;
    out += letters[(seed >> 16) % letters.size()];
  }
  return out;
}

void typing(benchmark::State& state, Kind kind, bool keysOnly = false) {
  Session& s = Session::get();
  if (!s.x) {
    state.SkipWithError("no X server");
    return;
  }
  uint32_t seed = 1;
  size_t characters = 0;
  for (auto _ : state) {
    // A fresh window each time: a long text slows the toolkit's layout down, which is not the
    // poster's cost.
    state.PauseTiming();
    auto target = std::make_unique<test::Target>(kind, *s.x);
    if (!target->started()) {
      state.SkipWithError("the application did not come up");
      break;
    }
    // Every dictation begins in the window the user is in.
    s.x->beginTyping(target->window());
    const std::string text = keysOnly ? asciiText(1000, seed++) : test::mixedText(1000, seed++);
    state.ResumeTiming();
    Keyboard::type(text, *s.poster);
    if (!target->waitFor(text, 60)) {
      const std::string got = target->text();
      size_t i = 0;
      while (i < got.size() && i < text.size() && got[i] == text[i]) ++i;
      std::fprintf(stderr, "%s: differs at byte %zu of %zu: expected \"%s\", got \"%s\"\n",
                   test::Target::name(kind).c_str(), i, text.size(), text.substr(i, 24).c_str(),
                   got.substr(i, 24).c_str());
      state.SkipWithError("the application does not hold exactly the typed text");
      break;
    }
    characters += text::toUtf16(text).size();
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.counters["characters/s"] = benchmark::Counter(double(characters), benchmark::Counter::kIsRate);
}

void BM_TypingQtLine(benchmark::State& state) { typing(state, Kind::qtLine); }
void BM_TypingGtkEntry(benchmark::State& state) { typing(state, Kind::gtkLine); }
void BM_TypingXterm(benchmark::State& state) { typing(state, Kind::xterm); }
BENCHMARK(BM_TypingQtLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TypingGtkEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TypingXterm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
void BM_TypingKeysOnlyQtLine(benchmark::State& state) { typing(state, Kind::qtLine, true); }
void BM_TypingKeysOnlyGtkEntry(benchmark::State& state) { typing(state, Kind::gtkLine, true); }
void BM_TypingKeysOnlyXterm(benchmark::State& state) { typing(state, Kind::xterm, true); }
BENCHMARK(BM_TypingKeysOnlyQtLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TypingKeysOnlyGtkEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TypingKeysOnlyXterm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_KeyEventToRouted(benchmark::State& state) {
  Session& s = Session::get();
  if (!s.x) {
    state.SkipWithError("no X server");
    return;
  }
  // The user's keyboard: another connection, as xdotool would be.
  Display* user = XOpenDisplay(nullptr);
  if (!user) {
    state.SkipWithError("no second connection");
    return;
  }
  PushToTalk keys(s.monitor, [] { return PushToTalk::Preferences{TriggerKey::rightOption, false}; });
  keys.start();
  // Watches are called in the order they were made: this one runs once the logic has routed the event.
  int routed = 0;
  auto after = s.monitor->watch([&](const KeyMonitor::Event&) { ++routed; });
  std::vector<double> micros;
  bool down = true;
  for (auto _ : state) {
    const int before = routed;
    const auto sent = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(user, 108, down ? True : False, CurrentTime);
    XFlush(user);
    const auto deadline = sent + std::chrono::seconds(1);
    while (routed == before && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    const auto done = std::chrono::steady_clock::now();
    if (routed == before) {
      state.SkipWithError("the talk key was not routed within a second");
      break;
    }
    const double seconds = std::chrono::duration<double>(done - sent).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
    down = !down;
  }
  if (!down) {
    XTestFakeKeyEvent(user, 108, False, CurrentTime);
    XFlush(user);
  }
  after.reset();
  keys.stop();
  XCloseDisplay(user);
  if (!micros.empty()) {
    std::nth_element(micros.begin(), micros.begin() + long(micros.size() / 2), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
  }
}
// Presses and releases of the talk key, each timed from the X request to the end of its routing.
BENCHMARK(BM_KeyEventToRouted)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(400);

}  // namespace
}  // namespace qv
