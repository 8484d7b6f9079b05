// The caret lookup through the accessibility bus, as the caret wing makes it (focused element,
// selection, the bounds of the character before the caret), in a real Qt and a real GTK field on
// a desktop of the benchmark's own (Xvfb and openbox, inside the session bus it was started in:
// `dbus-run-session -- AtspiBench`). Cold: a fresh port, which walks the application's tree for the
// focused element; warm: the same port again, which finds it at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "X11BenchDesktop.h"
#include "insertion/Caret.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/X11Display.h"

namespace qv {
namespace {

class OneScreen final : public Workspace {
 public:
  std::vector<Screen> screens() const override {
    Screen s;
    s.frame = {0, 0, 1280, 800};
    s.visibleFrame = s.frame;
    return {s};
  }
  std::optional<Screen> mainScreen() const override { return screens().front(); }
  Point mouseLocation() const override { return {}; }
  std::optional<RunningApplication> frontmostApplication() const override { return std::nullopt; }
  bool activate(const RunningApplication&) override { return false; }
  bool openURL(const std::string&) override { return false; }
  Subscription onWake(std::function<void()>) override { return {}; }
};

// One target program in front with text in its field and the caret at the end; null when it did
// not come up.
struct Field {
  std::shared_ptr<X11Display> x;
  std::unique_ptr<test::Process> process;
  AtspiAccessibility::FrontPid frontPid;

  static std::unique_ptr<Field> start(const std::string& kind) {
    auto& desktop = test::desktop();
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    auto field = std::make_unique<Field>();
    field->x = X11Display::open([](int, std::function<void()>) { return std::shared_ptr<void>(); });
    if (!field->x) return nullptr;
    const std::string out = desktop.out(kind).string();
    std::vector<std::string> argv;
    if (kind == "qt") {
#ifdef QV_QTARGET
      argv = {QV_QTARGET, "line", out};
#else
      // The Qt target program is built with the tests.
      return nullptr;
#endif
    } else {
      argv = {"/usr/bin/python3", QV_GTARGET, "line", out};
    }
    field->process = std::make_unique<test::Process>(argv, desktop.log(kind));
    auto x = field->x;
    field->frontPid = [x]() -> std::optional<int32_t> {
      const XId active = x->activeWindow();
      if (!active) return std::nullopt;
      return x->windowPid(active);
    };
    // In front, registered on the bus, and its text written through the bus.
    for (int i = 0; i < 400; ++i) {
      if (field->frontPid() == field->process->pid()) {
        auto accessibility = AtspiAccessibility::open(field->frontPid);
        if (auto element = accessibility ? accessibility->focusedElement() : nullptr) {
          if (element->setSelectedText(u"the caret after this 😀 word") &&
              element->setSelectedTextRange({30, 0}))
            return field;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return nullptr;
  }
};

void caretLookup(benchmark::State& state, const std::string& kind, bool warm) {
  // The desktop first, so that it outlives the fields' connections to it.
  (void)test::desktop();
  static std::map<std::string, std::unique_ptr<Field>> fields;
  auto& field = fields[kind];
  if (!field) field = Field::start(kind);
  if (!field) {
    state.SkipWithError("no field on the accessibility bus");
    return;
  }
  OneScreen workspace;
  auto accessibility = AtspiAccessibility::open(field->frontPid);
  if (!accessibility || !Caret::rect(*accessibility, workspace)) {
    state.SkipWithError("no caret");
    return;
  }
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      accessibility = AtspiAccessibility::open(field->frontPid);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(Caret::rect(*accessibility, workspace));
  }
}

void BM_CaretLookupColdQt(benchmark::State& state) { caretLookup(state, "qt", false); }
void BM_CaretLookupWarmQt(benchmark::State& state) { caretLookup(state, "qt", true); }
void BM_CaretLookupColdGtk(benchmark::State& state) { caretLookup(state, "gtk", false); }
void BM_CaretLookupWarmGtk(benchmark::State& state) { caretLookup(state, "gtk", true); }
BENCHMARK(BM_CaretLookupColdQt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaretLookupWarmQt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaretLookupColdGtk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaretLookupWarmGtk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
