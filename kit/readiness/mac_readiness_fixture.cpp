#include "kit/readiness/mac_readiness_fixture.hpp"

#include <algorithm>

#include "kit/probes/verification_keep_alive.hpp"
#include "kit/readiness/named_cases.hpp"

namespace wayferry {
namespace {

// Sample values shared by the fixtures.
constexpr std::string_view kDeviceID = "fixture-device";
constexpr std::string_view kDeviceName = "Pell's iPhone";
constexpr std::string_view kDeviceUDID = "00008130-000000000000001E";
constexpr std::string_view kHostName = "fixture-iphone.local";
constexpr std::string_view kPeerID = "fixture-peer";
constexpr std::string_view kPeerName = "iphone-15-pro-max";
constexpr std::string_view kPeerAddress = "100.100.42.7";
constexpr std::string_view kPeerOperatingSystem = "iOS";
constexpr std::string_view kBridgeError = "Port 49594 is already in use on this Mac.";

struct RecordTemplate {
  CoreDeviceServiceType serviceType;
  std::string_view instanceName;
  std::int64_t port;
};
constexpr std::array<RecordTemplate, 2> kRecordTemplates{{
    {CoreDeviceServiceType::remotePairing, "fixture-remotepairing", 49594},
    {CoreDeviceServiceType::mobileDevice2, "fixture-mobdev-supportsRP-24", 32498},
}};

CoreDeviceConnection connectedFixtureDevice() {
  return CoreDeviceConnection{
      .deviceID = std::string(kDeviceID), .tunnelState = "connected", .ddiServicesAvailable = true};
}

// The keep-alive's check function. The replay records results directly and never runs it.
asio::awaitable<CoreDeviceConnection> verifyFixtureDevice(std::string) { co_return connectedFixtureDevice(); }

// Two minutes of the 30-second keep-alive, ending at `now`: a connected check 128 s ago and every
// 30 s after it while the keep-alive still holds a connected verification. Returns the verified
// time of the last check (8 s before `now`).
std::optional<Date> replayKeepAlive(Date start, Date now) {
  VerificationKeepAlive keepAlive(verifyFixtureDevice);
  const ConnectionCheckResult connected = ConnectionCheckResult::success(connectedFixtureDevice());
  Date t = start + 2;
  keepAlive.record(connected, t);
  while (t + 30 <= now && keepAlive.verifiedConnectedAt()) {
    t = t + 30;
    keepAlive.record(connected, t);
  }
  return keepAlive.verifiedConnectedAt();
}

}  // namespace

std::string_view MacReadinessFixture::rawValue() const noexcept {
  switch (value_) {
    case updatePhone: return "updatePhone";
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
    case readyAfterTwoMinutes: return "readyAfterTwoMinutes";
  }
  return {};
}

std::optional<MacReadinessFixture> MacReadinessFixture::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<MacReadinessFixture>(allCases, rawValue);
}

std::optional<MacReadinessFixture> MacReadinessFixture::fromArguments(std::span<const std::string> arguments) noexcept {
  const auto name = launchArgumentValue(arguments, launchArgument);
  return name ? fromRawValue(*name) : std::nullopt;
}

MacReadinessHeadline MacReadinessFixture::expectedHeadline() const noexcept {
  if (value_ == readyAfterTwoMinutes) return MacReadinessHeadline::ready;
  // Every other fixture carries the name of its headline.
  return *MacReadinessHeadline::fromRawValue(rawValue());
}

