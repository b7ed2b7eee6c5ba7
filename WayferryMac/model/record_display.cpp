#include "WayferryMac/model/record_display.hpp"

#include "kit/core/unicode.hpp"

namespace wayferry {

RecordDisplay RecordDisplay::at(DeviceServiceRecord record, Date now) {
  const Freshness freshness = record.freshness(now, RecordLifetimePolicy::standard);
  return RecordDisplay{std::move(record), freshness};
}

bool canonicalTextLess(std::string_view a, std::string_view b) { return unicode::canonicalLess(a, b); }

}  // namespace wayferry
