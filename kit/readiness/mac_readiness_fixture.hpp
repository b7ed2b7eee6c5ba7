#pragma once
// Canned Mac states, one per readiness headline plus one replay of the verification keep-alive, so
// that every headline can be shown and examined without a device, iCloud or Tailscale. Chosen with
// the launch argument "--mac-state" followed by a case name. Every value is built relative to the
// given `now`, so the ages shown are the same whenever the app runs.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/probes/tailscale_peer.hpp"
#include "kit/readiness/mac_readiness_headline.hpp"
#include "kit/readiness/mac_readiness_input.hpp"
#include "kit/records/device_service_record.hpp"

namespace wayferry {

class MacReadinessFixture {
public:
  enum Value : std::uint8_t {
    updatePhone,
    iCloudUnavailable,
    bridgeError,
    directlyAvailable,
    chooseDevice,
    waitingForDevice,
    expired,
    tailscaleUnavailableOnMac,
    chooseTailscale,
    peerOffline,
    stale,
    starting,
    ready,
    choosePairedDevice,
    unconfirmed,
    readyToTurnOn,
    readyAfterTwoMinutes,  // ready only because the keep-alive kept re-verifying for two minutes
  };

  constexpr MacReadinessFixture(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 17> allCases{
      updatePhone,   iCloudUnavailable, bridgeError, directlyAvailable,  chooseDevice, waitingForDevice,
      expired,       tailscaleUnavailableOnMac, chooseTailscale, peerOffline, stale,   starting,
      ready,         choosePairedDevice, unconfirmed, readyToTurnOn,     readyAfterTwoMinutes};

  static constexpr std::string_view launchArgument = "--mac-state";

  std::string_view rawValue() const noexcept;
  static std::optional<MacReadinessFixture> fromRawValue(std::string_view rawValue) noexcept;

  // The case named right after the first "--mac-state" in the process's arguments (the program
  // path first); nullopt when the flag is missing or last, or the name is not a case (letter case
  // counts). Later flags are never read, even after an invalid name.
  static std::optional<MacReadinessFixture> fromArguments(std::span<const std::string> arguments) noexcept;

  // What MacReadiness::report gives for input(now) at any instant: the headline of the same name,
  // and ready for readyAfterTwoMinutes.
  MacReadinessHeadline expectedHeadline() const noexcept;

  MacReadinessInput input(Date now) const;
  // The peer picker's list: the chosen peer, when the input has one.
  std::vector<TailscalePeer> tailnetPeers(Date now) const;
  // The record list: the first recordCount of the two template records, when the input dates them.
  std::vector<DeviceServiceRecord> records(Date now) const;

private:
  Value value_;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::MacReadinessFixture> {
  size_t operator()(wayferry::MacReadinessFixture fixture) const noexcept {
    return std::hash<std::string_view>{}(fixture.rawValue());
  }
};
