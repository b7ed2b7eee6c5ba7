#pragma once
// Everything the Mac app has observed that matters for readiness, as one plain value: the selected
// device's records, iCloud, Tailscale, the bridge, the CoreDevice verification and CoreDevice's own
// direct view of the device, plus the instant the snapshot stands for. The report
// (mac_readiness.hpp) is a pure function of it; it never reads a clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/core/date.hpp"
#include "kit/probes/direct_availability.hpp"
#include "kit/records/device_service_record.hpp"
#include "kit/records/host_status_record.hpp"

namespace wayferry {

struct MacReadinessInput {
  // How long a connected CoreDevice check counts as recent, in seconds.
  static constexpr TimeInterval recentWindow = 60;

  int recordCount = 0;                           // records of the selected device
  std::optional<Date> recordsCapturedAt;         // the oldest of those records' capture times
  std::optional<Freshness> freshness;            // the oldest of those records' freshness
  int syncedDeviceCount = 0;                     // distinct devices with records in the store
  std::optional<bool> iCloudAccountAvailable;    // nullopt until the account has answered
  bool syncFailed = false;                       // the last sync with the store failed
  bool incompatibleDevice = false;               // a record of the device speaks another protocol version
  std::optional<HostTailscaleState> tailscaleState;  // Tailscale on this Mac
  bool tailscaleUnavailable = false;             // Tailscale on this Mac is not usable
  std::optional<std::string> selectedPeerName;   // the chosen Tailscale peer's display name
  std::optional<bool> peerOnline;                // nullopt while no status has been seen
  bool bridgeEnabled = false;                    // the user's "Available to Xcode" switch
  bool bridgeRunning = false;                    // the bridge reports that it runs
  std::optional<std::string> bridgeError;        // the bridge's last error message
  int forwardedPortCount = 0;
  bool hasPairedDevice = false;                  // a CoreDevice paired device is chosen
  bool canAutoSelectPairedDevice = false;        // one can be chosen without asking
  std::optional<Date> verifiedAt;                // last CoreDevice check that found the device connected
  std::optional<DirectAvailability> directAvailability;  // CoreDevice's own observation of the device
  Date now;

  // The bridge is on, running without an error, and a connected check is 0 to under 60 s old.
  bool isVerifiedRecently() const noexcept;
  // iCloud is not known to be unavailable, Tailscale is usable and the peer is known to be online.
  bool isPeerReady() const noexcept;
  // The observation's verdict at `now`; unknown without an observation.
  DirectPathVerdict directPathVerdict() const;
  bool isDirectlyAvailable() const { return directPathVerdict() == DirectPathVerdict::direct; }
  // The observed device's name when there is an observation with a non-empty name, whatever its
  // verdict.
  std::optional<std::string> directDeviceName() const;
  bool hasFreshRecords() const noexcept { return recordCount > 0 && freshness == Freshness::fresh; }
  bool needsDeviceChoice() const noexcept { return recordCount == 0 && syncedDeviceCount >= 2; }

  friend bool operator==(const MacReadinessInput&, const MacReadinessInput&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::MacReadinessInput> {
  size_t operator()(const wayferry::MacReadinessInput& input) const noexcept;
};
