#include "kit/bridge/local_network_info.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>

#include "kit/bridge/bridge_status.hpp"

namespace wayferry {
namespace {

constexpr std::size_t kHostBufferSize = 1025;
constexpr unsigned kRouteUp = 0x1;

struct FreeInterfaceList {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};

std::optional<std::uint64_t> parseHex(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<LocalNetworkInfo::InterfaceAddress> LocalNetworkInfo::ipv4Addresses() {
  // 1. Read the interface list; it is released on every path below.
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) throw BridgeError::unsupportedHost("getifaddrs failed");
  const std::unique_ptr<ifaddrs, FreeInterfaceList> list(raw);

  // 2. Every IPv4 entry that formats as numeric host text, in list order.
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char host[kHostBufferSize];
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    addresses.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", host});
  }
  return addresses;
}

std::string LocalNetworkInfo::chooseIPv4Address(const std::vector<InterfaceAddress>& addresses,
                                                std::string_view preferredInterface) {
  // 2.3 Loopback is excluded by its prefix alone.
  const InterfaceAddress* first = nullptr;
  for (const auto& candidate : addresses) {
    if (candidate.address.starts_with("127.")) continue;
    // 3. The preferred interface wins, by exact name.
    if (candidate.interfaceName == preferredInterface) return candidate.address;
    if (first == nullptr) first = &candidate;
  }
  // 4-5. Otherwise the first candidate of all, else nothing usable.
  if (first != nullptr) return first->address;
  throw BridgeError::unsupportedHost("no non-loopback IPv4 address found");
}

std::string LocalNetworkInfo::primaryIPv4Address(std::string_view preferredInterface) {
  return chooseIPv4Address(ipv4Addresses(), preferredInterface);
}

std::optional<std::string> LocalNetworkInfo::defaultRouteInterface(std::string_view routeTable) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line is a header.
  std::optional<std::string> best;
  std::uint64_t bestMetric = 0;
  std::istringstream lines{std::string(routeTable)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    const auto destinationValue = parseHex(destination);
    const auto maskValue = parseHex(mask);
    const auto flagsValue = parseHex(flags);
    const auto metricValue = parseDecimal(metric);
    if (!destinationValue || !maskValue || !flagsValue || !metricValue) continue;
    if (*destinationValue != 0 || *maskValue != 0 || (*flagsValue & kRouteUp) == 0) continue;
    if (!best || *metricValue < bestMetric) {
      best = name;
      bestMetric = *metricValue;
    }
  }
  return best;
}

std::optional<std::string> LocalNetworkInfo::defaultRouteInterface() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  return defaultRouteInterface(contents.str());
}

}  // namespace wayferry
