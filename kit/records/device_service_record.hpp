#pragma once
// The device service record: one captured Bonjour advertisement of one device for one of the two
// CoreDevice service types, with its identity, difference tests, newer rule and freshness.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/core/json.hpp"
#include "kit/records/revision.hpp"
#include "kit/records/txt_record.hpp"

namespace wayferry {

// The two service types a device captures. Usable like an enum (`CoreDeviceServiceType::remotePairing`,
// `switch`, `==`); the raw value is the Bonjour service type.
class CoreDeviceServiceType {
public:
  enum Value : std::uint8_t { remotePairing, mobileDevice2 };

  constexpr CoreDeviceServiceType(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 2> allCases{remotePairing, mobileDevice2};

  // "_remotepairing._tcp" or "_apple-mobdev2._tcp".
  std::string_view rawValue() const noexcept;
  std::string_view title() const noexcept;
  std::string_view summary() const noexcept;

  // Exactly one of the two raw values; nullopt otherwise.
  static std::optional<CoreDeviceServiceType> fromRawValue(std::string_view rawValue) noexcept;
  // A service type as found on the network: trailing dots and one ".local" suffix are removed,
  // then the text must equal a raw value exactly.
  static std::optional<CoreDeviceServiceType> fromServiceType(std::string_view serviceType) noexcept;

private:
  Value value_;
};

class Freshness {
public:
  enum Value : std::uint8_t { fresh, stale, expired };

  constexpr Freshness(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  std::string_view rawValue() const noexcept;
  static std::optional<Freshness> fromRawValue(std::string_view rawValue) noexcept;

private:
  Value value_;
};

// Ages after which a record is stale and expired. Requires 0 < staleAfter < expireAfter; a
// violation aborts the program (also in release builds): callers pass constants.
struct RecordLifetimePolicy {
  TimeInterval staleAfter;
  TimeInterval expireAfter;

  constexpr RecordLifetimePolicy(TimeInterval staleAfter, TimeInterval expireAfter)
      : staleAfter(staleAfter), expireAfter(expireAfter) {
    if (!(0 < staleAfter && staleAfter < expireAfter)) invalidLifetimePolicy(staleAfter, expireAfter);
  }

  // Stale after 300 s, expired after 1800 s.
  static const RecordLifetimePolicy standard;

  friend bool operator==(const RecordLifetimePolicy&, const RecordLifetimePolicy&) = default;

private:
  [[noreturn]] static void invalidLifetimePolicy(TimeInterval staleAfter, TimeInterval expireAfter) noexcept;
};

inline constexpr RecordLifetimePolicy RecordLifetimePolicy::standard{300, 1800};

struct DeviceServiceRecord {
  std::string deviceID;
  std::string deviceName;
  std::optional<std::string> deviceUDID;
  CoreDeviceServiceType serviceType = CoreDeviceServiceType::remotePairing;
  std::string instanceName;
  TXTRecord txt;
  std::optional<std::string> hostName;
  std::optional<std::int64_t> port;
  std::vector<std::int64_t> observedTunnelPorts;
  std::optional<std::string> networkSession;
  Date capturedAt;
  std::int64_t revision = 0;
  std::optional<std::int64_t> protocolVersion;
  std::optional<std::string> buildIdentity;
  std::optional<std::string> sessionID;

  DeviceServiceRecord() = default;
  // The first twelve fields; protocolVersion, buildIdentity and sessionID start nil.
  DeviceServiceRecord(std::string deviceID, std::string deviceName, std::optional<std::string> deviceUDID,
                      CoreDeviceServiceType serviceType, std::string instanceName, TXTRecord txt,
                      std::optional<std::string> hostName, std::optional<std::int64_t> port,
                      std::vector<std::int64_t> observedTunnelPorts, std::optional<std::string> networkSession,
                      Date capturedAt, std::int64_t revision);

  // deviceID, "|" and the service type's raw value, unescaped.
  static std::string recordID(std::string_view deviceID, CoreDeviceServiceType serviceType);
  std::string id() const { return recordID(deviceID, serviceType); }

  // Both thresholds inclusive: age >= expireAfter is expired, else age >= staleAfter is stale.
  Freshness freshness(Date at, const RecordLifetimePolicy& policy) const noexcept;

  // Instance name, TXT (in order), host name, port, the set of observed tunnel ports or network
  // session differ.
  bool advertisementDiffers(const DeviceServiceRecord& from) const;
  // advertisementDiffers, or sessionID, protocolVersion or buildIdentity differ.
  bool materiallyDiffers(const DeviceServiceRecord& from) const;

  // Later capturedAt wins, then larger revision; on a full tie the first argument.
  static const DeviceServiceRecord& newer(const DeviceServiceRecord& first, const DeviceServiceRecord& second) noexcept;

  // Case-insensitive TXT lookups of "identifier" and "authTag".
  std::optional<std::string> txtIdentifier() const { return txt.value("identifier"); }
  std::optional<std::string> txtAuthTag() const { return txt.value("authTag"); }

  // Keyed form with one key per field name; nil optionals are left out. fromJSON throws
  // DecodingError (also for a capture date that is not a finite number).
  Json toJSON() const;
  static DeviceServiceRecord fromJSON(const Json& json);

  friend bool operator==(const DeviceServiceRecord&, const DeviceServiceRecord&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::CoreDeviceServiceType> {
  size_t operator()(wayferry::CoreDeviceServiceType type) const noexcept {
    return std::hash<std::string_view>{}(type.rawValue());
  }
};

template <>
struct std::hash<wayferry::Freshness> {
  size_t operator()(wayferry::Freshness freshness) const noexcept {
    return std::hash<std::string_view>{}(freshness.rawValue());
  }
};

template <>
struct std::hash<wayferry::RecordLifetimePolicy> {
  size_t operator()(const wayferry::RecordLifetimePolicy& policy) const noexcept;
};

template <>
struct std::hash<wayferry::DeviceServiceRecord> {
  size_t operator()(const wayferry::DeviceServiceRecord& record) const noexcept;
};
