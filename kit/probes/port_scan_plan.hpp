#pragma once
// Which of the device's own ports a scan probes and how fast, and what an open port is.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

namespace wayferry {

struct PortScanPlan {
  struct ClosedRange {
    std::int64_t lowerBound, upperBound;
  };
  // The dynamic and private port range.
  static constexpr ClosedRange ephemeralRange{49152, 65535};

  std::vector<std::int64_t> ports;  // in probing order
  double timeoutPerPort = 0.4;      // seconds one probe may wait
  std::int64_t maxConcurrent = 64;  // probes in flight at once

  PortScanPlan() = default;
  // The distinct `ports` from 1 to 65535 that are not excluded, ascending.
  PortScanPlan(const std::vector<std::int64_t>& ports, const std::unordered_set<std::int64_t>& excluding);

  // Every port of the ephemeral range, ascending, except the excluded ones.
  static PortScanPlan ephemeral(const std::unordered_set<std::int64_t>& excluding);

  // Field by field; a NaN timeout makes a plan equal to none.
  friend bool operator==(const PortScanPlan&, const PortScanPlan&) = default;
};

enum class OpenPortClassification { remotePairing, mobileDevice, lockdown, tunnelCandidate };

class PortClassifier {
public:
  static constexpr std::int64_t lockdownPort = 62078;

  // The advertised ports first (remote pairing before mobile device), then the lockdown port.
  static OpenPortClassification classify(std::int64_t port, std::optional<std::int64_t> remotePairingPort,
                                         std::optional<std::int64_t> mobileDevicePort);
  // The tunnel candidates of `ports`, ascending, duplicates kept.
  static std::vector<std::int64_t> tunnelCandidates(const std::vector<std::int64_t>& ports,
                                                    std::optional<std::int64_t> remotePairingPort,
                                                    std::optional<std::int64_t> mobileDevicePort);
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::PortScanPlan> {
  std::size_t operator()(const wayferry::PortScanPlan& plan) const noexcept;
};
