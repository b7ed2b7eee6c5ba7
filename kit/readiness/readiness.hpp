#pragma once
// The device side's readiness report: one of 23 headlines with its title, line, tone, symbol and
// suggested action, the first-run prerequisites, and the five checklist items of readiness_input.hpp.
// The headline is decided in three stages: the device's own state, its iCloud upload, and, when it
// reads the Mac's host status, the Mac's published headline translated into a device headline.
// Pure and synchronous; the only clock is the input's `now`. Device-kind texts ("iPhone", "iPad")
// are inserted verbatim.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/design/status_tone.hpp"
#include "kit/readiness/readiness_input.hpp"

namespace wayferry {

class ReadinessAction {
public:
  enum Value : std::uint8_t {
    startBrowsing,
    openSettings,
    retrySync,
    captureOnly,
    sendNow,
    sendMacLink,
    checkHost,
    openTailscale,
  };
  // How prominently the suggested action is drawn.
  enum class Emphasis : std::uint8_t { primary, secondary };

  constexpr ReadinessAction(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  std::string_view rawValue() const noexcept;
  static std::optional<ReadinessAction> fromRawValue(std::string_view rawValue) noexcept;

  std::string_view title() const noexcept;
  std::string_view explanation() const noexcept;
  // `secondary` for captureOnly and sendNow, `primary` for every other action.
  Emphasis emphasis() const noexcept;

private:
  Value value_;
};

class ReadinessHeadline {
public:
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

  constexpr ReadinessHeadline(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 23> allCases{
      firstSetup,     searching,          permissionDenied,   notOnWiFi,     sharing,
      updating,       sendFailed,         iCloudSignedOut,    sharingOff,    noMacObserved,
      hostUnavailable, updateMac,         macTailscaleUnavailable, peerMissing, peerOffline,
      phoneTailscaleUnknown, awaitingMacReceipt, bridgeUnconfirmed, verifiedReady, hostSyncStale,
      turnOnMac,      macBridgeError,     connectionDetailsOutdated};

  std::string_view rawValue() const noexcept;
  static std::optional<ReadinessHeadline> fromRawValue(std::string_view rawValue) noexcept;

  std::string title(std::string_view deviceKind) const;
  // Before the iPad replacement (Readiness::symbolName).
  std::string_view symbolName() const noexcept;
  StatusTone tone() const noexcept;
  std::optional<ReadinessAction> action() const noexcept;
  // searching and updating.
  bool isInProgress() const noexcept;

private:
  Value value_;
};

struct ReadinessPrerequisite {
  std::string title;
  std::string symbolName;

  friend bool operator==(const ReadinessPrerequisite&, const ReadinessPrerequisite&) = default;
};

struct ReadinessReport {
  ReadinessHeadline headline;
  std::string title;
  std::optional<std::string> line;  // absent for searching and updating
  StatusTone tone;
  std::string symbolName;  // after the iPad replacement
  std::optional<ReadinessAction> action;
  std::optional<ReadinessAction::Emphasis> actionEmphasis;  // present exactly when `action` is
  std::vector<ReadinessPrerequisite> prerequisites;  // the three of Readiness::prerequisites for firstSetup only
  std::optional<std::string> prerequisitesIntro;      // for firstSetup only
  std::vector<ReadinessItem> items;  // local network, Xcode services, tunnel port, iCloud, Tailscale

  // The first item of `check`, or nullopt.
  std::optional<ReadinessItem> item(ReadinessCheck check) const;
  // The items in the attention or waiting state, in their order.
  std::vector<ReadinessItem> outstandingItems() const;

  friend bool operator==(const ReadinessReport&, const ReadinessReport&) = default;
};

// The device readiness operations.
class Readiness {
public:
  Readiness() = delete;

  static ReadinessReport report(const ReadinessInput& input, std::string_view deviceKind);

  // The three stages of the headline decision: the device's own state, which hands over to its
  // upload state (sharingHeadline), which hands over to the Mac's status (macHeadline).
  static ReadinessHeadline headline(const ReadinessInput& input);
  static ReadinessHeadline sharingHeadline(const ReadinessInput& input);
  static ReadinessHeadline macHeadline(const ReadinessInput& input);

  static std::optional<std::string> line(ReadinessHeadline headline, const ReadinessInput& input,
                                         std::string_view deviceKind);

  // The checklist rules, in report order; symbol names before the iPad replacement.
  static ReadinessItem localNetworkItem(const ReadinessInput& input);
  static ReadinessItem deviceServicesItem(const ReadinessInput& input);
  static ReadinessItem tunnelPortsItem(const ReadinessInput& input);
  static ReadinessItem syncItem(const ReadinessInput& input);
  static const ReadinessItem& tailscaleItem();

  // "Same Apple Account on both", "Wayferry for Mac running", "Tailscale on both, only when you're away".
  static const std::vector<ReadinessPrerequisite>& prerequisites();
  // Symbol names that read differently on an iPad: "iphone.gen3" to "ipad.gen2".
  static const std::map<std::string, std::string, std::less<>>& iPadSymbolNames();
  // `name` through iPadSymbolNames when `deviceKind` is exactly "iPad"; otherwise unchanged.
  static std::string symbolName(std::string_view name, std::string_view deviceKind);

  static std::string prerequisitesIntro(std::string_view deviceKind);
  static std::string runDestinationHint(std::string_view deviceKind);
  static constexpr std::string_view privacySummary =
      "Records go to your own private iCloud database and to your Mac. There is no Wayferry server. When the "
      "two are apart, your Mac reaches this device over your own Tailscale network.";

  // Longest send failure, in user-perceived characters, that the sendFailed line shows.
  static constexpr std::size_t maximumFailureLineLength = 90;

private:
  // How long the device's own RemotePairing advertisement may stay unseen while still searching.
  static constexpr TimeInterval advertisementGraceWindow = 20;
  // Age of the last send, in seconds, from which it is overdue.
  static constexpr TimeInterval sendOverdueAfter = 300;

  // No date yet, or one under ReadinessInput::recentWindow before `now` (or after it).
  static bool isRecent(const std::optional<Date>& since, Date now) {
    return !since || now - *since < ReadinessInput::recentWindow;
  }
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::ReadinessAction> {
  size_t operator()(wayferry::ReadinessAction action) const noexcept {
    return std::hash<std::string_view>{}(action.rawValue());
  }
};

template <>
struct std::hash<wayferry::ReadinessHeadline> {
  size_t operator()(wayferry::ReadinessHeadline headline) const noexcept {
    return std::hash<std::string_view>{}(headline.rawValue());
  }
};

template <>
struct std::hash<wayferry::ReadinessPrerequisite> {
  size_t operator()(const wayferry::ReadinessPrerequisite& prerequisite) const noexcept;
};

template <>
struct std::hash<wayferry::ReadinessReport> {
  size_t operator()(const wayferry::ReadinessReport& report) const noexcept;
};
