#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "X11Desktop.h"
#include "platform/linux/X11Display.h"

namespace qv::test {

// A real application with one text field, started on the suite's desktop and holding the focus once
// started; what its field holds is read back from a file the application writes (xterm: the
// terminal's input, as `cat` receives it).
// About `count` UTF-16 units of text mixing what every layout has on its keys with accents, a
// combining mark, dashes, symbols, emoji (one with a skin tone) and CJK; `seed` picks the mix.
std::string mixedText(size_t count, uint32_t seed = 12345);

class Target {
 public:
  enum class Kind {
    qtLine,       // QLineEdit
    qtText,       // QTextEdit
    gtkLine,      // GtkEntry
    gtkText,      // GtkTextView
    xterm,        // xterm with its terminal in raw mode: every key reaches `cat` at once
    xtermCooked,  // xterm with the terminal's own line editing: Backspace is the tty's erase
  };
  static std::string name(Kind kind);

  Target(Kind kind, X11Display& x);
  ~Target();

  Kind kind() const { return kind_; }
  pid_t pid() const { return process_->pid(); }
  XId window() const { return window_; }
  bool started() const { return window_ != 0; }
  // What the field holds now.
  std::string text() const;
  // Where the field draws its caret and what it has selected, as the application itself reports
  // them: "x y width height start end" (screen coordinates; UTF-16 units). Qt and GTK fields only.
  std::string caret() const;
  // Waits until the field holds `expected`; whether it did.
  bool waitFor(const std::string& expected, double seconds = 10) const;
  // Gives the window the focus again (through the test's own tool, not the program's).
  void focus() const;
  void stop(int sig) { process_->signal(sig); }

 private:
  Kind kind_;
  std::string file_;
  std::unique_ptr<Process> process_;
  XId window_ = 0;
};

}  // namespace qv::test
