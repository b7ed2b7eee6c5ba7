#include "kit/readiness/readiness.hpp"

#include "kit/core/unicode.hpp"
#include "kit/readiness/mac_readiness_headline.hpp"
#include "kit/readiness/named_cases.hpp"
#include "kit/readiness/relative_time.hpp"
#include "kit/records/contract.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {
namespace {

// The device headline that tells the user the next step for the Mac's published headline.
ReadinessHeadline translated(MacReadinessHeadline macHeadline) {
  switch (macHeadline) {
    case MacReadinessHeadline::iCloudUnavailable: return ReadinessHeadline::hostSyncStale;
    case MacReadinessHeadline::bridgeError: return ReadinessHeadline::macBridgeError;
    case MacReadinessHeadline::directlyAvailable: return ReadinessHeadline::bridgeUnconfirmed;
    case MacReadinessHeadline::chooseDevice: return ReadinessHeadline::peerMissing;
    case MacReadinessHeadline::waitingForDevice: return ReadinessHeadline::awaitingMacReceipt;
    case MacReadinessHeadline::expired: return ReadinessHeadline::connectionDetailsOutdated;
    case MacReadinessHeadline::tailscaleUnavailableOnMac: return ReadinessHeadline::macTailscaleUnavailable;
    case MacReadinessHeadline::chooseTailscale: return ReadinessHeadline::peerMissing;
    case MacReadinessHeadline::peerOffline: return ReadinessHeadline::peerOffline;
    case MacReadinessHeadline::stale: return ReadinessHeadline::connectionDetailsOutdated;
    case MacReadinessHeadline::starting: return ReadinessHeadline::bridgeUnconfirmed;
    case MacReadinessHeadline::ready: return ReadinessHeadline::bridgeUnconfirmed;
    case MacReadinessHeadline::choosePairedDevice: return ReadinessHeadline::bridgeUnconfirmed;
    case MacReadinessHeadline::unconfirmed: return ReadinessHeadline::bridgeUnconfirmed;
    case MacReadinessHeadline::readyToTurnOn: return ReadinessHeadline::turnOnMac;
    case MacReadinessHeadline::updatePhone: return ReadinessHeadline::updateMac;
  }
  return ReadinessHeadline::phoneTailscaleUnknown;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size());
  return text.append(a).append(b).append(c);
}

}  // namespace

// MARK: ReadinessAction

std::string_view ReadinessAction::rawValue() const noexcept {
  switch (value_) {
    case startBrowsing: return "startBrowsing";
    case openSettings: return "openSettings";
    case retrySync: return "retrySync";
    case captureOnly: return "captureOnly";
    case sendNow: return "sendNow";
    case sendMacLink: return "sendMacLink";
    case checkHost: return "checkHost";
    case openTailscale: return "openTailscale";
  }
  return {};
}

std::optional<ReadinessAction> ReadinessAction::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<ReadinessAction>(
      std::array{startBrowsing, openSettings, retrySync, captureOnly, sendNow, sendMacLink, checkHost, openTailscale},
      rawValue);
}

std::string_view ReadinessAction::title() const noexcept {
  switch (value_) {
    case startBrowsing: return "Continue";
    case openSettings: return "Open Settings";
    case retrySync: return "Try Again";
    case captureOnly: return "Capture Only";
    case sendNow: return "Send Now";
    case sendMacLink: return "Send Mac app link";
    case checkHost: return "Check Again";
    case openTailscale: return "Open Tailscale";
  }
  return {};
}

std::string_view ReadinessAction::explanation() const noexcept {
  switch (value_) {
    case startBrowsing:
      return "Starts looking for this device's Xcode services. iOS will ask to allow Local Network access.";
    case openSettings: return "Opens this app's page in Settings.";
    case retrySync: return "Sends this device's connection details to your iCloud account again.";
    case captureOnly: return "Captures this device's connection details locally. This build cannot send them.";
    case sendNow: return "Sends the newest connection details to your Mac now.";
    case sendMacLink: return "Shares the Wayferry for Mac download link.";
    case checkHost: return "Checks iCloud for a new status from your Mac.";
    case openTailscale: return "Opens Tailscale so you can check its connection yourself.";
  }
  return {};
}

