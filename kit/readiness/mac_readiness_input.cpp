#include "kit/readiness/mac_readiness_input.hpp"

#include "kit/records/hashing.hpp"

namespace wayferry {

bool MacReadinessInput::isVerifiedRecently() const noexcept {
  if (!bridgeEnabled || !bridgeRunning || bridgeError || !verifiedAt) return false;
  const TimeInterval age = now - *verifiedAt;
  return age >= 0 && age < recentWindow;
}

bool MacReadinessInput::isPeerReady() const noexcept {
  return iCloudAccountAvailable != false && !tailscaleUnavailable && peerOnline == true;
}

DirectPathVerdict MacReadinessInput::directPathVerdict() const {
  return directAvailability ? directAvailability->verdict(now) : DirectPathVerdict(DirectPathVerdict::unknown);
}

std::optional<std::string> MacReadinessInput::directDeviceName() const {
  if (!directAvailability || directAvailability->deviceName.empty()) return std::nullopt;
  return directAvailability->deviceName;
}

}  // namespace wayferry

size_t std::hash<wayferry::MacReadinessInput>::operator()(const wayferry::MacReadinessInput& in) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, in.recordCount);
  hashCombineValue(seed, in.recordsCapturedAt);
  hashCombineValue(seed, in.freshness);
  hashCombineValue(seed, in.syncedDeviceCount);
  hashCombineValue(seed, in.iCloudAccountAvailable);
  hashCombineValue(seed, in.syncFailed);
  hashCombineValue(seed, in.incompatibleDevice);
  hashCombineValue(seed, in.tailscaleState);
  hashCombineValue(seed, in.tailscaleUnavailable);
  hashCombineValue(seed, in.selectedPeerName);
  hashCombineValue(seed, in.peerOnline);
  hashCombineValue(seed, in.bridgeEnabled);
  hashCombineValue(seed, in.bridgeRunning);
  hashCombineValue(seed, in.bridgeError);
  hashCombineValue(seed, in.forwardedPortCount);
  hashCombineValue(seed, in.hasPairedDevice);
  hashCombineValue(seed, in.canAutoSelectPairedDevice);
  hashCombineValue(seed, in.verifiedAt);
  hashCombineValue(seed, in.directAvailability);
  hashCombineValue(seed, in.now);
  return seed;
}
