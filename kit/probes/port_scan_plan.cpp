#include "kit/probes/port_scan_plan.hpp"

#include <algorithm>

#include "kit/records/hashing.hpp"

namespace wayferry {

PortScanPlan::PortScanPlan(const std::vector<std::int64_t>& candidates,
                           const std::unordered_set<std::int64_t>& excluding) {
  // 1. Distinct values, 2. without the excluded ones, 3. only real port numbers, 4. ascending.
  for (const auto port : candidates) {
    if (port < 1 || port > 65535 || excluding.contains(port)) continue;
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
}

PortScanPlan PortScanPlan::ephemeral(const std::unordered_set<std::int64_t>& excluding) {
  PortScanPlan plan;
  for (auto port = ephemeralRange.lowerBound; port <= ephemeralRange.upperBound; ++port) {
    if (!excluding.contains(port)) plan.ports.push_back(port);
  }
  return plan;
}

OpenPortClassification PortClassifier::classify(std::int64_t port, std::optional<std::int64_t> remotePairingPort,
                                                std::optional<std::int64_t> mobileDevicePort) {
  if (remotePairingPort == port) return OpenPortClassification::remotePairing;
  if (mobileDevicePort == port) return OpenPortClassification::mobileDevice;
  if (port == lockdownPort) return OpenPortClassification::lockdown;
  return OpenPortClassification::tunnelCandidate;
}

std::vector<std::int64_t> PortClassifier::tunnelCandidates(const std::vector<std::int64_t>& ports,
                                                           std::optional<std::int64_t> remotePairingPort,
                                                           std::optional<std::int64_t> mobileDevicePort) {
  std::vector<std::int64_t> candidates;
  for (const auto port : ports) {
    if (classify(port, remotePairingPort, mobileDevicePort) == OpenPortClassification::tunnelCandidate) {
      candidates.push_back(port);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

}  // namespace wayferry

std::size_t std::hash<wayferry::PortScanPlan>::operator()(const wayferry::PortScanPlan& plan) const noexcept {
  std::size_t seed = 0;
  for (const auto port : plan.ports) wayferry::hashCombineValue(seed, port);
  wayferry::hashCombineValue(seed, plan.timeoutPerPort);
  wayferry::hashCombineValue(seed, plan.maxConcurrent);
  return seed;
}