ReadinessAction::Emphasis ReadinessAction::emphasis() const noexcept {
  return value_ == captureOnly || value_ == sendNow ? Emphasis::secondary : Emphasis::primary;
}

// MARK: ReadinessHeadline

std::string_view ReadinessHeadline::rawValue() const noexcept {
  switch (value_) {
    case firstSetup: return "firstSetup";
    case searching: return "searching";
    case permissionDenied: return "permissionDenied";
    case notOnWiFi: return "notOnWiFi";
    case sharing: return "sharing";
    case updating: return "updating";
    case sendFailed: return "sendFailed";
    case iCloudSignedOut: return "iCloudSignedOut";
    case sharingOff: return "sharingOff";
    case noMacObserved: return "noMacObserved";
    case hostUnavailable: return "hostUnavailable";
    case updateMac: return "updateMac";
    case macTailscaleUnavailable: return "macTailscaleUnavailable";
    case peerMissing: return "peerMissing";
    case peerOffline: return "peerOffline";
    case phoneTailscaleUnknown: return "phoneTailscaleUnknown";
    case awaitingMacReceipt: return "awaitingMacReceipt";
    case bridgeUnconfirmed: return "bridgeUnconfirmed";
    case verifiedReady: return "verifiedReady";
    case hostSyncStale: return "hostSyncStale";
    case turnOnMac: return "turnOnMac";
    case macBridgeError: return "macBridgeError";
    case connectionDetailsOutdated: return "connectionDetailsOutdated";
  }
  return {};
}

std::optional<ReadinessHeadline> ReadinessHeadline::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<ReadinessHeadline>(allCases, rawValue);
}

std::string ReadinessHeadline::title(std::string_view kind) const {
  switch (value_) {
    case firstSetup: return concat("Share this ", kind, " with your Mac");
    case searching: return "Looking for Xcode services\u2026";
    case permissionDenied: return "Local Network is off";
    case notOnWiFi: return "Join Wi\u2011Fi";
    case sharing: return "Sharing with your Mac";
    case updating: return "Updating your Mac\u2026";
    case sendFailed: return "Couldn't reach iCloud";
    case iCloudSignedOut: return "Sign in to iCloud";
    case sharingOff: return "Sharing is off in this build";
    case noMacObserved: return "Set up Wayferry on your Mac";
    case hostUnavailable: return "Open Wayferry on your Mac";
    case updateMac: return "Wayferry versions don't match";
    case macTailscaleUnavailable: return "Connect Tailscale on your Mac";
    case peerMissing: return concat("Choose this ", kind, " on your Mac");
    case peerOffline: return concat("Connect this ", kind, " to Tailscale");
    case phoneTailscaleUnknown: return concat("Check Tailscale on this ", kind);
    case awaitingMacReceipt: return "Waiting for your Mac";
    case bridgeUnconfirmed: return "Check Xcode on your Mac";
    case verifiedReady: return "Ready on your Mac";
    case hostSyncStale: return "Check iCloud sync";
    case turnOnMac: return "Turn on Xcode access on your Mac";
    case macBridgeError: return "Check Wayferry on your Mac";
    case connectionDetailsOutdated: return "Send fresh connection details";
  }
  return {};
}

