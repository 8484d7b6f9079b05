// The X11 suites: one desktop (X server, window manager) per run of this program, inside the session
// bus the run was started in; the tests' own Qt connection goes to that X server.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <memory>

#include "X11Desktop.h"
#include "platform/qt/QtMainLoop.h"
#include "support/MainLoop.h"

namespace qv::test {
namespace {
X11Desktop* theDesktop = nullptr;
}
X11Desktop& desktop() { return *theDesktop; }
}  // namespace qv::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no desktop.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  std::unique_ptr<qv::test::X11Desktop> desktop;
  try {
    desktop = std::make_unique<qv::test::X11Desktop>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no desktop for the X11 tests: %s\n", e.what());
    return 1;
  }
  qv::test::theDesktop = desktop.get();
  int code = 0;
  {
    QApplication app(argc, argv);
    qv::QtMainLoop loop(&app);
    qv::installMainLoop(&loop);
    code = RUN_ALL_TESTS();
    qv::installMainLoop(nullptr);
  }
  desktop.reset();
  return code;
}
