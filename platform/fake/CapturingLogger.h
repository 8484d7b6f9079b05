#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Log.h"

namespace qv {

// Keeps every line so tests can assert on what was logged.
class CapturingLogger final : public Logger {
 public:
  struct Line {
    LogLevel level;
    std::string category;
    std::string message;
  };

  void write(LogLevel level, std::string_view category, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, std::string(category), std::string(message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The messages of one category ("speed", "error"), oldest first.
  std::vector<std::string> messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.category == category) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a capturing logger for the life of the scope.
class ScopedCapturingLogger {
 public:
  ScopedCapturingLogger() : logger_(std::make_shared<CapturingLogger>()) { installLogger(logger_); }
  ~ScopedCapturingLogger() { installLogger(nullptr); }
  CapturingLogger& operator*() const { return *logger_; }
  CapturingLogger* operator->() const { return logger_.get(); }

 private:
  std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace qv
