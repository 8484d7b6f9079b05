#pragma once

#include "support/Log.h"

namespace qv {

// Writes to the systemd journal (identifier "quorvane-voice", a CATEGORY field
// per line); where no journal runs, to standard error.
class JournaldLogger final : public Logger {
 public:
  JournaldLogger();
  void write(LogLevel level, std::string_view category, std::string_view message) override;
  bool usesJournal() const { return journal_; }

 private:
  bool journal_;
  StderrLogger fallback_;
};

}  // namespace qv
