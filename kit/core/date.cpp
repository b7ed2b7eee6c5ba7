#include "kit/core/date.hpp"

namespace wayferry {

Date Date::fromSystemTime(std::chrono::system_clock::time_point t) {
  const std::chrono::duration<double> sinceEpoch = t.time_since_epoch();
  return Date(sinceEpoch.count() - kUnixToReference);
}

std::chrono::system_clock::time_point Date::systemTime() const {
  const std::chrono::duration<double> sinceEpoch(secondsSinceReferenceDate + kUnixToReference);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

Date Date::now() { return fromSystemTime(std::chrono::system_clock::now()); }

Clock systemClock() {
  return [] { return Date::now(); };
}

}  // namespace wayferry
