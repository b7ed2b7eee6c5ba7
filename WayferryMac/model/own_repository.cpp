#include "WayferryMac/model/own_repository.hpp"

namespace wayferry {
namespace {

constexpr const char* kUnavailable = "iCloud sync is not available in this build.";

template <typename T>
asio::awaitable<T> unavailable() {
  throw RepositoryError::unavailable(kUnavailable);
  co_return T{};
}

asio::awaitable<void> unavailableVoid() {
  throw RepositoryError::unavailable(kUnavailable);
  co_return;
}

class UnavailableRepository final : public DeviceServiceRepository {
public:
  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord) override { return unavailable<DeviceServiceRecord>(); }
  asio::awaitable<void> remove(std::string) override { return unavailableVoid(); }
  asio::awaitable<std::vector<DeviceServiceRecord>> records() override {
    return unavailable<std::vector<DeviceServiceRecord>>();
  }
  asio::awaitable<void> refresh() override { return unavailableVoid(); }
  asio::awaitable<AsyncStream<RepositoryChange>> changes() override {
    // No change will ever come: a stream whose producer is already gone.
    auto [stream, producer] = AsyncStream<RepositoryChange>::make();
    producer.finish();
    co_return std::move(stream);
  }
  asio::awaitable<AccountAvailability> accountAvailability() override { co_return AccountAvailability::unknown(); }
};

}  // namespace

std::shared_ptr<DeviceServiceRepository> makeOwnRepository(asio::any_io_executor) {
  return std::make_shared<UnavailableRepository>();
}

}  // namespace wayferry
