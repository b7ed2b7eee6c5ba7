#include <string>

#include "kit/readiness/readiness.hpp"
#include "kit/readiness/named_cases.hpp"
#include "kit/readiness/relative_time.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {
namespace {

constexpr std::string_view kLookingForServices = "Looking for the services this device advertises for Xcode.";
constexpr std::string_view kSendsAutomatically = "Changes upload automatically while Wayferry is open.";

}  // namespace

// MARK: ReadinessState and ReadinessCheck

std::string_view ReadinessState::rawValue() const noexcept {
  switch (value_) {
    case satisfied: return "satisfied";
    case attention: return "attention";
    case waiting: return "waiting";
    case manual: return "manual";
  }
  return {};
}

std::optional<ReadinessState> ReadinessState::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<ReadinessState>(std::array{satisfied, attention, waiting, manual}, rawValue);
}

std::string_view ReadinessCheck::rawValue() const noexcept {
  switch (value_) {
    case localNetwork: return "localNetwork";
    case deviceServices: return "deviceServices";
    case tunnelPorts: return "tunnelPorts";
    case sync: return "sync";
    case tailscale: return "tailscale";
  }
  return {};
}

std::optional<ReadinessCheck> ReadinessCheck::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<ReadinessCheck>(allCases, rawValue);
}

// MARK: Checklist rules

ReadinessItem Readiness::localNetworkItem(const ReadinessInput& input) {
  auto item = [](std::string label, ReadinessState state, std::string detail, std::string symbol) {
    return ReadinessItem{ReadinessCheck::localNetwork, "Local Network", std::move(label), state, std::move(detail),
                         std::move(symbol)};
  };
  // 1. A refused browse names the setting.
  if (input.localNetworkDenied) {
    return item("Off", ReadinessState::attention,
                "iOS refused the browser with a policy error. Turn Wayferry on in Settings \u203A Privacy & Security "
                "\u203A Local Network.",
                "wifi.slash");
  }
  // 2. Any service proves access.
  if (input.sawAnyService) {
    return item("Working", ReadinessState::satisfied,
                "Wayferry is seeing Bonjour services, so local network access is granted.", "wifi");
  }
  // 3. The first results may still be on their way.
  if (isRecent(input.browsingSince, input.now)) {
    return item("Checking", ReadinessState::waiting, "Waiting for the first Bonjour service to arrive.", "wifi");
  }
  // 4. Nothing at all is visible.
  return item("Nothing seen", ReadinessState::attention,
              "No services at all are visible. Join a Wi-Fi network, then check Settings \u203A Privacy & Security "
              "\u203A Local Network and turn Wayferry on.",
              "wifi.slash");
}

ReadinessItem Readiness::deviceServicesItem(const ReadinessInput& input) {
  auto item = [](std::string label, ReadinessState state, std::string_view detail, std::string symbol) {
    return ReadinessItem{ReadinessCheck::deviceServices, "Xcode services", std::move(label), state,
                         std::string(detail), std::move(symbol)};
  };
  // 1. Nothing can be seen without the permission.
  if (input.localNetworkDenied) {
    return item("Can't check", ReadinessState::manual,
                "With Local Network off, Wayferry can't see the services this device advertises for Xcode.",
                "iphone.gen3");
  }
  // 2-3. The device's own advertisements.
  if (input.sawSelfRemotePairing && input.sawSelfMobileDevice) {
    return item("Found", ReadinessState::satisfied,
                "RemotePairing and Wireless Device Discovery are both being advertised by this device.",
                "iphone.gen3.radiowaves.left.and.right");
  }
  if (input.sawSelfRemotePairing) {
    return item("RemotePairing only", ReadinessState::attention,
                "RemotePairing is here, which is the one Xcode needs. Wireless Device Discovery is missing \u2014 "
                "parts of the toolchain still look for it.",
                "iphone.gen3.radiowaves.left.and.right");
  }
  // 4-5. Browsing just started, or the advertisement vanished a moment ago.
  if (isRecent(input.browsingSince, input.now)) {
    return item("Searching", ReadinessState::waiting, kLookingForServices, "iphone.gen3.radiowaves.left.and.right");
  }
  if (input.lastRemotePairingSeenAt && input.now - *input.lastRemotePairingSeenAt < advertisementGraceWindow) {
    return item("Searching", ReadinessState::waiting, kLookingForServices, "iphone.gen3.radiowaves.left.and.right");
  }
  // 6. Not advertising.
  return item("Not advertising", ReadinessState::attention,
              "iOS starts its RemotePairing listener only while joined to a Wi-Fi network. Cellular alone is not "
              "enough \u2014 a personal hotspot on this device counts.",
              "iphone.slash");
}

