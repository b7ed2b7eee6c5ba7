#pragma once
// A point in time held as 64-bit floating-point seconds since 2001-01-01 00:00:00 UTC, the form
// every record and the host status JSON use. Differences of dates are seconds.

#include <chrono>
#include <compare>
#include <functional>

namespace wayferry {

using TimeInterval = double;  // seconds

struct Date {
  // Seconds between 1970-01-01 and 2001-01-01, both UTC.
  static constexpr double kUnixToReference = 978307200.0;

  double secondsSinceReferenceDate = 0;

  constexpr Date() = default;
  constexpr explicit Date(double seconds) : secondsSinceReferenceDate(seconds) {}

  static Date now();
  static Date fromSystemTime(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point systemTime() const;

  friend constexpr auto operator<=>(Date, Date) = default;
  friend constexpr TimeInterval operator-(Date a, Date b) {
    return a.secondsSinceReferenceDate - b.secondsSinceReferenceDate;
  }
  friend constexpr Date operator+(Date a, TimeInterval s) { return Date(a.secondsSinceReferenceDate + s); }
  friend constexpr Date operator-(Date a, TimeInterval s) { return Date(a.secondsSinceReferenceDate - s); }
};

// The injectable source of "now". Production code uses `systemClock()`; tests pass their own.
using Clock = std::function<Date()>;
Clock systemClock();

}  // namespace wayferry

template <>
struct std::hash<wayferry::Date> {
  size_t operator()(wayferry::Date d) const noexcept { return std::hash<double>{}(d.secondsSinceReferenceDate); }
};
