#pragma once
// The app model's view of the records: one captured service with the freshness the Mac shows, and
// one entry of the device picker.

#include <functional>
#include <string>

#include "kit/records/device_service_record.hpp"

namespace wayferry {

struct RecordDisplay {
  DeviceServiceRecord record;
  Freshness freshness = Freshness::fresh;

  // The record's record ID; two displays of one service of one device share it.
  std::string id() const { return record.id(); }

  // The freshness of `record` at `now` under the standard lifetime policy.
  static RecordDisplay at(DeviceServiceRecord record, Date now);

  friend bool operator==(const RecordDisplay&, const RecordDisplay&) = default;
};

struct SyncedDevice {
  std::string id;
  std::string name;

  friend bool operator==(const SyncedDevice&, const SyncedDevice&) = default;
};

// The ordering of texts the model sorts by: Unicode scalar values after canonical (NFC)
// normalisation, letter case significant.
bool canonicalTextLess(std::string_view a, std::string_view b);

}  // namespace wayferry

template <>
struct std::hash<wayferry::RecordDisplay> {
  size_t operator()(const wayferry::RecordDisplay& display) const noexcept {
    return std::hash<wayferry::DeviceServiceRecord>{}(display.record) * 31 +
           std::hash<wayferry::Freshness>{}(display.freshness);
  }
};