ReadinessItem Readiness::tunnelPortsItem(const ReadinessInput& input) {
  auto item = [](std::string label, ReadinessState state, std::string detail) {
    return ReadinessItem{ReadinessCheck::tunnelPorts, "Tunnel port", std::move(label), state, std::move(detail),
                         "point.3.connected.trianglepath.dotted"};
  };
  // 1. A scan in progress.
  if (input.isScanningPorts) {
    return item("Scanning\u2026", ReadinessState::waiting,
                "Checking this device's own listening ports for the one Xcode negotiates at connect time.");
  }
  // 2. Candidates found; only the Mac can confirm a connection.
  if (input.tunnelPortCount > 0) {
    const std::string count = std::to_string(input.tunnelPortCount);
    return item(count + " found", ReadinessState::manual,
                "Found " + count + " candidate " + (input.tunnelPortCount == 1 ? "port" : "ports") +
                    " listening on this device. That is not a connection: only your Mac can confirm one.");
  }
  // 3-4. Scanned without a result, or never scanned.
  if (input.didScanPorts) {
    return item("Not found yet", ReadinessState::waiting,
                "No tunnel port is listening yet. iOS opens it when Xcode first connects, so scan again once your "
                "Mac has tried to attach.");
  }
  return item("Not scanned", ReadinessState::waiting,
              "Xcode's tunnel port is negotiated at connect time and never advertised. Scan this device to find it.");
}

ReadinessItem Readiness::syncItem(const ReadinessInput& input) {
  auto item = [](std::string label, ReadinessState state, std::string detail, std::string symbol) {
    return ReadinessItem{ReadinessCheck::sync, "iCloud", std::move(label), state, std::move(detail), std::move(symbol)};
  };
  // 1-3. Sending is impossible or failed.
  if (input.cloudKitDisabled) {
    return item("Off in this build", ReadinessState::attention,
                "This development build is signed without the iCloud entitlement. Records stay on this device and "
                "never reach a Mac.",
                "icloud.slash");
  }
  if (input.iCloudAccountAvailable == false) {
    return item("Signed out", ReadinessState::attention,
                "No usable iCloud account. Sign in with the same Apple Account you use on your Mac.",
                "exclamationmark.icloud");
  }
  if (input.syncFailure) {
    return item("Failed", ReadinessState::attention, *input.syncFailure, "exclamationmark.icloud");
  }
  // 4-5. Nothing has been sent yet.
  if (!input.lastSyncedAt) {
    if (input.isSyncing) {
      return item("Sending\u2026", ReadinessState::waiting,
                  "Updated records are being sent to your private iCloud database automatically.",
                  "arrow.triangle.2.circlepath.icloud");
    }
    return item("Not sent yet", ReadinessState::waiting,
                "Records go to your own private iCloud database. No Wayferry server ever sees them.", "icloud");
  }
  // 6-8. By the age of the last send; only the overdue test takes the allowance off.
  const TimeInterval sinceSend = input.now - *input.lastSyncedAt;
  const std::string relative = relativeTimeText(*input.lastSyncedAt, input.now);
  if (sinceSend - input.uploadAwayTime >= sendOverdueAfter) {
    return item("Overdue", ReadinessState::attention,
                "Last sent " + relative + ". Check your connection and try Send Now.",
                "arrow.triangle.2.circlepath.icloud");
  }
  if (sinceSend >= sendOverdueAfter) {
    return item("Sent " + relative, ReadinessState::waiting, std::string(kSendsAutomatically),
                "arrow.triangle.2.circlepath.icloud");
  }
  return item("Sent " + relative, ReadinessState::satisfied, std::string(kSendsAutomatically), "checkmark.icloud");
}

const ReadinessItem& Readiness::tailscaleItem() {
  static const ReadinessItem item{
      ReadinessCheck::tailscale, "Tailscale", "Only needed when away", ReadinessState::manual,
      "Not needed if Xcode on your Mac already lists this device. Tailscale is what carries the connection when the "
      "two are apart; Wayferry can't see its state from inside its sandbox, so confirm it in the Tailscale app.",
      "network"};
  return item;
}

}  // namespace wayferry

size_t std::hash<wayferry::ReadinessInput>::operator()(const wayferry::ReadinessInput& in) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, in.browsingSince);
  hashCombineValue(seed, in.lastRemotePairingSeenAt);
  hashCombineValue(seed, in.sawAnyService);
  hashCombineValue(seed, in.sawSelfRemotePairing);
  hashCombineValue(seed, in.sawSelfMobileDevice);
  hashCombineValue(seed, in.remotePairingPort);
  hashCombineValue(seed, in.tunnelPortCount);
  hashCombineValue(seed, in.didScanPorts);
  hashCombineValue(seed, in.isScanningPorts);
  hashCombineValue(seed, in.lastSyncedAt);
  hashCombineValue(seed, in.syncFailure);
  hashCombineValue(seed, in.cloudKitDisabled);
  hashCombineValue(seed, in.iCloudAccountAvailable);
  hashCombineValue(seed, in.localNetworkDenied);
  hashCombineValue(seed, in.isFirstLaunch);
  hashCombineValue(seed, in.isSyncing);
  hashCombineValue(seed, in.hasUnsyncedChanges);
  hashCombineValue(seed, in.hostExchangeEnabled);
  hashCombineValue(seed, in.hostStatus);
  hashCombineValue(seed, in.hostStatusAwayTime);
  hashCombineValue(seed, in.uploadAwayTime);
  hashCombineValue(seed, in.deviceID);
  hashCombineValue(seed, in.sessionID);
  hashCombineValue(seed, in.hostSyncFailed);
  hashCombineValue(seed, in.now);
  return seed;
}

size_t std::hash<wayferry::ReadinessItem>::operator()(const wayferry::ReadinessItem& item) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, item.check);
  hashCombineValue(seed, item.title);
  hashCombineValue(seed, item.statusLabel);
  hashCombineValue(seed, item.state);
  hashCombineValue(seed, item.detail);
  hashCombineValue(seed, item.symbolName);
  return seed;
}
