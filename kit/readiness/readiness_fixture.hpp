#pragma once
// Canned device states, one per device headline, so that the companion device app can show any
// readiness screen without live Bonjour, port scan, iCloud or Mac state. Chosen with the launch
// argument "--readiness" followed by a case name. Pure: every date is the given `now` shifted by a
// fixed number of seconds.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/readiness/readiness.hpp"

namespace wayferry {

class ReadinessFixture {
public:
  // The same names, in the same order, as ReadinessHeadline.
  enum Value : std::uint8_t {
    firstSetup,
    searching,
    permissionDenied,
    notOnWiFi,
    sharing,
    updating,
    sendFailed,
    iCloudSignedOut,
    sharingOff,
    noMacObserved,
    hostUnavailable,
    updateMac,
    macTailscaleUnavailable,
    peerMissing,
    peerOffline,
    phoneTailscaleUnknown,
    awaitingMacReceipt,
    bridgeUnconfirmed,
    verifiedReady,
    hostSyncStale,
    turnOnMac,
    macBridgeError,
    connectionDetailsOutdated,
  };

  constexpr ReadinessFixture(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 23> allCases{
      firstSetup,     searching,          permissionDenied,   notOnWiFi,     sharing,
      updating,       sendFailed,         iCloudSignedOut,    sharingOff,    noMacObserved,
      hostUnavailable, updateMac,         macTailscaleUnavailable, peerMissing, peerOffline,
      phoneTailscaleUnknown, awaitingMacReceipt, bridgeUnconfirmed, verifiedReady, hostSyncStale,
      turnOnMac,      macBridgeError,     connectionDetailsOutdated};

  static constexpr std::string_view launchArgument = "--readiness";

  std::string_view rawValue() const noexcept;
  static std::optional<ReadinessFixture> fromRawValue(std::string_view rawValue) noexcept;

  // The case named right after the first "--readiness" in the process's arguments; nullopt when
  // the flag is missing or last, or the name is not a case (letter case counts). Later flags are
  // never read.
  static std::optional<ReadinessFixture> fromArguments(std::span<const std::string> arguments) noexcept;

  // The headline with the fixture's name: what Readiness::report gives for input(now) at any
  // instant and for any device kind.
  ReadinessHeadline expectedHeadline() const noexcept;

  ReadinessInput input(Date now) const;

private:
  Value value_;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::ReadinessFixture> {
  size_t operator()(wayferry::ReadinessFixture fixture) const noexcept {
    return std::hash<std::string_view>{}(fixture.rawValue());
  }
};
