#pragma once
// A device that CoreDevice reports as paired with this Mac, read from the device list that
// `xcrun devicectl list devices` writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/json.hpp"

namespace wayferry {

struct PairedDevice {
  std::string id;                   // CoreDevice identifier ("identifier")
  std::string name;                 // "deviceProperties" / "name"
  std::optional<std::string> udid;  // "hardwareProperties" / "udid", when reported as a string

  // A device only when "connectionProperties" / "pairingState" is the string "paired" and the
  // entry has a string "identifier" and an object "deviceProperties" with a string "name" (both
  // may be empty). Never throws.
  static std::optional<PairedDevice> fromDeviceListEntry(const Json& entry);

  // The paired devices of a device-list document, sorted stably by name with
  // unicode::localizedStandardCompare (equal names keep document order). Entries that are not
  // paired devices are left out. Throws the JSON reader's DecodingError, or
  // RepositoryError::rejected("CoreDevice returned an invalid device list.") for a document of the
  // wrong shape (see device_list::entries).
  static std::vector<PairedDevice> list(std::string_view deviceListJSON);

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::PairedDevice> {
  size_t operator()(const wayferry::PairedDevice& device) const noexcept;
};