std::string_view ReadinessHeadline::symbolName() const noexcept {
  switch (value_) {
    case firstSetup:
    case searching:
    case updating:
    case awaitingMacReceipt:
    case bridgeUnconfirmed:
    case connectionDetailsOutdated:
      return "iphone.gen3";
    case permissionDenied: return "wifi.slash";
    case notOnWiFi: return "wifi.exclamationmark";
    case sharing:
    case verifiedReady:
      return "iphone.gen3.radiowaves.left.and.right";
    case sendFailed:
    case iCloudSignedOut:
      return "exclamationmark.icloud";
    case sharingOff: return "icloud.slash";
    case noMacObserved:
    case hostUnavailable:
    case updateMac:
    case turnOnMac:
    case macBridgeError:
      return "laptopcomputer";
    case macTailscaleUnavailable:
    case peerMissing:
    case peerOffline:
    case phoneTailscaleUnknown:
      return "network";
    case hostSyncStale: return "exclamationmark.icloud";
  }
  return {};
}

StatusTone ReadinessHeadline::tone() const noexcept {
  switch (value_) {
    case sharing:
    case verifiedReady:
      return StatusTone::good;
    case searching:
    case updating:
      return StatusTone::pending;
    case firstSetup:
    case sharingOff:
    case noMacObserved:
    case peerMissing:
    case phoneTailscaleUnknown:
    case awaitingMacReceipt:
    case bridgeUnconfirmed:
    case turnOnMac:
      return StatusTone::neutral;
    case permissionDenied:
    case notOnWiFi:
    case sendFailed:
    case iCloudSignedOut:
    case hostUnavailable:
    case updateMac:
    case macTailscaleUnavailable:
    case peerOffline:
    case hostSyncStale:
    case macBridgeError:
    case connectionDetailsOutdated:
      return StatusTone::caution;
  }
  return StatusTone::neutral;
}

std::optional<ReadinessAction> ReadinessHeadline::action() const noexcept {
  switch (value_) {
    case firstSetup: return ReadinessAction::startBrowsing;
    case permissionDenied: return ReadinessAction::openSettings;
    case sendFailed: return ReadinessAction::retrySync;
    case sharingOff: return ReadinessAction::captureOnly;
    case noMacObserved: return ReadinessAction::sendMacLink;
    case peerOffline:
    case phoneTailscaleUnknown:
      return ReadinessAction::openTailscale;
    case hostUnavailable:
    case updateMac:
    case macTailscaleUnavailable:
    case peerMissing:
    case awaitingMacReceipt:
    case bridgeUnconfirmed:
    case hostSyncStale:
    case turnOnMac:
    case macBridgeError:
      return ReadinessAction::checkHost;
    case connectionDetailsOutdated: return ReadinessAction::retrySync;
    case searching:
    case notOnWiFi:
    case sharing:
    case updating:
    case iCloudSignedOut:
    case verifiedReady:
      return std::nullopt;
  }
  return std::nullopt;
}

bool ReadinessHeadline::isInProgress() const noexcept { return value_ == searching || value_ == updating; }

// MARK: Headline decision

ReadinessHeadline Readiness::headline(const ReadinessInput& input) {
  // 1-2. First run and a refused permission come before everything else.
  if (input.isFirstLaunch) return ReadinessHeadline::firstSetup;
  if (input.localNetworkDenied) return ReadinessHeadline::permissionDenied;
  // 3. The device advertises itself: judge the upload.
  if (input.sawSelfRemotePairing) return sharingHeadline(input);
  // 4. Bridge a brief gap in the device's own advertisement, as long as its upload on its own
  //    would read as sharing; pending changes do not count during the gap.
  if (input.lastRemotePairingSeenAt && input.now - *input.lastRemotePairingSeenAt < ReadinessInput::recentWindow) {
    ReadinessInput settled = input;
    settled.hasUnsyncedChanges = false;
    ReadinessInput withoutMac = settled;
    withoutMac.hostExchangeEnabled = false;
    if (sharingHeadline(withoutMac) == ReadinessHeadline::sharing) return sharingHeadline(settled);
  }
  // 5. Browsing just started.
  if (isRecent(input.browsingSince, input.now)) return ReadinessHeadline::searching;
  // 6-7. The advertisement was never seen, or has been gone too long.
  if (!input.lastRemotePairingSeenAt) return ReadinessHeadline::notOnWiFi;
  if (input.now - *input.lastRemotePairingSeenAt < advertisementGraceWindow) return ReadinessHeadline::searching;
  return ReadinessHeadline::notOnWiFi;
}