MacReadinessInput MacReadinessFixture::input(Date now) const {
  // 1. The base: everything ready, verified 6 s ago.
  MacReadinessInput input{
      .recordCount = 2,
      .recordsCapturedAt = now - 70,
      .freshness = Freshness::fresh,
      .syncedDeviceCount = 1,
      .iCloudAccountAvailable = true,
      .syncFailed = false,
      .incompatibleDevice = false,
      .tailscaleState = std::nullopt,
      .tailscaleUnavailable = false,
      .selectedPeerName = std::string(kPeerName),
      .peerOnline = true,
      .bridgeEnabled = true,
      .bridgeRunning = true,
      .bridgeError = std::nullopt,
      .forwardedPortCount = 3,
      .hasPairedDevice = true,
      .canAutoSelectPairedDevice = true,
      .verifiedAt = now - 6,
      .directAvailability = std::nullopt,
      .now = now,
  };
  const auto bridgeOff = [&input] {
    input.bridgeEnabled = false;
    input.bridgeRunning = false;
    input.forwardedPortCount = 0;
  };
  const auto noRecords = [&input] {
    input.recordCount = 0;
    input.recordsCapturedAt = std::nullopt;
    input.freshness = std::nullopt;
  };
  const auto noPeer = [&input] {
    input.selectedPeerName = std::nullopt;
    input.peerOnline = std::nullopt;
  };

  // 2. Only the two ready fixtures keep a verification.
  if (value_ != ready && value_ != readyAfterTwoMinutes) input.verifiedAt = std::nullopt;
  switch (value_) {
    case updatePhone:
      input.incompatibleDevice = true;
      bridgeOff();
      break;
    case iCloudUnavailable:
      input.iCloudAccountAvailable = false;
      break;
    case bridgeError:
      input.bridgeError = std::string(kBridgeError);
      input.forwardedPortCount = 0;
      break;
    case directlyAvailable:
      noRecords();
      input.syncedDeviceCount = 0;
      noPeer();
      bridgeOff();
      input.directAvailability = DirectAvailability(std::string(kDeviceID), std::string(kDeviceName),
                                                    std::string(kDeviceUDID), {}, "localNetwork", "paired",
                                                    "connected", true, false, now - 4);
      break;
    case chooseDevice:
      noRecords();
      input.syncedDeviceCount = 2;
      noPeer();
      bridgeOff();
      input.hasPairedDevice = false;
      input.canAutoSelectPairedDevice = false;
      break;
    case waitingForDevice:
      noRecords();
      bridgeOff();
      break;
    case expired:
      input.freshness = Freshness::expired;
      input.recordsCapturedAt = now - 2'700;
      input.forwardedPortCount = 0;
      break;
    case tailscaleUnavailableOnMac:
      input.tailscaleUnavailable = true;
      noPeer();
      break;
    case chooseTailscale:
      noPeer();
      bridgeOff();
      break;
    case peerOffline:
      input.peerOnline = false;
      break;
    case stale:
      input.freshness = Freshness::stale;
      input.recordsCapturedAt = now - 720;
      break;
    case starting:
      input.bridgeRunning = false;
      input.forwardedPortCount = 0;
      break;
    case ready:
    case unconfirmed:
      break;
    case choosePairedDevice:
      input.hasPairedDevice = false;
      input.canAutoSelectPairedDevice = false;
      break;
    case readyToTurnOn:
      bridgeOff();
      break;
    case readyAfterTwoMinutes: {
      // 3. Replay the keep-alive from 130 s ago; the records were sent a minute before that.
      const Date start = now - 130;
      input.recordsCapturedAt = start - 60;
      input.verifiedAt = replayKeepAlive(start, now);
      break;
    }
  }
  return input;
}

std::vector<TailscalePeer> MacReadinessFixture::tailnetPeers(Date now) const {
  const MacReadinessInput state = input(now);
  if (!state.selectedPeerName) return {};
  return {TailscalePeer{
      .id = std::string(kPeerID),
      .name = *state.selectedPeerName,
      .address = std::string(kPeerAddress),
      .isOnline = state.peerOnline == true,
      .operatingSystem = std::string(kPeerOperatingSystem),
  }};
}

std::vector<DeviceServiceRecord> MacReadinessFixture::records(Date now) const {
  const MacReadinessInput state = input(now);
  if (!state.recordsCapturedAt) return {};
  const int templates = static_cast<int>(kRecordTemplates.size());
  const auto count = static_cast<std::size_t>(std::clamp(state.recordCount, 0, templates));
  std::vector<DeviceServiceRecord> list;
  for (std::size_t i = 0; i < count; ++i) {
    const RecordTemplate& t = kRecordTemplates[i];
    list.emplace_back(std::string(kDeviceID), std::string(kDeviceName), std::nullopt, t.serviceType,
                      std::string(t.instanceName), TXTRecord{}, std::string(kHostName), t.port,
                      std::vector<std::int64_t>{}, std::nullopt, *state.recordsCapturedAt, 0);
  }
  return list;
}

}  // namespace wayferry
