#pragma once
// The Mac's own IPv4 address on the local network, read afresh on every call (no caching).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wayferry {

struct LocalNetworkInfo {
  // One IPv4 address of one interface, formatted as numeric host text.
  struct InterfaceAddress {
    std::string interfaceName;
    std::string address;

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
  };

  // The first IPv4 address outside 127.0.0.0/8 of the interface named exactly `preferredInterface`,
  // else the first such address of any interface. Interface flags are not consulted. Throws
  // BridgeError::unsupportedHost ("getifaddrs failed", "no non-loopback IPv4 address found").
  static std::string primaryIPv4Address(std::string_view preferredInterface);

  // The choice itself, over the IPv4 addresses in the system's list order.
  static std::string chooseIPv4Address(const std::vector<InterfaceAddress>& addresses,
                                       std::string_view preferredInterface);

  // Every AF_INET entry of getifaddrs that getnameinfo can format, in list order (loopback
  // included). Throws BridgeError::unsupportedHost("getifaddrs failed").
  static std::vector<InterfaceAddress> ipv4Addresses();

  // The interface of the default route in /proc/net/route: the lowest-metric route that is up
  // with destination and mask 0.0.0.0; nullopt when there is none or the table cannot be read.
  // On this platform there is no "en0", so this is the name to prefer.
  static std::optional<std::string> defaultRouteInterface();
  static std::optional<std::string> defaultRouteInterface(std::string_view routeTable);
};

}  // namespace wayferry
