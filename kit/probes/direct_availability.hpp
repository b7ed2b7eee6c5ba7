#pragma once
// What CoreDevice's device list says about reaching a device directly, without the bridge: one
// observation per device-list entry, the verdict whether it proves a direct path, and the link
// from a synced device service record to the CoreDevice device it stands for. Pure values.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/core/json.hpp"
#include "kit/probes/paired_device.hpp"
#include "kit/records/device_service_record.hpp"

namespace wayferry {

// Whether an observation proves a direct path. Raw value = case name.
class DirectPathVerdict {
public:
  enum Value : std::uint8_t { direct, unknown, notDirect };

  constexpr DirectPathVerdict(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  std::string_view rawValue() const noexcept;
  static std::optional<DirectPathVerdict> fromRawValue(std::string_view rawValue) noexcept;

  // Coded as the raw value; fromJSON throws DecodingError for any other value.
  Json toJSON() const { return std::string(rawValue()); }
  static DirectPathVerdict fromJSON(const Json& json);

private:
  Value value_;
};

struct DirectAvailability {
  // How long an observation counts as current, in seconds.
  static constexpr TimeInterval observationWindow = 60;
  // Transport types that reach the device without the bridge: {"localNetwork"}.
  static const std::set<std::string, std::less<>>& directTransportTypes();

  std::string coreDeviceIdentifier;
  std::string deviceName;
  std::optional<std::string> deviceUDID;
  std::vector<std::string> potentialHostnames;
  std::optional<std::string> transportType;
  std::optional<std::string> pairingState;
  std::optional<std::string> tunnelState;  // carried for display; no rule here reads it
  bool ddiServicesAvailable = false;
  bool observedWhileBridgeRunning = false;
  Date observedAt;

  DirectAvailability() = default;
  DirectAvailability(std::string coreDeviceIdentifier, std::string deviceName, std::optional<std::string> deviceUDID,
                     std::vector<std::string> potentialHostnames, std::optional<std::string> transportType,
                     std::optional<std::string> pairingState, std::optional<std::string> tunnelState,
                     bool ddiServicesAvailable, bool observedWhileBridgeRunning, Date observedAt);

  // One observation per entry of a device-list document, in document order; entries without a
  // string "identifier" are left out. Throws the JSON reader's DecodingError, or
  // RepositoryError::rejected("CoreDevice returned an invalid device list.") for a document of the
  // wrong shape.
  static std::vector<DirectAvailability> list(std::string_view deviceListJSON, bool observedWhileBridgeRunning,
                                              Date observedAt);

  // Nothing unless the entry has a string "identifier"; every other field that is missing or of
  // another JSON type takes its default (empty, not set or false). Never throws.
  static std::optional<DirectAvailability> fromDeviceListEntry(const Json& entry, bool observedWhileBridgeRunning,
                                                               Date observedAt);

  // `direct` only for a current observation, taken while the bridge was stopped, of a paired
  // device over a direct transport; `unknown` when the observation cannot tell; else `notDirect`.
  DirectPathVerdict verdict(Date now) const;

  // The observation that stands for a device: by UDID first, then by the preferred identifier,
  // then by the ".local" host name's label among the observations' ".coredevice.local" names,
  // then by that label without a trailing "-<digits>". Empty UDID or identifier counts as not set.
  static std::optional<DirectAvailability> bestMatch(const std::optional<std::string>& udid,
                                                     const std::optional<std::string>& hostName,
                                                     const std::optional<std::string>& preferredIdentifier,
                                                     const std::vector<DirectAvailability>& observations);

  // bestMatch with the record's UDID and host name (none when `record` is null) and the paired
  // device's identifier as the preferred one.
  static std::optional<DirectAvailability> observation(const DeviceServiceRecord* record,
                                                       const std::optional<std::string>& pairedDeviceID,
                                                       const std::vector<DirectAvailability>& observations);

  // The first paired device whose id is the identifier of bestMatch(record's UDID, record's host
  // name, no preferred identifier); none when nothing matches or no paired device has that id.
  static std::optional<PairedDevice> pairedDevice(const DeviceServiceRecord* record,
                                                  const std::vector<PairedDevice>& paired,
                                                  const std::vector<DirectAvailability>& observations);

  // Keyed by field name; optionals that are not set are left out. fromJSON throws DecodingError.
  Json toJSON() const;
  static DirectAvailability fromJSON(const Json& json);

  friend bool operator==(const DirectAvailability&, const DirectAvailability&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::DirectPathVerdict> {
  size_t operator()(wayferry::DirectPathVerdict verdict) const noexcept {
    return std::hash<std::string_view>{}(verdict.rawValue());
  }
};

template <>
struct std::hash<wayferry::DirectAvailability> {
  size_t operator()(const wayferry::DirectAvailability& availability) const noexcept;
};
