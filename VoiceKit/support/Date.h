#pragma once

#include <chrono>
#include <compare>

namespace qv {

// A point in calendar time, kept as seconds since 2001-01-01 00:00:00 UTC: the
// reference the stored files use, so a date round-trips through them unchanged.
struct Date {
  // Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
  static constexpr double referenceFromUnix = 978307200.0;

  double sinceReference = 0;

  static Date fromReference(double seconds) { return Date{seconds}; }
  static Date fromUnix(double seconds) { return Date{seconds - referenceFromUnix}; }
  static Date fromSystem(std::chrono::system_clock::time_point t) {
    return fromUnix(std::chrono::duration<double>(t.time_since_epoch()).count());
  }
  double sinceUnix() const { return sinceReference + referenceFromUnix; }
  Date adding(double seconds) const { return Date{sinceReference + seconds}; }

  auto operator<=>(const Date&) const = default;
};

}  // namespace qv
