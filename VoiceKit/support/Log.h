#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qv {

enum class LogLevel { debug, info, warning, error };

// The one logging port. Implementations must be safe to call from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

// The host installs the logger at start; until then lines go to stderr.
void installLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> logger();

// A writer to standard error, the fallback everywhere.
class StderrLogger final : public Logger {
 public:
  void write(LogLevel level, std::string_view category, std::string_view message) override;
};

using LogArg = std::variant<long long, unsigned long long, double, std::string>;

// Formats a printf-style line. Privacy annotations such as "%{public}s" read
// as "%s"; "%@" reads as "%s". A wrong or missing argument never crashes: it
// prints what there is (or nothing).
std::string formatLog(std::string_view format, const std::vector<LogArg>& args);

namespace detail {
template <class T>
LogArg toLogArg(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return static_cast<long long>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<long long>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<unsigned long long>(v);
  } else {
    return std::string(std::string_view(v));
  }
}
}  // namespace detail

// The timing and fallback lines of the system, category "speed".
template <class... Args>
void speedLog(std::string_view format, Args&&... args) {
  logger()->write(LogLevel::info, "speed",
                  formatLog(format, {detail::toLogArg(std::forward<Args>(args))...}));
}

// Programming and platform errors that the user is not shown.
void errorLog(std::string_view message);
// Expected conditions of a desktop that lacks something the program can do without (no tray, no
// keyring), said once.
void warningLog(std::string_view message);

}  // namespace qv