ReadinessHeadline Readiness::sharingHeadline(const ReadinessInput& input) {
  // 1-3. Sending is impossible or failed.
  if (input.cloudKitDisabled) return ReadinessHeadline::sharingOff;
  if (input.iCloudAccountAvailable == false) return ReadinessHeadline::iCloudSignedOut;
  if (input.syncFailure) return ReadinessHeadline::sendFailed;
  // 4. With the Mac's status in play, a send this old means the Mac may not have the records.
  if (input.hostExchangeEnabled && input.lastSyncedAt &&
      input.now - *input.lastSyncedAt - input.uploadAwayTime >= sendOverdueAfter) {
    return ReadinessHeadline::hostSyncStale;
  }
  // 5. Nothing sent yet.
  if (!input.lastSyncedAt) return ReadinessHeadline::updating;
  // 6. Changes waiting to be sent.
  if (input.hasUnsyncedChanges) {
    if (input.isSyncing && input.hostExchangeEnabled) return macHeadline(input);
    return input.isSyncing ? ReadinessHeadline::sharing : ReadinessHeadline::updating;
  }
  // 7. Everything sent.
  if (input.hostExchangeEnabled) return macHeadline(input);
  return ReadinessHeadline::sharing;
}

ReadinessHeadline Readiness::macHeadline(const ReadinessInput& input) {
  // 1-3. The status could not be read, has not arrived, or speaks another contract.
  if (input.hostSyncFailed) return ReadinessHeadline::hostSyncStale;
  if (!input.hostStatus) return ReadinessHeadline::noMacObserved;
  const HostStatusRecord& status = *input.hostStatus;
  if (status.protocolVersion != WayferryContract::protocolVersion) return ReadinessHeadline::updateMac;

  // 4. A live status is read for the next step on the Mac.
  if (status.isLive(input.now)) {
    // 4.1. The Mac confirms a verified connection for these very records.
    if (status.confirmsReady(input.deviceID, input.sessionID, input.now)) return ReadinessHeadline::verifiedReady;
    // 4.2. Tailscale on the Mac is not usable.
    switch (status.tailscale) {
      case HostTailscaleState::unavailable:
      case HostTailscaleState::stopped:
      case HostTailscaleState::signedOut:
        return ReadinessHeadline::macTailscaleUnavailable;
      case HostTailscaleState::unknown:
      case HostTailscaleState::available:
        break;
    }
    // 4.3-4.4. The Mac has not seen this session of this device yet.
    if (!input.sessionID || !status.sessionID || *input.sessionID != *status.sessionID) {
      return ReadinessHeadline::awaitingMacReceipt;
    }
    if (status.deviceID != input.deviceID) return ReadinessHeadline::awaitingMacReceipt;
    // 4.5-4.6. The Mac's own headline names the next step there.
    if (!status.readiness) return ReadinessHeadline::phoneTailscaleUnknown;
    const auto macHeadline = MacReadinessHeadline::fromRawValue(*status.readiness);
    if (!macHeadline) return ReadinessHeadline::phoneTailscaleUnknown;
    return translated(*macHeadline);
  }
  // 5. A status that is not live: still waiting when the caller's allowance explains its age
  //    (a running status, 0 <= (now - allowance) - capturedAt < 90 s), else the Mac is gone.
  return status.isLive(input.now - input.hostStatusAwayTime) ? ReadinessHeadline::awaitingMacReceipt
                                                             : ReadinessHeadline::hostUnavailable;
}

// MARK: Texts and report

