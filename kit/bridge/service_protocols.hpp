#pragma once
// The two interfaces through which the bridge controller drives its collaborators. The controller
// calls them from its own strand, one at a time, awaiting each before the next; an implementation
// must nevertheless be safe to call from any executor.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/bridge/proxy_plan.hpp"

namespace wayferry {

struct DeviceServiceRecord;

class ServiceAdvertising {
public:
  virtual ~ServiceAdvertising() = default;

  // Returns once the record's service is advertised on the local link with its host name pointing
  // at `localIP` (dotted-decimal IPv4). Advertising an ID that is already advertised replaces the
  // old advertisement. Any exception means the record is not advertised; its `what()` is shown to
  // the user unchanged.
  virtual asio::awaitable<void> advertise(DeviceServiceRecord record, std::string localIP) = 0;

  // Ends the advertisement of that record ID, if any. Never throws; returns once the ID is no
  // longer listed as active.
  virtual asio::awaitable<void> withdraw(std::string recordID) = 0;

  // Ends every advertisement. Never throws; returns once nothing is listed as active.
  virtual asio::awaitable<void> withdrawAll() = 0;

  // Exactly the record IDs whose advertisements are active now, in any order. Never throws.
  virtual asio::awaitable<std::vector<std::string>> activeAdvertisements() = 0;
};

class PortForwarding {
public:
  virtual ~PortForwarding() = default;

  // Makes the forwards match the plan: every binding's port forwarded from the plan's local
  // address to its remote host on each of the binding's transports, and nothing else forwarded.
  // Returns once every forward of the plan is active; an exception means the plan is not (fully)
  // in force.
  virtual asio::awaitable<void> apply(ProxyPlan plan) = 0;

  // Stops every forward; afterwards activePorts() is empty. Never throws.
  virtual asio::awaitable<void> stopAll() = 0;

  // Every port of the last plan that is forwarded on all of its transports now, in any order.
  // Never throws.
  virtual asio::awaitable<std::vector<std::int64_t>> activePorts() = 0;
};

}  // namespace wayferry
