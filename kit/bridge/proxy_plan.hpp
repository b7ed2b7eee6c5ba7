#pragma once
// Which ports the Mac forwards, from which local address to which remote host. Every port is
// forwarded port for port (the same number on both sides).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wayferry {

struct DeviceServiceRecord;

struct ProxyPlan {
  enum class Transport { tcp, udp };
  static constexpr std::array<Transport, 2> allTransports{Transport::tcp, Transport::udp};

  // One forwarded port. Equality looks at both fields; ordering at the port alone, so two bindings
  // of one port with different transports are neither less nor greater, yet not equal.
  struct Binding {
    std::int64_t port = 0;
    std::set<Transport> transports;

    friend bool operator==(const Binding&, const Binding&) = default;
    friend std::weak_ordering operator<=>(const Binding& a, const Binding& b) noexcept {
      return a.port <=> b.port;
    }
  };

  std::string remoteHost;    // the device's tailnet address or name
  std::string localAddress;  // the Mac's LAN IPv4 address
  std::vector<Binding> bindings;

  // Every port above 0 of the records' ports and observed tunnel ports, once each, ascending, each
  // for tcp and udp. Ports are not limited above; the forwarder refuses what it cannot bind.
  ProxyPlan(const std::vector<DeviceServiceRecord>& records, std::string remoteHost, std::string localAddress);
  // Stores the values unchanged: no sorting, no merging.
  ProxyPlan(std::string remoteHost, std::vector<Binding> bindings, std::string localAddress);

  // The port of every binding, in binding order.
  std::vector<std::int64_t> ports() const;
  bool isEmpty() const noexcept { return bindings.empty(); }

  friend bool operator==(const ProxyPlan&, const ProxyPlan&) = default;
};

// "tcp" or "udp".
std::string_view rawValue(ProxyPlan::Transport transport) noexcept;
// Exactly "tcp" or "udp"; nullopt for any other text.
std::optional<ProxyPlan::Transport> transportFromRawValue(std::string_view raw) noexcept;

}  // namespace wayferry

template <>
struct std::hash<wayferry::ProxyPlan::Binding> {
  size_t operator()(const wayferry::ProxyPlan::Binding& binding) const noexcept;
};

template <>
struct std::hash<wayferry::ProxyPlan> {
  size_t operator()(const wayferry::ProxyPlan& plan) const noexcept;
};
