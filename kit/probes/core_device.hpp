#pragma once
// What Xcode's CoreDevice layer reports, as read from the JSON documents `xcrun devicectl` writes:
// the result of a connection check, and one run of the device list (paired devices and their
// direct-availability observations). Pure values and parsers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/probes/direct_availability.hpp"
#include "kit/probes/paired_device.hpp"

namespace wayferry {

struct CoreDeviceConnection {
  std::string deviceID;       // the identifier that was asked for
  std::string tunnelState;    // "result" / "connectionProperties" / "tunnelState", as reported
  bool ddiServicesAvailable = false;  // "result" / "deviceProperties" / "ddiServicesAvailable"

  // The developer tunnel is up: tunnel state exactly "connected" and developer services available.
  bool isConnected() const { return tunnelState == "connected" && ddiServicesAvailable; }

  // Reads a device-details document for `deviceID`. Throws the JSON reader's DecodingError, or
  // RepositoryError::rejected("CoreDevice returned no connection details for the selected
  // device.") unless "result" is an object with a string "identifier", an object
  // "hardwareProperties", an identifier (or else a string "udid" there) equal to `deviceID`, and
  // an object "connectionProperties" with a string "tunnelState".
  static CoreDeviceConnection fromDeviceDetailsJSON(std::string_view deviceDetailsJSON, const std::string& deviceID);

  friend bool operator==(const CoreDeviceConnection&, const CoreDeviceConnection&) = default;
};

struct CoreDeviceInventory {
  std::vector<PairedDevice> paired;        // sorted by name (PairedDevice::list)
  std::vector<DirectAvailability> direct;  // document order (DirectAvailability::list)

  // Both lists from one device-list document; throws the first failure of the two parsers.
  static CoreDeviceInventory fromDeviceListJSON(std::string_view deviceListJSON, bool observedWhileBridgeRunning,
                                                Date observedAt);

  friend bool operator==(const CoreDeviceInventory&, const CoreDeviceInventory&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::CoreDeviceConnection> {
  size_t operator()(const wayferry::CoreDeviceConnection& connection) const noexcept;
};

template <>
struct std::hash<wayferry::CoreDeviceInventory> {
  size_t operator()(const wayferry::CoreDeviceInventory& inventory) const noexcept;
};
