#include "kit/records/device_service_record.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "kit/records/hashing.hpp"

namespace wayferry {

// MARK: CoreDeviceServiceType

std::string_view CoreDeviceServiceType::rawValue() const noexcept {
  switch (value_) {
    case remotePairing:
      return "_remotepairing._tcp";
    case mobileDevice2:
      return "_apple-mobdev2._tcp";
  }
  return {};
}

std::string_view CoreDeviceServiceType::title() const noexcept {
  switch (value_) {
    case remotePairing:
      return "RemotePairing";
    case mobileDevice2:
      return "Mobile Device (WiFi)";
  }
  return {};
}

std::string_view CoreDeviceServiceType::summary() const noexcept {
  switch (value_) {
    case remotePairing:
      return "Advertised by this device so Xcode can open its secure development tunnel. The instance name and "
             "auth tag rotate whenever the Wi-Fi session changes.";
    case mobileDevice2:
      return "Advertised by this device for Wi-Fi device discovery. Its instance name encodes the Wi-Fi MAC "
             "address and link-local address, so it rotates with Private Wi-Fi Address.";
  }
  return {};
}

std::optional<CoreDeviceServiceType> CoreDeviceServiceType::fromRawValue(std::string_view rawValue) noexcept {
  for (Value value : allCases) {
    if (CoreDeviceServiceType(value).rawValue() == rawValue) return CoreDeviceServiceType(value);
  }
  return std::nullopt;
}

std::optional<CoreDeviceServiceType> CoreDeviceServiceType::fromServiceType(std::string_view serviceType) noexcept {
  // 1. Drop trailing dots.
  while (!serviceType.empty() && serviceType.back() == '.') serviceType.remove_suffix(1);
  // 2. Drop one ".local" suffix.
  constexpr std::string_view local = ".local";
  if (serviceType.ends_with(local)) serviceType.remove_suffix(local.size());
  // 3. Exact match of a raw value.
  return fromRawValue(serviceType);
}

// MARK: Freshness

std::string_view Freshness::rawValue() const noexcept {
  switch (value_) {
    case fresh:
      return "fresh";
    case stale:
      return "stale";
    case expired:
      return "expired";
  }
  return {};
}

std::optional<Freshness> Freshness::fromRawValue(std::string_view rawValue) noexcept {
  for (Value value : {fresh, stale, expired}) {
    if (Freshness(value).rawValue() == rawValue) return Freshness(value);
  }
  return std::nullopt;
}

// MARK: RecordLifetimePolicy

void RecordLifetimePolicy::invalidLifetimePolicy(TimeInterval staleAfter, TimeInterval expireAfter) noexcept {
  std::fprintf(stderr, "RecordLifetimePolicy requires 0 < staleAfter < expireAfter (got %g and %g)\n", staleAfter,
               expireAfter);
  std::abort();
}

// MARK: DeviceServiceRecord

DeviceServiceRecord::DeviceServiceRecord(std::string deviceID, std::string deviceName,
                                         std::optional<std::string> deviceUDID, CoreDeviceServiceType serviceType,
                                         std::string instanceName, TXTRecord txt, std::optional<std::string> hostName,
                                         std::optional<std::int64_t> port, std::vector<std::int64_t> observedTunnelPorts,
                                         std::optional<std::string> networkSession, Date capturedAt,
                                         std::int64_t revision)
    : deviceID(std::move(deviceID)),
      deviceName(std::move(deviceName)),
      deviceUDID(std::move(deviceUDID)),
      serviceType(serviceType),
      instanceName(std::move(instanceName)),
      txt(std::move(txt)),
      hostName(std::move(hostName)),
      port(port),
      observedTunnelPorts(std::move(observedTunnelPorts)),
      networkSession(std::move(networkSession)),
      capturedAt(capturedAt),
      revision(revision) {}

std::string DeviceServiceRecord::recordID(std::string_view deviceID, CoreDeviceServiceType serviceType) {
  std::string id(deviceID);
  id += '|';
  id += serviceType.rawValue();
  return id;
}

Freshness DeviceServiceRecord::freshness(Date at, const RecordLifetimePolicy& policy) const noexcept {
  const TimeInterval age = at - capturedAt;
  if (age >= policy.expireAfter) return Freshness::expired;
  if (age >= policy.staleAfter) return Freshness::stale;
  return Freshness::fresh;
}

bool DeviceServiceRecord::advertisementDiffers(const DeviceServiceRecord& from) const {
  if (instanceName != from.instanceName) return true;
  if (txt != from.txt) return true;
  if (hostName != from.hostName) return true;
  if (port != from.port) return true;
  const std::set<std::int64_t> ports(observedTunnelPorts.begin(), observedTunnelPorts.end());
  const std::set<std::int64_t> otherPorts(from.observedTunnelPorts.begin(), from.observedTunnelPorts.end());
  if (ports != otherPorts) return true;
  return networkSession != from.networkSession;
}

bool DeviceServiceRecord::materiallyDiffers(const DeviceServiceRecord& from) const {
  return advertisementDiffers(from) || sessionID != from.sessionID || protocolVersion != from.protocolVersion ||
         buildIdentity != from.buildIdentity;
}

const DeviceServiceRecord& DeviceServiceRecord::newer(const DeviceServiceRecord& first,
                                                      const DeviceServiceRecord& second) noexcept {
  if (first.capturedAt != second.capturedAt) return second.capturedAt > first.capturedAt ? second : first;
  return second.revision > first.revision ? second : first;
}

Json DeviceServiceRecord::toJSON() const {
  Json object = Json::object();
  object["deviceID"] = deviceID;
  object["deviceName"] = deviceName;
  if (deviceUDID) object["deviceUDID"] = *deviceUDID;
  object["serviceType"] = std::string(serviceType.rawValue());
  object["instanceName"] = instanceName;
  object["txt"] = txt.toJSON();
  if (hostName) object["hostName"] = *hostName;
  if (port) object["port"] = *port;
  object["observedTunnelPorts"] = observedTunnelPorts;
  if (networkSession) object["networkSession"] = *networkSession;
  object["capturedAt"] = json::fromDate(capturedAt);
  object["revision"] = revision;
  if (protocolVersion) object["protocolVersion"] = *protocolVersion;
  if (buildIdentity) object["buildIdentity"] = *buildIdentity;
  if (sessionID) object["sessionID"] = *sessionID;
  return object;
}

DeviceServiceRecord DeviceServiceRecord::fromJSON(const Json& json) {
  json::requireObject(json, "record");
  const std::string typeText = json::requireString(json, "serviceType");
  const auto type = CoreDeviceServiceType::fromRawValue(typeText);
  if (!type) throw DecodingError::corrupted("unknown service type \"" + typeText + "\"");

  std::vector<std::int64_t> tunnelPorts;
  for (const Json& element : json::requireArray(json, "observedTunnelPorts")) {
    tunnelPorts.push_back(json::asInt64(element, "observedTunnelPorts"));
  }

  DeviceServiceRecord record(json::requireString(json, "deviceID"), json::requireString(json, "deviceName"),
                             json::optionalString(json, "deviceUDID"), *type,
                             json::requireString(json, "instanceName"), TXTRecord::fromJSON(json::require(json, "txt")),
                             json::optionalString(json, "hostName"), json::optionalInt64(json, "port"),
                             std::move(tunnelPorts), json::optionalString(json, "networkSession"),
                             json::requireDate(json, "capturedAt"), json::requireInt64(json, "revision"));
  record.protocolVersion = json::optionalInt64(json, "protocolVersion");
  record.buildIdentity = json::optionalString(json, "buildIdentity");
  record.sessionID = json::optionalString(json, "sessionID");
  return record;
}

}  // namespace wayferry

size_t std::hash<wayferry::RecordLifetimePolicy>::operator()(const wayferry::RecordLifetimePolicy& policy) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, policy.staleAfter);
  wayferry::hashCombineValue(seed, policy.expireAfter);
  return seed;
}

size_t std::hash<wayferry::DeviceServiceRecord>::operator()(const wayferry::DeviceServiceRecord& r) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, r.deviceID);
  hashCombineValue(seed, r.deviceName);
  hashCombineValue(seed, r.deviceUDID);
  hashCombineValue(seed, r.serviceType);
  hashCombineValue(seed, r.instanceName);
  hashCombineValue(seed, r.txt);
  hashCombineValue(seed, r.hostName);
  hashCombineValue(seed, r.port);
  hashCombineValue(seed, r.observedTunnelPorts.size());
  for (std::int64_t port : r.observedTunnelPorts) hashCombineValue(seed, port);
  hashCombineValue(seed, r.networkSession);
  hashCombineValue(seed, r.capturedAt);
  hashCombineValue(seed, r.revision);
  hashCombineValue(seed, r.protocolVersion);
  hashCombineValue(seed, r.buildIdentity);
  hashCombineValue(seed, r.sessionID);
  return seed;
}