std::optional<std::string> Readiness::line(ReadinessHeadline headline, const ReadinessInput& input,
                                           std::string_view kind) {
  switch (headline) {
    case ReadinessHeadline::firstSetup: return "iOS will ask to allow Local Network access.";
    case ReadinessHeadline::searching: return std::nullopt;
    case ReadinessHeadline::permissionDenied: return "Turn it on for Wayferry in Settings.";
    case ReadinessHeadline::notOnWiFi:
      return concat("Xcode sees this ", kind, " only on Wi\u2011Fi or its own hotspot.");
    case ReadinessHeadline::sharing: {
      const std::string sent = input.lastSyncedAt ? relativeTimeText(*input.lastSyncedAt, input.now) : "just now";
      return concat("Sent ", sent, ". Keep Wayferry open.");
    }
    case ReadinessHeadline::updating: return std::nullopt;
    case ReadinessHeadline::sendFailed: {
      // The failure itself when it fits on the line, else a fixed sentence; never cut.
      if (input.syncFailure) {
        std::string failure = unicode::trimmingWhitespaceAndNewlines(*input.syncFailure);
        if (!failure.empty() && unicode::graphemeCount(failure) <= maximumFailureLineLength) return failure;
      }
      return "The last send didn't go through.";
    }
    case ReadinessHeadline::iCloudSignedOut:
      return concat("In Settings, sign in with your Mac's Apple Account. Not needed if Xcode lists this ", kind, ".");
    case ReadinessHeadline::sharingOff: return "Built without iCloud, so connection details stay here.";
    case ReadinessHeadline::noMacObserved:
      return "No Mac status has arrived. Install or open Wayferry there with the same Apple Account.";
    case ReadinessHeadline::hostUnavailable:
      return "Your Mac checked in before, but its status is old or it has quit. Open Wayferry there.";
    case ReadinessHeadline::updateMac:
      return concat("Use matching Wayferry versions on your Mac and this ", kind, ", then check again.");
    case ReadinessHeadline::macTailscaleUnavailable: {
      const auto state = input.hostStatus ? std::optional(input.hostStatus->tailscale) : std::nullopt;
      if (state == HostTailscaleState::stopped) return "Tailscale on your Mac reported stopped. Open it and connect.";
      if (state == HostTailscaleState::signedOut) {
        return "Tailscale on your Mac reported signed out. Open it and sign in.";
      }
      return "Your Mac couldn't read Tailscale. Install or open it there and connect.";
    }
    case ReadinessHeadline::peerMissing: return concat("In Wayferry on your Mac, choose this ", kind, ".");
    case ReadinessHeadline::peerOffline:
      return "Your Mac reports this peer offline. Open Tailscale here and connect to the same account.";
    case ReadinessHeadline::phoneTailscaleUnknown:
      return "Wayferry can't read Tailscale here. Your Mac hasn't reported the next step yet.";
    case ReadinessHeadline::awaitingMacReceipt:
      return "Sent to iCloud. Your Mac hasn't confirmed these current details yet. Keep both apps open.";
    case ReadinessHeadline::bridgeUnconfirmed:
      return "Your Mac has these details. Use Check Now there to verify the Xcode connection.";
    case ReadinessHeadline::verifiedReady: return "Xcode confirmed. Keep both apps open.";
    case ReadinessHeadline::hostSyncStale:
      return "The latest Mac status couldn't be read. Check iCloud on both devices, then try again.";
    case ReadinessHeadline::turnOnMac:
      return "In Wayferry on your Mac, turn on Available to Xcode, then check again here.";
    case ReadinessHeadline::macBridgeError:
      return "Wayferry on your Mac reported an error. Use Try Again there for Available to Xcode.";
    case ReadinessHeadline::connectionDetailsOutdated:
      return "Your Mac reports old connection details. Keep Wayferry open here and send them again.";
  }
  return std::nullopt;
}

