#pragma once
// The device side's readiness snapshot and the five rows of its checklist. The companion device app
// fills a ReadinessInput from its Bonjour browsing, port scan, upload state and the Mac's host
// status, and hands it to Readiness::report (readiness.hpp). Pure values; the instant to judge
// against is the input's own `now`.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/date.hpp"
#include "kit/records/host_status_record.hpp"

namespace wayferry {

// Elapsed times are `now` minus a date, in seconds: negative for a date after `now`, which counts
// as less than every window.
struct ReadinessInput {
  // How long a gap in browsing or in the device's own advertisement still counts as recent.
  static constexpr TimeInterval recentWindow = 10;

  std::optional<Date> browsingSince;            // the current Bonjour browse started
  std::optional<Date> lastRemotePairingSeenAt;  // the device's own _remotepairing._tcp last seen
  bool sawAnyService = false;                   // any Bonjour service seen: local network access works
  bool sawSelfRemotePairing = false;            // own RemotePairing advertisement seen now
  bool sawSelfMobileDevice = false;             // own _apple-mobdev2._tcp advertisement seen now
  std::optional<std::int64_t> remotePairingPort;  // carried for the caller; no rule reads it
  std::int64_t tunnelPortCount = 0;             // candidate tunnel ports of the last scan
  bool didScanPorts = false;                    // a port scan has finished at least once
  bool isScanningPorts = false;
  std::optional<Date> lastSyncedAt;             // this device's records last reached iCloud
  std::optional<std::string> syncFailure;       // description of the last failed send
  bool cloudKitDisabled = false;                // this build cannot reach iCloud at all
  std::optional<bool> iCloudAccountAvailable;   // nullopt while unknown (counts as available)
  bool localNetworkDenied = false;
  bool isFirstLaunch = false;
  bool isSyncing = false;
  bool hasUnsyncedChanges = false;
  bool hostExchangeEnabled = false;             // readiness is judged by the Mac's host status
  std::optional<HostStatusRecord> hostStatus;   // the latest host status read back from the Mac
  TimeInterval hostStatusAwayTime = 0;          // allowance taken off the age of the Mac's status
  TimeInterval uploadAwayTime = 0;              // allowance taken off the time since the last send
  std::optional<std::string> deviceID;          // this device's id in its records
  std::optional<std::string> sessionID;         // session id of this device's current records
  bool hostSyncFailed = false;                  // reading the Mac's status failed
  Date now;

  friend bool operator==(const ReadinessInput&, const ReadinessInput&) = default;
};

class ReadinessState {
public:
  enum Value : std::uint8_t {
    satisfied,  // the step is done
    attention,  // something is wrong or missing
    waiting,    // in progress or not yet started
    manual,     // the app cannot judge it; the user confirms it
  };

  constexpr ReadinessState(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  std::string_view rawValue() const noexcept;
  static std::optional<ReadinessState> fromRawValue(std::string_view rawValue) noexcept;

private:
  Value value_;
};

class ReadinessCheck {
public:
  enum Value : std::uint8_t { localNetwork, deviceServices, tunnelPorts, sync, tailscale };

  constexpr ReadinessCheck(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 5> allCases{localNetwork, deviceServices, tunnelPorts, sync, tailscale};

  std::string_view rawValue() const noexcept;
  static std::optional<ReadinessCheck> fromRawValue(std::string_view rawValue) noexcept;

private:
  Value value_;
};

// One checklist row; `check` is its identity in a list.
struct ReadinessItem {
  ReadinessCheck check;
  std::string title;
  std::string statusLabel;
  ReadinessState state;
  std::string detail;
  std::string symbolName;  // before the iPad symbol replacement of the report

  friend bool operator==(const ReadinessItem&, const ReadinessItem&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::ReadinessInput> {
  size_t operator()(const wayferry::ReadinessInput& input) const noexcept;
};

template <>
struct std::hash<wayferry::ReadinessState> {
  size_t operator()(wayferry::ReadinessState state) const noexcept {
    return std::hash<std::string_view>{}(state.rawValue());
  }
};

template <>
struct std::hash<wayferry::ReadinessCheck> {
  size_t operator()(wayferry::ReadinessCheck check) const noexcept {
    return std::hash<std::string_view>{}(check.rawValue());
  }
};

template <>
struct std::hash<wayferry::ReadinessItem> {
  size_t operator()(const wayferry::ReadinessItem& item) const noexcept;
};
