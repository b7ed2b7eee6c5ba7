#include "kit/probes/discovered_service_builder.hpp"

#include "kit/records/hashing.hpp"

namespace wayferry {

DiscoveredServiceBuilder::BuildError::BuildError(std::string serviceType)
    : Error("unsupportedServiceType(" + serviceType + ")"), serviceType_(std::move(serviceType)) {}

DiscoveredServiceBuilder::BuildError DiscoveredServiceBuilder::BuildError::unsupportedServiceType(
    std::string serviceType) {
  return BuildError(std::move(serviceType));
}

DeviceServiceRecord DiscoveredServiceBuilder::build(const std::string& instanceName, const std::string& serviceType,
                                                    const std::optional<std::vector<std::uint8_t>>& txtData,
                                                    const std::optional<std::string>& hostName,
                                                    std::optional<std::int64_t> port, const CapturingDevice& device,
                                                    Date capturedAt) {
  // 1. Only the two captured types.
  const auto type = CoreDeviceServiceType::fromServiceType(serviceType);
  if (!type) throw BuildError::unsupportedServiceType(serviceType);

  // 2. TXT; damaged bytes count as none.
  TXTRecord txt;
  if (txtData) {
    try {
      txt = TXTRecord::fromWireData(*txtData);
    } catch (const TXTRecord::ParseError&) {
      txt = TXTRecord();
    }
  }

  // 3. Every field; the host name and port go in unchecked.
  DeviceServiceRecord record(device.deviceID, device.deviceName, device.deviceUDID, *type, instanceName, std::move(txt),
                             hostName, port, {}, device.networkSession, capturedAt, 0);
  return record;
}

}  // namespace wayferry

std::size_t std::hash<wayferry::CapturingDevice>::operator()(const wayferry::CapturingDevice& device) const noexcept {
  std::size_t seed = 0;
  wayferry::hashCombineValue(seed, device.deviceID);
  wayferry::hashCombineValue(seed, device.deviceName);
  wayferry::hashCombineValue(seed, device.deviceUDID);
  wayferry::hashCombineValue(seed, device.networkSession);
  return seed;
}
