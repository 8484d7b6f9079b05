/*
 * Turns printf-style formats and typed arguments into text, and passes finished lines to one
 * shared logger. `formatLog` cuts each conversion into a `Spec`, and `formatOne` prints it by the
 * type the argument really holds, so a mismatched format cannot make snprintf read the wrong type.
 * The installed logger is guarded by a mutex, but `logger()` returns a shared copy, so writing
 * happens outside the lock and a logger replaced meanwhile lives until that call ends.
 */
#include "support/Log.h"

#include <cstdio>
#include <mutex>

namespace qv {

namespace {
std::mutex loggerMutex;
// Returns a reference to the shared pointer itself, so callers must hold `loggerMutex` while they
// use it. The fallback is built on first use.
std::shared_ptr<Logger>& installedLogger() {
  static std::shared_ptr<Logger> logger = std::make_shared<StderrLogger>();
  return logger;
}

// One conversion of a printf format, with the pieces we need to rebuild it.
struct Spec {
  std::string flagsWidthPrecision;
  std::string length;
  char conversion = 0;
};

std::string formatOne(const Spec& spec, const LogArg* arg) {
  if (arg == nullptr) return {};
  char buffer[128];
  const char conv = spec.conversion;
  // Rebuilds the conversion around the widened argument type: "%-5d" holding a long long becomes
  // "%-5lld".
  auto build = [&](const char* length, char c) { return "%" + spec.flagsWidthPrecision + length + c; };
  auto print = [&](const std::string& fmt, auto value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), value);
#pragma GCC diagnostic pop
    // snprintf returns the length it wanted, not what fitted: "%200d" reports 200, but only the
    // 127 characters in the buffer may be copied.
    return n < 0 ? std::string()
                 : std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
  };
  auto asDouble = [](const LogArg& a) -> double {
    if (auto* d = std::get_if<double>(&a)) return *d;
    if (auto* i = std::get_if<long long>(&a)) return static_cast<double>(*i);
    if (auto* u = std::get_if<unsigned long long>(&a)) return static_cast<double>(*u);
    return 0;
  };
  if (auto* s = std::get_if<std::string>(arg)) {
    if (conv == 's' || conv == '@') {
      // Returned directly, so a plain "%s" is not bound by the buffer size.
      if (spec.flagsWidthPrecision.empty()) return *s;
      return print(build("", 's'), s->c_str());
    }
    return *s;  // a string where a number was meant: show it as it is
  }
  switch (conv) {
    case 'd':
    case 'i':
      // Printed as unsigned even for "%d", so values above the signed maximum do not turn
      // negative.
      if (auto* u = std::get_if<unsigned long long>(arg)) return print(build("ll", 'u'), *u);
      if (auto* i = std::get_if<long long>(arg)) return print(build("ll", 'd'), *i);
      {
        // A double where an integer was meant: truncate it, unless that would be undefined.
        double d = asDouble(*arg);
        // The bounds lie just inside the long long range. 3.9 prints as 3, while 1e19 goes to
        // "%g", as does NaN, which fails both comparisons.
        if (d > -9.2e18 && d < 9.2e18) return print(build("ll", 'd'), static_cast<long long>(d));
        return print(std::string("%g"), d);
      }
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // A negative value keeps its 64-bit pattern: -1 under "%x" prints sixteen f's.
      if (auto* i = std::get_if<long long>(arg))
        return print(build("ll", conv), static_cast<unsigned long long>(*i));
      if (auto* u = std::get_if<unsigned long long>(arg)) return print(build("ll", conv), *u);
      {
        double d = asDouble(*arg);
        if (d >= 0 && d < 1.8e19) return print(build("ll", conv), static_cast<unsigned long long>(d));
        return print(std::string("%g"), d);
      }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      return print(build("", conv), asDouble(*arg));
    case 'c':
      return print(build("", 'c'), static_cast<int>(asDouble(*arg)));
    default:  // 's', '@' or unknown: the number in its natural form
      if (auto* d = std::get_if<double>(arg)) return print(std::string("%g"), *d);
      if (auto* i = std::get_if<long long>(arg)) return std::to_string(*i);
      return std::to_string(std::get<unsigned long long>(*arg));
  }
}
}  // namespace

void installLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(loggerMutex);
  // A null logger brings the stderr fallback back, so `logger()` never returns null.
  installedLogger() = logger ? std::move(logger) : std::make_shared<StderrLogger>();
}

std::shared_ptr<Logger> logger() {
  std::lock_guard lock(loggerMutex);
  return installedLogger();
}

void StderrLogger::write(LogLevel level, std::string_view category, std::string_view message) {
  const char* tag = level == LogLevel::error     ? "error"
                    : level == LogLevel::warning ? "warning"
                    : level == LogLevel::debug   ? "debug"
                                                 : "info";
  // The line is built whole and written with one call, so lines logged by several threads do not
  // mix within this stream.
  std::string line =
      "quorvane-voice [" + std::string(category) + "/" + tag + "] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string formatLog(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i < format.size() && format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Privacy annotation: "{public}", "{private}" and the like.
    if (i < format.size() && format[i] == '{') {
      size_t close = format.find('}', i);
      // An annotation without its closing brace ends the formatting; the text gathered so far is
      // returned.
      if (close == std::string_view::npos) break;
      i = close + 1;
    }
    // For "%{public}5.1f" the annotation is already skipped, the flags become "5.1" and the
    // conversion 'f', so 2.5 prints with two leading spaces.
    Spec spec;
    while (i < format.size() &&
           std::string_view("-+ #0123456789.").find(format[i]) != std::string_view::npos) {
      spec.flagsWidthPrecision += format[i++];
    }
    // Length letters are stepped over and do not affect the output, since `formatOne` chooses the
    // length from the argument's own type.
    while (i < format.size() && std::string_view("hlqjztL").find(format[i]) != std::string_view::npos) {
      spec.length += format[i++];
    }
    // A format that ends inside a conversion loses that piece: "50%" gives "50".
    if (i >= format.size()) break;
    spec.conversion = format[i++];
    const LogArg* arg = next < args.size() ? &args[next] : nullptr;
    // Moves on even when the arguments have run out, so "%d of %d" with the single argument 3
    // gives "3 of ".
    ++next;
    out += formatOne(spec, arg);
  }
  return out;
}

// The message bypasses `formatLog`, so a percent sign in it is passed on literally.
void errorLog(std::string_view message) { logger()->write(LogLevel::error, "error", message); }

void warningLog(std::string_view message) { logger()->write(LogLevel::warning, "warning", message); }

}  // namespace qv
