#pragma once
// The headline of the Mac panel's readiness report. Its raw value (the case name) is what the Mac
// publishes in its host status while it runs, so the sixteen names are shared with the device app.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kit/design/status_tone.hpp"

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
  // The case with exactly this name (letter case counts); nullopt for any other text.
  static std::optional<MacReadinessHeadline> fromRawValue(std::string_view rawValue) noexcept;

  StatusTone tone() const noexcept;
  // The symbol the panel draws beside the title.
  std::string_view symbolName() const noexcept;
  // The menu-bar icon while the bridge switch is on (or for directlyAvailable); it differs from
  // symbolName only for iCloudUnavailable.
  std::string_view menuBarSymbolName() const noexcept;
  // starting only.
  bool isInProgress() const noexcept;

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
