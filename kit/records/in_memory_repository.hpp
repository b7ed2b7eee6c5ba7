#pragma once
// The store that keeps everything in memory, with no backing store: the app runs on it with canned
// fixture state. It applies the save rule at once and never fails.
//
// Change streams receive every change made after their `changes()` call; the store never ends a
// stream while it lives, forgets a stream as soon as its consumer drops or cancels it (the stream
// does not keep the store alive), and ends every stream when it is destroyed, so that no consumer
// waits forever on a store that is gone.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "kit/core/actor.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {

class InMemoryDeviceServiceRepository final : public DeviceServiceRepository,
                                              public Actor,
                                              public std::enable_shared_from_this<InMemoryDeviceServiceRepository> {
  struct Private {};

public:
  // Stores each record under its record ID in list order, the later one replacing an earlier one
  // of the same ID (no save rule here). Publishes nothing.
  static std::shared_ptr<InMemoryDeviceServiceRepository> create(asio::any_io_executor executor,
                                                                 std::vector<DeviceServiceRecord> records = {});
  InMemoryDeviceServiceRepository(Private, asio::any_io_executor executor, std::vector<DeviceServiceRecord> records);

  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord record) override;
  asio::awaitable<void> remove(std::string recordID) override;
  asio::awaitable<std::vector<DeviceServiceRecord>> records() override;
  // Nothing to refresh from.
  asio::awaitable<void> refresh() override;
  asio::awaitable<AsyncStream<RepositoryChange>> changes() override;
  asio::awaitable<HostStatusRecord> saveHostStatus(HostStatusRecord record) override;
  asio::awaitable<std::vector<HostStatusRecord>> hostStatuses() override;

private:
  using Self = std::shared_ptr<InMemoryDeviceServiceRepository>;
  static asio::awaitable<DeviceServiceRecord> saveBody(Self self, DeviceServiceRecord record);
  static asio::awaitable<void> removeBody(Self self, std::string recordID);
  static asio::awaitable<std::vector<DeviceServiceRecord>> recordsBody(Self self);
  static asio::awaitable<void> refreshBody(Self self);
  static asio::awaitable<AsyncStream<RepositoryChange>> changesBody(Self self);
  static asio::awaitable<HostStatusRecord> saveHostStatusBody(Self self, HostStatusRecord record);
  static asio::awaitable<std::vector<HostStatusRecord>> hostStatusesBody(Self self);

  // Confined to the strand.
  std::map<std::string, DeviceServiceRecord> records_;
  std::map<std::string, HostStatusRecord> hosts_;
  StreamPublisher<RepositoryChange> changes_;
};

}  // namespace wayferry
