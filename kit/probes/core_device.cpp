#include "kit/probes/core_device.hpp"

#include "kit/records/hashing.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {

CoreDeviceConnection CoreDeviceConnection::fromDeviceDetailsJSON(std::string_view deviceDetailsJSON,
                                                                 const std::string& deviceID) {
  // 1. Not JSON: the reader's own error.
  const Json document = parseJSON(deviceDetailsJSON);
  // 2. Every requirement, in order; the hardware properties are required even when the
  //    identifier matches.
  const Json* result = json::objectMember(document, "result");
  const auto identifier = result ? json::stringMember(*result, "identifier") : std::nullopt;
  const Json* hardware = identifier ? json::objectMember(*result, "hardwareProperties") : nullptr;
  const bool sameDevice = hardware && (*identifier == deviceID || json::stringMember(*hardware, "udid") == deviceID);
  const Json* connection = sameDevice ? json::objectMember(*result, "connectionProperties") : nullptr;
  auto tunnelState = connection ? json::stringMember(*connection, "tunnelState") : std::nullopt;
  if (!tunnelState) {
    throw RepositoryError::rejected("CoreDevice returned no connection details for the selected device.");
  }
  // 3. Developer services count only when reported as a Boolean.
  const Json* device = json::objectMember(*result, "deviceProperties");
  const bool ddi = device ? json::boolMember(*device, "ddiServicesAvailable").value_or(false) : false;
  // 4.
  return CoreDeviceConnection{deviceID, std::move(*tunnelState), ddi};
}

CoreDeviceInventory CoreDeviceInventory::fromDeviceListJSON(std::string_view deviceListJSON,
                                                            bool observedWhileBridgeRunning, Date observedAt) {
  CoreDeviceInventory inventory;
  inventory.paired = PairedDevice::list(deviceListJSON);
  inventory.direct = DirectAvailability::list(deviceListJSON, observedWhileBridgeRunning, observedAt);
  return inventory;
}

}  // namespace wayferry

size_t std::hash<wayferry::CoreDeviceConnection>::operator()(const wayferry::CoreDeviceConnection& c) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, c.deviceID);
  wayferry::hashCombineValue(seed, c.tunnelState);
  wayferry::hashCombineValue(seed, c.ddiServicesAvailable);
  return seed;
}

size_t std::hash<wayferry::CoreDeviceInventory>::operator()(const wayferry::CoreDeviceInventory& i) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, i.paired.size());
  for (const auto& device : i.paired) wayferry::hashCombineValue(seed, device);
  wayferry::hashCombineValue(seed, i.direct.size());
  for (const auto& observation : i.direct) wayferry::hashCombineValue(seed, observation);
  return seed;
}
