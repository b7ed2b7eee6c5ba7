#include "kit/records/in_memory_repository.hpp"

namespace wayferry {

std::shared_ptr<InMemoryDeviceServiceRepository> InMemoryDeviceServiceRepository::create(
    asio::any_io_executor executor, std::vector<DeviceServiceRecord> records) {
  return std::make_shared<InMemoryDeviceServiceRepository>(Private{}, std::move(executor), std::move(records));
}

InMemoryDeviceServiceRepository::InMemoryDeviceServiceRepository(Private, asio::any_io_executor executor,
                                                                 std::vector<DeviceServiceRecord> records)
    : Actor(executor) {
  for (auto& record : records) {
    auto key = record.id();
    records_.insert_or_assign(std::move(key), std::move(record));
  }
}

asio::awaitable<DeviceServiceRecord> InMemoryDeviceServiceRepository::save(DeviceServiceRecord record) {
  return onStrand(saveBody(shared_from_this(), std::move(record)));
}

asio::awaitable<void> InMemoryDeviceServiceRepository::remove(std::string recordID) {
  return onStrand(removeBody(shared_from_this(), std::move(recordID)));
}

asio::awaitable<std::vector<DeviceServiceRecord>> InMemoryDeviceServiceRepository::records() {
  return onStrand(recordsBody(shared_from_this()));
}

asio::awaitable<void> InMemoryDeviceServiceRepository::refresh() { return onStrand(refreshBody(shared_from_this())); }

asio::awaitable<AsyncStream<RepositoryChange>> InMemoryDeviceServiceRepository::changes() {
  return onStrand(changesBody(shared_from_this()));
}

asio::awaitable<HostStatusRecord> InMemoryDeviceServiceRepository::saveHostStatus(HostStatusRecord record) {
  return onStrand(saveHostStatusBody(shared_from_this(), std::move(record)));
}

asio::awaitable<std::vector<HostStatusRecord>> InMemoryDeviceServiceRepository::hostStatuses() {
  return onStrand(hostStatusesBody(shared_from_this()));
}

// Every body runs on the strand from start to end without waiting, so operations never interleave
// and each publishes before the next one starts.

asio::awaitable<DeviceServiceRecord> InMemoryDeviceServiceRepository::saveBody(Self self, DeviceServiceRecord record) {
  // 1. Key by record ID. 2-5. Settle against the stored copy.
  auto key = record.id();
  auto it = self->records_.find(key);
  auto toStore = settleSave(it == self->records_.end() ? nullptr : &it->second, record);
  if (!toStore) co_return it->second;
  // 6. Store, publish, return.
  self->records_.insert_or_assign(std::move(key), *toStore);
  self->changes_.publish(RepositoryChange::saved(*toStore));
  co_return std::move(*toStore);
}

asio::awaitable<void> InMemoryDeviceServiceRepository::removeBody(Self self, std::string recordID) {
  if (self->records_.erase(recordID) > 0) self->changes_.publish(RepositoryChange::deleted(std::move(recordID)));
  co_return;
}

asio::awaitable<std::vector<DeviceServiceRecord>> InMemoryDeviceServiceRepository::recordsBody(Self self) {
  std::vector<DeviceServiceRecord> result;
  result.reserve(self->records_.size());
  for (const auto& [key, record] : self->records_) result.push_back(record);  // map order: ascending by ID
  co_return result;
}

asio::awaitable<void> InMemoryDeviceServiceRepository::refreshBody(Self) { co_return; }

asio::awaitable<AsyncStream<RepositoryChange>> InMemoryDeviceServiceRepository::changesBody(Self self) {
  co_return self->changes_.subscribe();
}

asio::awaitable<HostStatusRecord> InMemoryDeviceServiceRepository::saveHostStatusBody(Self self, HostStatusRecord record) {
  auto key = record.id();
  auto it = self->hosts_.find(key);
  auto toStore = settleSave(it == self->hosts_.end() ? nullptr : &it->second, record);
  if (!toStore) co_return it->second;
  self->hosts_.insert_or_assign(std::move(key), *toStore);
  self->changes_.publish(RepositoryChange::hostSaved(*toStore));
  co_return std::move(*toStore);
}

asio::awaitable<std::vector<HostStatusRecord>> InMemoryDeviceServiceRepository::hostStatusesBody(Self self) {
  std::vector<HostStatusRecord> result;
  result.reserve(self->hosts_.size());
  for (const auto& [key, record] : self->hosts_) result.push_back(record);
  co_return result;
}

}  // namespace wayferry
