#include "kit/probes/direct_availability.hpp"

#include <cmath>

#include "kit/core/unicode.hpp"
#include "kit/probes/device_list.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

std::string_view DirectPathVerdict::rawValue() const noexcept {
  switch (value_) {
    case direct: return "direct";
    case unknown: return "unknown";
    case notDirect: return "notDirect";
  }
  return "unknown";
}

std::optional<DirectPathVerdict> DirectPathVerdict::fromRawValue(std::string_view rawValue) noexcept {
  for (Value value : {direct, unknown, notDirect}) {
    if (DirectPathVerdict(value).rawValue() == rawValue) return DirectPathVerdict(value);
  }
  return std::nullopt;
}

DirectPathVerdict DirectPathVerdict::fromJSON(const Json& json) {
  const std::string text = json::asString(json, "verdict");
  if (auto verdict = fromRawValue(text)) return *verdict;
  throw DecodingError::corrupted("unknown direct path verdict \"" + text + "\"");
}

const std::set<std::string, std::less<>>& DirectAvailability::directTransportTypes() {
  static const std::set<std::string, std::less<>> types{"localNetwork"};
  return types;
}

DirectAvailability::DirectAvailability(std::string coreDeviceIdentifier, std::string deviceName,
                                       std::optional<std::string> deviceUDID,
                                       std::vector<std::string> potentialHostnames,
                                       std::optional<std::string> transportType,
                                       std::optional<std::string> pairingState,
                                       std::optional<std::string> tunnelState, bool ddiServicesAvailable,
                                       bool observedWhileBridgeRunning, Date observedAt)
    : coreDeviceIdentifier(std::move(coreDeviceIdentifier)),
      deviceName(std::move(deviceName)),
      deviceUDID(std::move(deviceUDID)),
      potentialHostnames(std::move(potentialHostnames)),
      transportType(std::move(transportType)),
      pairingState(std::move(pairingState)),
      tunnelState(std::move(tunnelState)),
      ddiServicesAvailable(ddiServicesAvailable),
      observedWhileBridgeRunning(observedWhileBridgeRunning),
      observedAt(observedAt) {}

std::vector<DirectAvailability> DirectAvailability::list(std::string_view deviceListJSON,
                                                         bool observedWhileBridgeRunning, Date observedAt) {
  std::vector<DirectAvailability> observations;
  for (const Json& entry : device_list::entries(deviceListJSON)) {
    if (auto observation = fromDeviceListEntry(entry, observedWhileBridgeRunning, observedAt)) {
      observations.push_back(std::move(*observation));
    }
  }
  return observations;
}

std::optional<DirectAvailability> DirectAvailability::fromDeviceListEntry(const Json& entry,
                                                                          bool observedWhileBridgeRunning,
                                                                          Date observedAt) {
  auto identifier = json::stringMember(entry, "identifier");
  if (!identifier) return std::nullopt;
  // Every nested read goes through an object; a missing or mistyped group reads as empty.
  static const Json empty = Json::object();
  const Json* found = json::objectMember(entry, "deviceProperties");
  const Json& device = found ? *found : empty;
  found = json::objectMember(entry, "hardwareProperties");
  const Json& hardware = found ? *found : empty;
  found = json::objectMember(entry, "connectionProperties");
  const Json& connection = found ? *found : empty;

  // Only a list made entirely of strings counts.
  std::vector<std::string> hostnames;
  if (const Json* names = json::arrayMember(connection, "potentialHostnames")) {
    for (const Json& name : *names) {
      if (!name.is_string()) {
        hostnames.clear();
        break;
      }
      hostnames.push_back(name.get<std::string>());
    }
  }

  return DirectAvailability(std::move(*identifier), json::stringMember(device, "name").value_or(""),
                            json::stringMember(hardware, "udid"), std::move(hostnames),
                            json::stringMember(connection, "transportType"),
                            json::stringMember(connection, "pairingState"),
                            json::stringMember(connection, "tunnelState"),
                            json::boolMember(device, "ddiServicesAvailable").value_or(false),
                            observedWhileBridgeRunning, observedAt);
}

