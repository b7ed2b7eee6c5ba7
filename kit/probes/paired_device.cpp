#include "kit/probes/paired_device.hpp"

#include <algorithm>

#include "kit/core/unicode.hpp"
#include "kit/probes/device_list.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

std::optional<PairedDevice> PairedDevice::fromDeviceListEntry(const Json& entry) {
  const Json* connection = json::objectMember(entry, "connectionProperties");
  if (!connection || json::stringMember(*connection, "pairingState") != "paired") return std::nullopt;
  auto identifier = json::stringMember(entry, "identifier");
  const Json* properties = json::objectMember(entry, "deviceProperties");
  auto name = properties ? json::stringMember(*properties, "name") : std::nullopt;
  if (!identifier || !name) return std::nullopt;
  const Json* hardware = json::objectMember(entry, "hardwareProperties");
  return PairedDevice{std::move(*identifier), std::move(*name),
                      hardware ? json::stringMember(*hardware, "udid") : std::nullopt};
}

std::vector<PairedDevice> PairedDevice::list(std::string_view deviceListJSON) {
  std::vector<PairedDevice> devices;
  for (const Json& entry : device_list::entries(deviceListJSON)) {
    if (auto device = fromDeviceListEntry(entry)) devices.push_back(std::move(*device));
  }
  std::stable_sort(devices.begin(), devices.end(), [](const PairedDevice& a, const PairedDevice& b) {
    return unicode::localizedStandardCompare(a.name, b.name) < 0;
  });
  return devices;
}

}  // namespace wayferry

size_t std::hash<wayferry::PairedDevice>::operator()(const wayferry::PairedDevice& device) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, device.id);
  wayferry::hashCombineValue(seed, device.name);
  wayferry::hashCombineValue(seed, device.udid);
  return seed;
}
