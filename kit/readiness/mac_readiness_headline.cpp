#include "kit/readiness/mac_readiness_headline.hpp"

namespace wayferry {

std::string_view MacReadinessHeadline::rawValue() const noexcept {
  switch (value_) {
    case iCloudUnavailable: return "iCloudUnavailable";
    case bridgeError: return "bridgeError";
    case directlyAvailable: return "directlyAvailable";
    case chooseDevice: return "chooseDevice";
    case waitingForDevice: return "waitingForDevice";
    case expired: return "expired";
    case tailscaleUnavailableOnMac: return "tailscaleUnavailableOnMac";
    case chooseTailscale: return "chooseTailscale";
    case peerOffline: return "peerOffline";
    case stale: return "stale";
    case starting: return "starting";
    case ready: return "ready";
    case choosePairedDevice: return "choosePairedDevice";
    case unconfirmed: return "unconfirmed";
    case readyToTurnOn: return "readyToTurnOn";
    case updatePhone: return "updatePhone";
  }
  return {};
}

std::optional<MacReadinessHeadline> MacReadinessHeadline::fromRawValue(std::string_view rawValue) noexcept {
  for (Value value : allCases) {
    if (MacReadinessHeadline(value).rawValue() == rawValue) return MacReadinessHeadline(value);
  }
  return std::nullopt;
}

}  // namespace wayferry