DirectPathVerdict DirectAvailability::verdict(Date now) const {
  // 1. An observation taken through the running bridge cannot tell a direct path from the bridge.
  if (observedWhileBridgeRunning) return DirectPathVerdict::unknown;
  // 2. Too old, or as far in the future (a NaN distance is never current either).
  if (!(std::fabs(now - observedAt) < observationWindow)) return DirectPathVerdict::unknown;
  // 3, 4. Nothing to judge by.
  if (!pairingState || !transportType) return DirectPathVerdict::unknown;
  // 5, 6.
  if (*pairingState != "paired") return DirectPathVerdict::notDirect;
  return directTransportTypes().contains(*transportType) ? DirectPathVerdict::direct : DirectPathVerdict::notDirect;
}

namespace {

constexpr std::string_view kCoreDeviceSuffix = ".coredevice.local";

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// The label of "<label>.local" (lower-cased); nothing for any other shape, including a trailing dot.
std::optional<std::string> localHostLabel(const std::string& hostName) {
  const std::string lowered = unicode::lowercased(hostName);
  const auto dot = lowered.find('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (std::string_view(lowered).substr(dot + 1) != "local") return std::nullopt;
  return lowered.substr(0, dot);
}

// "<label>-<digits>" gives "<label>"; nothing otherwise.
std::optional<std::string> labelBase(const std::string& label) {
  const auto dash = label.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == label.size()) return std::nullopt;
  for (std::size_t i = dash + 1; i < label.size(); ++i) {
    if (label[i] < '0' || label[i] > '9') return std::nullopt;
  }
  return label.substr(0, dash);
}

// The single-label names under which CoreDevice may reach the device, other than its identifier
// or UDID.
bool carriesNameLabel(const DirectAvailability& observation, std::string_view label) {
  const std::string identifier = unicode::lowercased(observation.coreDeviceIdentifier);
  const std::optional<std::string> udid =
      observation.deviceUDID ? std::optional(unicode::lowercased(*observation.deviceUDID)) : std::nullopt;
  for (const std::string& hostname : observation.potentialHostnames) {
    const std::string lowered = unicode::lowercased(hostname);
    if (!lowered.ends_with(kCoreDeviceSuffix)) continue;
    const std::string_view name = std::string_view(lowered).substr(0, lowered.size() - kCoreDeviceSuffix.size());
    if (name.empty() || name.find('.') != std::string_view::npos) continue;
    if (name == identifier || (udid && name == *udid)) continue;
    if (name == label) return true;
  }
  return false;
}

// The only observation carrying the label; none when no or several observations carry it.
const DirectAvailability* uniqueCarrier(std::string_view label, const std::vector<DirectAvailability>& observations) {
  const DirectAvailability* match = nullptr;
  for (const DirectAvailability& observation : observations) {
    if (!carriesNameLabel(observation, label)) continue;
    if (match) return nullptr;
    match = &observation;
  }
  return match;
}

}  // namespace

std::optional<DirectAvailability> DirectAvailability::bestMatch(const std::optional<std::string>& udid,
                                                                const std::optional<std::string>& hostName,
                                                                const std::optional<std::string>& preferredIdentifier,
                                                                const std::vector<DirectAvailability>& observations) {
  // 1. Hardware UDID, exact.
  if (present(udid)) {
    for (const DirectAvailability& observation : observations) {
      if (observation.deviceUDID == udid) return observation;
    }
  }
  // 2. The identifier the caller already knows, exact.
  if (present(preferredIdentifier)) {
    for (const DirectAvailability& observation : observations) {
      if (observation.coreDeviceIdentifier == *preferredIdentifier) return observation;
    }
  }
  // 3. The Bonjour host name's label.
  if (!hostName) return std::nullopt;
  const std::optional<std::string> label = localHostLabel(*hostName);
  if (!label) return std::nullopt;
  // 4. Exactly one observation named by that label.
  if (const DirectAvailability* match = uniqueCarrier(*label, observations)) return *match;
  // 5, 6. The label without the "-<n>" that Bonjour adds to resolve a name conflict.
  const std::optional<std::string> base = labelBase(*label);
  if (!base) return std::nullopt;
  if (const DirectAvailability* match = uniqueCarrier(*base, observations)) return *match;
  return std::nullopt;
}

