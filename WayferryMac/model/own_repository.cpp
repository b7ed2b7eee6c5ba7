#include "WayferryMac/model/own_repository.hpp"

#include <string>
#include <utility>

#include "kit/sync/cloudkit_repository.hpp"
#include "platform/cloud/open.hpp"

namespace wayferry {
namespace {

// Stands in for the cloud repository when its container could not be opened.
class UnopenedRepository final : public DeviceServiceRepository {
public:
  explicit UnopenedRepository(std::string reason) : reason_(std::move(reason)) {}

  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord) override {
    fail();
    co_return DeviceServiceRecord{};
  }
  asio::awaitable<void> remove(std::string) override {
    fail();
    co_return;
  }
  asio::awaitable<std::vector<DeviceServiceRecord>> records() override {
    fail();
    co_return std::vector<DeviceServiceRecord>{};
  }
  asio::awaitable<void> refresh() override {
    fail();
    co_return;
  }
  asio::awaitable<AsyncStream<RepositoryChange>> changes() override {
    // No change will ever come: a stream whose producer is already gone.
    auto [stream, producer] = AsyncStream<RepositoryChange>::make();
    producer.finish();
    co_return std::move(stream);
  }
  asio::awaitable<AccountAvailability> accountAvailability() override { co_return AccountAvailability::unknown(); }

private:
  void fail() const { throw RepositoryError::unavailable(reason_); }

  const std::string reason_;
};

}  // namespace

std::shared_ptr<DeviceServiceRepository> makeOwnRepository(asio::any_io_executor executor) {
  std::shared_ptr<cloud::Container> container;
  try {
    container = cloud::openContainer(std::string(CloudKitDeviceServiceRepository::defaultContainerIdentifier));
  } catch (const cloud::CloudError& error) {
    return std::make_shared<UnopenedRepository>(error.what());
  }
  return CloudKitDeviceServiceRepository::create(std::move(executor), std::move(container));
}

}  // namespace wayferry
