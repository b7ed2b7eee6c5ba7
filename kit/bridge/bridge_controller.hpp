#pragma once
// The bridge engine: turns the selected device's live records into DNS-SD proxy advertisements and
// port forwards to the device's tailnet address, checks that both are really active, and publishes
// a BridgeStatus at the end of every pass and when it stops.
//
// An actor: every operation runs on the controller's strand. start(), stop() and refresh() take a
// first-come-first-served operation lock held across their waits; start() and stop() bump a
// generation that every pass re-checks after each wait, so a pass overtaken by a stop ends at its
// next check. None of them throws: a failed pass tears everything down, keeps the bridge running
// and reports the failure's description in `lastError`; the next pass starts from nothing.
//
// While running, every element of the repository's change stream triggers one refresh, one after
// the other. Status streams keep only the newest unread status and begin with the current one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/service_protocols.hpp"
#include "kit/core/actor.hpp"
#include "kit/core/async_lock.hpp"
#include "kit/core/async_stream.hpp"
#include "kit/core/date.hpp"
#include "kit/records/device_service_record.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {

class BridgeController final : public Actor, public std::enable_shared_from_this<BridgeController> {
public:
  // Providers are called on the controller's strand, afresh on every pass, and must be safe to
  // call from any thread.
  using LocalIPProvider = std::function<std::string()>;                       // may throw
  using RemoteHostProvider = std::function<std::optional<std::string>()>;     // nullopt: none configured
  using SelectedDeviceProvider = std::function<std::optional<std::string>()>;  // nullopt: no selection

  static std::shared_ptr<BridgeController> create(asio::any_io_executor executor,
                                                   std::shared_ptr<DeviceServiceRepository> repository,
                                                   std::shared_ptr<ServiceAdvertising> advertiser,
                                                   std::shared_ptr<PortForwarding> forwarder,
                                                   LocalIPProvider localIPProvider,
                                                   RemoteHostProvider remoteHostProvider,
                                                   SelectedDeviceProvider selectedDeviceProvider,
                                                   RecordLifetimePolicy policy, Clock now);

  // The current status.
  asio::awaitable<BridgeStatus> status();

  // Switches the bridge on: subscribes to the repository's changes and runs a first pass. Does
  // nothing when it is already running.
  asio::awaitable<void> start();

  // Switches the bridge off at once (published), ends the change subscription, then withdraws every
  // advertisement and stops every forward and publishes again. Also does all of this when stopped.
  asio::awaitable<void> stop();

  // One pass; returns at once while stopped. A stop request on `token` ends the pass at its next
  // check, like a stop() does.
  asio::awaitable<void> refresh(std::stop_token token = {});

  // A new stream that yields the current status, then every published status, keeping only the
  // newest one not yet read. It is forgotten when its consumer drops or cancels it.
  asio::awaitable<AsyncStream<BridgeStatus>> statusUpdates();

  struct Private;
  BridgeController(Private, asio::any_io_executor executor, std::shared_ptr<DeviceServiceRepository> repository,
                   std::shared_ptr<ServiceAdvertising> advertiser, std::shared_ptr<PortForwarding> forwarder,
                   LocalIPProvider localIPProvider, RemoteHostProvider remoteHostProvider,
                   SelectedDeviceProvider selectedDeviceProvider, RecordLifetimePolicy policy, Clock now);
  ~BridgeController();

private:
  asio::awaitable<void> startBody(std::shared_ptr<BridgeController> self);
  asio::awaitable<void> stopBody(std::shared_ptr<BridgeController> self);
  asio::awaitable<void> refreshBody(std::shared_ptr<BridgeController> self, std::stop_token token);
  asio::awaitable<void> runPass(std::int64_t generation, Date now, std::stop_token token);
  asio::awaitable<void> teardown();
  asio::awaitable<BridgeStatus> statusBody(std::shared_ptr<BridgeController> self);
  asio::awaitable<AsyncStream<BridgeStatus>> statusUpdatesBody(std::shared_ptr<BridgeController> self);
  static asio::awaitable<void> observe(std::weak_ptr<BridgeController> controller,
                                       AsyncStream<RepositoryChange> changes, std::stop_token token);

  // Throws CancellationError when the pass's caller asked to stop, or the pass has been overtaken by
  // a stop() or a new start().
  void check(std::int64_t passGeneration, const std::stop_token& token) const;
  void publish();

  const std::shared_ptr<DeviceServiceRepository> repository_;
  const std::shared_ptr<ServiceAdvertising> advertiser_;
  const std::shared_ptr<PortForwarding> forwarder_;
  const LocalIPProvider localIPProvider_;
  const RemoteHostProvider remoteHostProvider_;
  const SelectedDeviceProvider selectedDeviceProvider_;
  const RecordLifetimePolicy policy_;
  const Clock now_;

  std::map<std::string, DeviceServiceRecord> applied_;
  std::optional<std::string> appliedLocalIP_;
  std::optional<std::string> appliedRemoteHost_;
  std::optional<std::stop_source> observation_;
  AsyncLock operationLock_;
  std::int64_t generation_ = 0;
  BridgeStatus status_;
  StreamPublisher<BridgeStatus> statusPublisher_{StreamBuffering::newest};
};

}  // namespace wayferry
