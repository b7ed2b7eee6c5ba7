#include "kit/bridge/proxy_plan.hpp"

#include <functional>

#include "kit/records/device_service_record.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

ProxyPlan::ProxyPlan(const std::vector<DeviceServiceRecord>& records, std::string remoteHost, std::string localAddress)
    : remoteHost(std::move(remoteHost)), localAddress(std::move(localAddress)) {
  // Each port once, ascending, whichever records or fields named it; 0 and below are dropped.
  std::set<std::int64_t> ports;
  for (const auto& record : records) {
    if (record.port && *record.port > 0) ports.insert(*record.port);
    for (auto port : record.observedTunnelPorts) {
      if (port > 0) ports.insert(port);
    }
  }
  bindings.reserve(ports.size());
  for (auto port : ports) bindings.push_back(Binding{port, {Transport::tcp, Transport::udp}});
}

ProxyPlan::ProxyPlan(std::string remoteHost, std::vector<Binding> bindings, std::string localAddress)
    : remoteHost(std::move(remoteHost)), localAddress(std::move(localAddress)), bindings(std::move(bindings)) {}

std::vector<std::int64_t> ProxyPlan::ports() const {
  std::vector<std::int64_t> result;
  result.reserve(bindings.size());
  for (const auto& binding : bindings) result.push_back(binding.port);
  return result;
}

std::string_view rawValue(ProxyPlan::Transport transport) noexcept {
  switch (transport) {
    case ProxyPlan::Transport::tcp:
      return "tcp";
    case ProxyPlan::Transport::udp:
      return "udp";
  }
  return {};
}

std::optional<ProxyPlan::Transport> transportFromRawValue(std::string_view raw) noexcept {
  if (raw == "tcp") return ProxyPlan::Transport::tcp;
  if (raw == "udp") return ProxyPlan::Transport::udp;
  return std::nullopt;
}

}  // namespace wayferry

size_t std::hash<wayferry::ProxyPlan::Binding>::operator()(const wayferry::ProxyPlan::Binding& binding) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, binding.port);
  for (auto transport : binding.transports) wayferry::hashCombineValue(seed, static_cast<int>(transport));
  return seed;
}

size_t std::hash<wayferry::ProxyPlan>::operator()(const wayferry::ProxyPlan& plan) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, plan.remoteHost);
  wayferry::hashCombineValue(seed, plan.localAddress);
  for (const auto& binding : plan.bindings) wayferry::hashCombineValue(seed, binding);
  return seed;
}
