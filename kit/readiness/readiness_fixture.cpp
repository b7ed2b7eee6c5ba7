#include "kit/readiness/readiness_fixture.hpp"

#include "kit/readiness/named_cases.hpp"
#include "kit/records/contract.hpp"

namespace wayferry {

// Fixtures and headlines are declared with the same names in the same order.
static_assert(ReadinessFixture::allCases.size() == ReadinessHeadline::allCases.size());

ReadinessHeadline ReadinessFixture::expectedHeadline() const noexcept {
  return ReadinessHeadline(static_cast<ReadinessHeadline::Value>(value_));
}

std::string_view ReadinessFixture::rawValue() const noexcept { return expectedHeadline().rawValue(); }

std::optional<ReadinessFixture> ReadinessFixture::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<ReadinessFixture>(allCases, rawValue);
}

std::optional<ReadinessFixture> ReadinessFixture::fromArguments(std::span<const std::string> arguments) noexcept {
  const auto name = launchArgumentValue(arguments, launchArgument);
  return name ? fromRawValue(*name) : std::nullopt;
}

ReadinessInput ReadinessFixture::input(Date now) const {
  // 1. The base: sharing, without the Mac's status.
  ReadinessInput input{
      .browsingSince = now - 120,
      .lastRemotePairingSeenAt = now - 2,
      .sawAnyService = true,
      .sawSelfRemotePairing = true,
      .sawSelfMobileDevice = true,
      .remotePairingPort = 49594,
      .tunnelPortCount = 2,
      .didScanPorts = true,
      .isScanningPorts = false,
      .lastSyncedAt = now - 90,
      .syncFailure = std::nullopt,
      .cloudKitDisabled = false,
      .iCloudAccountAvailable = true,
      .localNetworkDenied = false,
      .isFirstLaunch = false,
      .isSyncing = false,
      .hasUnsyncedChanges = false,
      .hostExchangeEnabled = false,
      .hostStatus = std::nullopt,
      .hostStatusAwayTime = 0,
      .uploadAwayTime = 0,
      .deviceID = std::nullopt,
      .sessionID = std::nullopt,
      .hostSyncFailed = false,
      .now = now,
  };
  const auto seeNothing = [&input] {
    input.sawAnyService = false;
    input.sawSelfRemotePairing = false;
    input.sawSelfMobileDevice = false;
    input.remotePairingPort = std::nullopt;
    input.tunnelPortCount = 0;
  };

  // 2. The device's own state and its upload.
  switch (value_) {
    case firstSetup:
      seeNothing();
      input.isFirstLaunch = true;
      input.browsingSince = std::nullopt;
      input.lastRemotePairingSeenAt = std::nullopt;
      input.lastSyncedAt = std::nullopt;
      input.didScanPorts = false;
      return input;
    case searching:
      seeNothing();
      input.browsingSince = now - 3;
      input.lastRemotePairingSeenAt = std::nullopt;
      input.lastSyncedAt = std::nullopt;
      input.didScanPorts = false;
      return input;
    case permissionDenied:
      seeNothing();
      input.localNetworkDenied = true;
      input.lastSyncedAt = std::nullopt;
      return input;
    case notOnWiFi:
      seeNothing();
      input.lastRemotePairingSeenAt = std::nullopt;
      input.lastSyncedAt = std::nullopt;
      return input;
    case sharing:
      return input;
    case updating:
      input.lastSyncedAt = std::nullopt;
      input.isSyncing = true;
      return input;
    case sendFailed:
      input.syncFailure = "iCloud is temporarily unavailable. It usually recovers on its own.";
      return input;
    case iCloudSignedOut:
      input.iCloudAccountAvailable = false;
      input.lastSyncedAt = std::nullopt;
      return input;
    case sharingOff:
      input.cloudKitDisabled = true;
      input.syncFailure = "iCloud sync is disabled in this development build.";
      input.lastSyncedAt = std::nullopt;
      return input;
    default:
      break;
  }

  // 3. The Mac's status, read back through the host exchange.
  input.hostExchangeEnabled = true;
  input.deviceID = "fixture-phone";
  input.sessionID = "fixture-session";
  HostStatusRecord host{
      .hostID = "fixture-mac",
      .launchID = "fixture-launch",
      .protocolVersion = WayferryContract::protocolVersion,
      .buildIdentity = "fixture-only",
      .capturedAt = now - 2,
      .revision = 0,
      .isRunning = true,
      .tailscale = HostTailscaleState::available,
      .deviceID = "fixture-phone",
      .sessionID = "fixture-session",
      .readiness = "readyToTurnOn",
      .verifiedAt = std::nullopt,
  };
  switch (value_) {
    case noMacObserved:
      return input;
    case hostUnavailable: host.capturedAt = now - 100; break;
    case updateMac: host.protocolVersion = 0; break;
    case macTailscaleUnavailable: host.tailscale = HostTailscaleState::signedOut; break;
    case peerMissing: host.readiness = "chooseTailscale"; break;
    case peerOffline: host.readiness = "peerOffline"; break;
    case phoneTailscaleUnknown: host.readiness = std::nullopt; break;
    case awaitingMacReceipt: host.sessionID = "previous-session"; break;
    case bridgeUnconfirmed: host.readiness = "unconfirmed"; break;
    case verifiedReady:
      host.readiness = "ready";
      host.verifiedAt = now - 3;
      break;
    case hostSyncStale: input.hostSyncFailed = true; break;
    case macBridgeError: host.readiness = "bridgeError"; break;
    case connectionDetailsOutdated: host.readiness = "expired"; break;
    default:  // turnOnMac: the Mac is ready to be turned on
      break;
  }
  input.hostStatus = host;
  return input;
}

}  // namespace wayferry
