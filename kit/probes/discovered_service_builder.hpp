#pragma once
// Turns one captured advertisement of the device's own (instance and type from browsing, TXT bytes,
// host name and port from SRV resolution) into a device service record, and keeps the app's running
// verdict on whether the system denies it the local network.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/core/error.hpp"
#include "kit/probes/bonjour_discovery.hpp"
#include "kit/records/device_service_record.hpp"

namespace wayferry {

// Who captured: copied into the record fields of the same names.
struct CapturingDevice {
  std::string deviceID;
  std::string deviceName;
  std::optional<std::string> deviceUDID;
  std::optional<std::string> networkSession;

  friend bool operator==(const CapturingDevice&, const CapturingDevice&) = default;
};

class DiscoveredServiceBuilder {
public:
  // The service type names neither captured type. `serviceType()` is the text exactly as passed;
  // `what()` is the plain form "unsupportedServiceType(<text>)".
  class BuildError : public Error {
  public:
    enum class Case { unsupportedServiceType };
    static BuildError unsupportedServiceType(std::string serviceType);
    Case errorCase() const noexcept { return Case::unsupportedServiceType; }
    const std::string& serviceType() const noexcept { return serviceType_; }
    friend bool operator==(const BuildError& a, const BuildError& b) noexcept {
      return a.serviceType_ == b.serviceType_;
    }

  private:
    explicit BuildError(std::string serviceType);
    std::string serviceType_;
  };

  // A fresh record (revision 0, no tunnel ports, no protocol version, build identity or session id).
  // Damaged TXT bytes give an empty TXT record. Throws BuildError for an unsupported type.
  static DeviceServiceRecord build(const std::string& instanceName, const std::string& serviceType,
                                   const std::optional<std::vector<std::uint8_t>>& txtData,
                                   const std::optional<std::string>& hostName, std::optional<std::int64_t> port,
                                   const CapturingDevice& device, Date capturedAt);
};

// Whether the system is known to deny the app the local network: set by a browser waiting for
// that reason, cleared by results or an explicit allowance.
struct LocalNetworkPermission {
  bool isDenied = false;

  void update(const BrowserWaitReason& waitReason) {
    if (waitReason.isLocalNetworkDenied()) isDenied = true;
  }
  void update(std::int64_t resultCount) {
    if (resultCount > 0) isDenied = false;
  }
  void markAllowed() { isDenied = false; }

  friend bool operator==(const LocalNetworkPermission&, const LocalNetworkPermission&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::CapturingDevice> {
  std::size_t operator()(const wayferry::CapturingDevice& device) const noexcept;
};
