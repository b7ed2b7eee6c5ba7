#pragma once
// The age wording shared by the Mac panel's detail row and record rows and by the device checklist.

#include <string>

#include "kit/core/date.hpp"

namespace wayferry {

// Age of `since` at `now`: "just now" under a minute (also for a future or not-a-number age), then
// "<n> min ago", "1 hour ago" / "<n> hours ago", "1 day ago" / "<n> days ago", with n truncated
// toward zero and written in plain decimal.
std::string relativeTimeText(Date since, Date now);

}  // namespace wayferry