std::optional<DirectAvailability> DirectAvailability::observation(const DeviceServiceRecord* record,
                                                                  const std::optional<std::string>& pairedDeviceID,
                                                                  const std::vector<DirectAvailability>& observations) {
  return bestMatch(record ? record->deviceUDID : std::nullopt, record ? record->hostName : std::nullopt,
                   pairedDeviceID, observations);
}

std::optional<PairedDevice> DirectAvailability::pairedDevice(const DeviceServiceRecord* record,
                                                             const std::vector<PairedDevice>& paired,
                                                             const std::vector<DirectAvailability>& observations) {
  const auto match = bestMatch(record ? record->deviceUDID : std::nullopt, record ? record->hostName : std::nullopt,
                               std::nullopt, observations);
  if (!match) return std::nullopt;
  for (const PairedDevice& device : paired) {
    if (device.id == match->coreDeviceIdentifier) return device;
  }
  return std::nullopt;
}

Json DirectAvailability::toJSON() const {
  Json object = Json::object();
  object["coreDeviceIdentifier"] = coreDeviceIdentifier;
  object["deviceName"] = deviceName;
  if (deviceUDID) object["deviceUDID"] = *deviceUDID;
  object["potentialHostnames"] = potentialHostnames;
  if (transportType) object["transportType"] = *transportType;
  if (pairingState) object["pairingState"] = *pairingState;
  if (tunnelState) object["tunnelState"] = *tunnelState;
  object["ddiServicesAvailable"] = ddiServicesAvailable;
  object["observedWhileBridgeRunning"] = observedWhileBridgeRunning;
  object["observedAt"] = json::fromDate(observedAt);
  return object;
}

DirectAvailability DirectAvailability::fromJSON(const Json& json) {
  json::requireObject(json, "direct availability");
  std::vector<std::string> hostnames;
  for (const Json& name : json::requireArray(json, "potentialHostnames")) {
    hostnames.push_back(json::asString(name, "potentialHostnames"));
  }
  return DirectAvailability(json::requireString(json, "coreDeviceIdentifier"), json::requireString(json, "deviceName"),
                            json::optionalString(json, "deviceUDID"), std::move(hostnames),
                            json::optionalString(json, "transportType"), json::optionalString(json, "pairingState"),
                            json::optionalString(json, "tunnelState"), json::requireBool(json, "ddiServicesAvailable"),
                            json::requireBool(json, "observedWhileBridgeRunning"),
                            json::requireDate(json, "observedAt"));
}

}  // namespace wayferry

size_t std::hash<wayferry::DirectAvailability>::operator()(const wayferry::DirectAvailability& a) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, a.coreDeviceIdentifier);
  hashCombineValue(seed, a.deviceName);
  hashCombineValue(seed, a.deviceUDID);
  hashCombineValue(seed, a.potentialHostnames.size());
  for (const std::string& name : a.potentialHostnames) hashCombineValue(seed, name);
  hashCombineValue(seed, a.transportType);
  hashCombineValue(seed, a.pairingState);
  hashCombineValue(seed, a.tunnelState);
  hashCombineValue(seed, a.ddiServicesAvailable);
  hashCombineValue(seed, a.observedWhileBridgeRunning);
  hashCombineValue(seed, a.observedAt);
  return seed;
}
