/*
 * Generates mixed Unicode text and launches the real applications that receive it, each a child
 * process with its own output file. The constructor blocks until the child's window is active and
 * its file exists, or gives up after 20 seconds with window_ at 0, which started() reports. From
 * then on text() and caret() reread the files on each call.
 */
#include "Targets.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "support/Text.h"

namespace qv::test {

std::string mixedText(size_t count, uint32_t seed) {
  static const std::vector<std::string> pieces = {
      "the ",        "Quick ", "brown, ", "fox; ", "jumps ", "over ", "42 ", "lazy ", "dogs! ",   "(yes) ",
      "\"quoted\" ", "a+b=c ", "50% ",    "x/y ",  "é",      "ß",     "—",   "ñ",     "ü",        "€",
      "😀",           "日本語", "e\u0301", "ø",     "ç",      "→",     "Ω",   "ж",     "👍🏽", "¿",
      "«»",          "~",      "^",       "`",     "@",      "#",     "{}",  "[]",    "|",        "\\",
      "<>",          "ä",      "Ä",       "'",     "…",      "ı",     "ĳ",   "ŷ"};
  std::string out;
  // Whole pieces are appended, so the result can overshoot: a count of 1 met by an emoji gives 2
  // units.
  while (text::toUtf16(out).size() < count) {
    // Unsigned arithmetic wraps, so a seed gives the same text on every run.
    seed = seed * 1103515245 + 12345;
    out += pieces[(seed >> 16) % pieces.size()];
  }
  return out;
}

std::string Target::name(Kind kind) {
  switch (kind) {
    case Kind::qtLine:
      return "QtLine";
    case Kind::qtText:
      return "QtText";
    case Kind::gtkLine:
      return "GtkLine";
    case Kind::gtkText:
      return "GtkText";
    case Kind::xterm:
      return "Xterm";
    case Kind::xtermCooked:
      return "XtermCooked";
  }
  return "?";
}

Target::Target(Kind kind, X11Display& x) : kind_(kind) {
  // Shared by all targets, so two of the same kind never write to one file.
  static std::atomic<int> serial = 0;
  const std::string id = name(kind) + "-" + std::to_string(++serial);
  file_ = desktop().out(id).string();
  std::vector<std::string> argv;
  switch (kind) {
    case Kind::qtLine:
    case Kind::qtText:
      argv = {QV_QTARGET, kind == Kind::qtLine ? "line" : "text", file_};
      break;
    case Kind::gtkLine:
    case Kind::gtkText:
      argv = {"/usr/bin/python3", QV_GTARGET, kind == Kind::gtkLine ? "line" : "text", file_};
      break;
    case Kind::xterm:
    case Kind::xtermCooked: {
      // Cooked mode hands `cat` a line only once it is ended, and iutf8 makes erase remove a whole
      // character, not one byte.
      const std::string mode = kind == Kind::xterm ? "-icanon -echo min 1 time 0" : "iutf8";
      std::ofstream(file_) << "";
      argv = {"xterm", "-u8", "-e", "sh", "-c", "stty " + mode + "; exec cat > '" + file_ + "'"};
      break;
    }
  }
  process_ = std::make_unique<Process>(argv, desktop().log(id));
  // Started once the window manager has given its window the focus.
  const bool started = spinUntil(
      [&] {
        const XId active = x.activeWindow();
        // The pid check keeps another program's active window from being taken for this one.
        if (active && x.windowPid(active) == process_->pid()) window_ = active;
        return window_ != 0 && std::filesystem::exists(file_);
      },
      20);
  if (!started) {
    // What the suite's log needs to tell a slow desktop from a broken program.
    const XId active = x.activeWindow();
    std::fprintf(stderr, "%s did not start: its window %s, the active window 0x%lx of pid %d; its log: %s\n",
                 id.c_str(), window_ ? "is in front" : "never came in front", active,
                 active ? x.windowPid(active).value_or(-1) : -1, readFile(desktop().log(id)).c_str());
    // The window may have come up without its file, and started() must be false then too.
    window_ = 0;
  }
  // Toolkits map the window before the field takes the focus.
  spinFor(0.3);
}

Target::~Target() { process_->end(); }

std::string Target::text() const { return readFile(file_); }

std::string Target::caret() const { return readFile(file_ + ".caret"); }

bool Target::waitFor(const std::string& expected, double seconds) const {
  return spinUntil([&] { return text() == expected; }, seconds);
}

void Target::focus() const {
  std::system(("xdotool windowactivate --sync " + std::to_string(window_) + " >/dev/null 2>&1").c_str());
}

}  // namespace qv::test
