#pragma once

// The X11 benchmarks' desktop (Xvfb and openbox, inside the session bus the benchmark was started
// in), made on first use. Included by the one source file of a benchmark program: it defines the
// function the X11 suites' helpers call.
#include "x11/X11Desktop.h"

namespace qv::test {
X11Desktop& desktop() {
  static X11Desktop theDesktop;
  return theDesktop;
}
}  // namespace qv::test
