#include "kit/readiness/mac_readiness_headline.hpp"

#include "kit/readiness/named_cases.hpp"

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
  return caseWithRawValue<MacReadinessHeadline>(allCases, rawValue);
}

StatusTone MacReadinessHeadline::tone() const noexcept {
  switch (value_) {
    case directlyAvailable:
    case ready:
      return StatusTone::good;
    case starting:
      return StatusTone::pending;
    case chooseDevice:
    case waitingForDevice:
    case chooseTailscale:
    case choosePairedDevice:
    case unconfirmed:
    case readyToTurnOn:
      return StatusTone::neutral;
    case iCloudUnavailable:
    case bridgeError:
    case expired:
    case tailscaleUnavailableOnMac:
    case peerOffline:
    case stale:
    case updatePhone:
      return StatusTone::caution;
  }
  return StatusTone::neutral;
}

std::string_view MacReadinessHeadline::symbolName() const noexcept {
  switch (value_) {
    case iCloudUnavailable:
      return "exclamationmark.icloud";
    case bridgeError:
    case expired:
    case tailscaleUnavailableOnMac:
    case peerOffline:
    case stale:
    case updatePhone:
      return "iphone.gen3.badge.exclamationmark";
    case directlyAvailable:
    case ready:
      return "iphone.gen3.radiowaves.left.and.right";
    case chooseDevice:
    case waitingForDevice:
    case chooseTailscale:
    case readyToTurnOn:
      return "iphone.slash";
    case starting:
    case choosePairedDevice:
    case unconfirmed:
      return "iphone.gen3";
  }
  return {};
}

std::string_view MacReadinessHeadline::menuBarSymbolName() const noexcept {
  return value_ == iCloudUnavailable ? "iphone.gen3.badge.exclamationmark" : symbolName();
}

bool MacReadinessHeadline::isInProgress() const noexcept { return value_ == starting; }

}  // namespace wayferry
