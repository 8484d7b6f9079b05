/*
 * Sends log lines to the systemd journal as separate fields, or to the fallback logger. The
 * constructor tests the journal's socket once and write() keeps to that answer, though a line
 * whose send fails still goes to the fallback.
 */
#include "platform/linux/JournaldLogger.h"

#include <sys/syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <string>

namespace qv {

JournaldLogger::JournaldLogger() : journal_(::access("/run/systemd/journal/socket", W_OK) == 0) {}

void JournaldLogger::write(LogLevel level, std::string_view category, std::string_view message) {
  if (!journal_) {
    fallback_.write(level, category, message);
    return;
  }
  const int priority = level == LogLevel::error     ? LOG_ERR
                       : level == LogLevel::warning ? LOG_WARNING
                       : level == LogLevel::debug   ? LOG_DEBUG
                                                    : LOG_NOTICE;
  // The %s formats need a terminating null, which a string_view does not promise.
  const std::string msg(message);
  const std::string cat(category);
  if (sd_journal_send("MESSAGE=%s", msg.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=quorvane-voice",
                      "CATEGORY=%s", cat.c_str(), nullptr) < 0) {
    fallback_.write(level, category, message);
  }
}

}  // namespace qv