const std::vector<ReadinessPrerequisite>& Readiness::prerequisites() {
  static const std::vector<ReadinessPrerequisite> list{
      {"Same Apple Account on both", "person.crop.circle"},
      {"Wayferry for Mac running", "laptopcomputer"},
      {"Tailscale on both, only when you're away", "network"},
  };
  return list;
}

const std::map<std::string, std::string, std::less<>>& Readiness::iPadSymbolNames() {
  static const std::map<std::string, std::string, std::less<>> names{{"iphone.gen3", "ipad.gen2"}};
  return names;
}

std::string Readiness::symbolName(std::string_view name, std::string_view deviceKind) {
  if (deviceKind == "iPad") {
    if (const auto found = iPadSymbolNames().find(name); found != iPadSymbolNames().end()) return found->second;
  }
  return std::string(name);
}

std::string Readiness::prerequisitesIntro(std::string_view kind) {
  return concat("Only if Xcode doesn't already list this ", kind, ":");
}

std::string Readiness::runDestinationHint(std::string_view kind) {
  return concat("On your Mac, choose this ", kind, " in Xcode's run destination.");
}

ReadinessReport Readiness::report(const ReadinessInput& input, std::string_view deviceKind) {
  // 1. The headline.
  const ReadinessHeadline decided = headline(input);
  // 2. The checklist, in its fixed order, with the device's own symbols.
  std::vector<ReadinessItem> items{localNetworkItem(input), deviceServicesItem(input), tunnelPortsItem(input),
                                   syncItem(input), tailscaleItem()};
  for (ReadinessItem& item : items) item.symbolName = symbolName(item.symbolName, deviceKind);
  // 3-5. Texts, tone, symbol and action of the headline.
  const auto action = decided.action();
  ReadinessReport report{
      .headline = decided,
      .title = decided.title(deviceKind),
      .line = line(decided, input, deviceKind),
      .tone = decided.tone(),
      .symbolName = symbolName(decided.symbolName(), deviceKind),
      .action = action,
      .actionEmphasis = action ? std::optional(action->emphasis()) : std::nullopt,
      .prerequisites = {},
      .prerequisitesIntro = std::nullopt,
      .items = std::move(items),
  };
  // 6. Prerequisites on the first run only.
  if (decided == ReadinessHeadline::firstSetup) {
    report.prerequisites = prerequisites();
    report.prerequisitesIntro = prerequisitesIntro(deviceKind);
  }
  return report;
}

std::optional<ReadinessItem> ReadinessReport::item(ReadinessCheck check) const {
  for (const ReadinessItem& candidate : items) {
    if (candidate.check == check) return candidate;
  }
  return std::nullopt;
}

std::vector<ReadinessItem> ReadinessReport::outstandingItems() const {
  std::vector<ReadinessItem> outstanding;
  for (const ReadinessItem& candidate : items) {
    if (candidate.state == ReadinessState::attention || candidate.state == ReadinessState::waiting) {
      outstanding.push_back(candidate);
    }
  }
  return outstanding;
}

}  // namespace wayferry

size_t std::hash<wayferry::ReadinessPrerequisite>::operator()(
    const wayferry::ReadinessPrerequisite& prerequisite) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, prerequisite.title);
  wayferry::hashCombineValue(seed, prerequisite.symbolName);
  return seed;
}

size_t std::hash<wayferry::ReadinessReport>::operator()(const wayferry::ReadinessReport& report) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, report.headline);
  hashCombineValue(seed, report.title);
  hashCombineValue(seed, report.line);
  hashCombineValue(seed, report.tone);
  hashCombineValue(seed, report.symbolName);
  hashCombineValue(seed, report.action);
  hashCombineValue(seed, report.actionEmphasis);
  for (const auto& prerequisite : report.prerequisites) hashCombineValue(seed, prerequisite);
  hashCombineValue(seed, report.prerequisitesIntro);
  for (const auto& item : report.items) hashCombineValue(seed, item);
  return seed;
}
