#include "kit/readiness/relative_time.hpp"

#include <cmath>
#include <cstdio>

namespace wayferry {
namespace {

// Whole units in `seconds`, truncated toward zero, in plain decimal. Formatting the truncated
// double keeps ages beyond the range of an integer type well defined.
std::string wholeUnits(TimeInterval seconds, TimeInterval unit) {
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", std::trunc(seconds / unit));
  return text;
}

}  // namespace

std::string relativeTimeText(Date since, Date now) {
  const TimeInterval age = now - since;
  // 1. Under a minute, in the future, or not a number.
  if (!(age >= 60)) return "just now";
  // 2. Minutes have no singular form.
  if (age < 3'600) return wholeUnits(age, 60) + " min ago";
  // 3. Hours.
  if (age < 86'400) {
    const std::string hours = wholeUnits(age, 3'600);
    return hours == "1" ? "1 hour ago" : hours + " hours ago";
  }
  // 4. Days.
  const std::string days = wholeUnits(age, 86'400);
  return days == "1" ? "1 day ago" : days + " days ago";
}

}  // namespace wayferry
