#pragma once
// The headline of the Mac panel's readiness report. Its raw value (the case name) is what the Mac
// publishes in its host status while it runs.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace wayferry {

class MacReadinessHeadline {
public:
  enum Value : std::uint8_t {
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
    updatePhone,
  };

  constexpr MacReadinessHeadline(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 16> allCases{
      iCloudUnavailable, bridgeError,  directlyAvailable, chooseDevice,       waitingForDevice, expired,
      tailscaleUnavailableOnMac, chooseTailscale, peerOffline, stale, starting, ready, choosePairedDevice,
      unconfirmed,       readyToTurnOn, updatePhone};

  std::string_view rawValue() const noexcept;
  static std::optional<MacReadinessHeadline> fromRawValue(std::string_view rawValue) noexcept;

private:
  Value value_;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::MacReadinessHeadline> {
  size_t operator()(wayferry::MacReadinessHeadline headline) const noexcept {
    return std::hash<std::string_view>{}(headline.rawValue());
  }
};
