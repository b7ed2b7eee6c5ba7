#include "kit/records/repository.hpp"

#include "kit/records/hashing.hpp"

namespace wayferry {

asio::awaitable<AccountAvailability> DeviceServiceRepository::accountAvailability() {
  co_return AccountAvailability::available();
}

asio::awaitable<HostStatusRecord> DeviceServiceRepository::saveHostStatus(HostStatusRecord) {
  throw RepositoryError::unavailable("This repository cannot exchange Mac status.");
  co_return HostStatusRecord();
}

asio::awaitable<std::vector<HostStatusRecord>> DeviceServiceRepository::hostStatuses() {
  co_return std::vector<HostStatusRecord>();
}

asio::awaitable<bool> DeviceServiceRepository::hasUnreadableHostStatus() { co_return false; }

}  // namespace wayferry

size_t std::hash<wayferry::RepositoryChange>::operator()(const wayferry::RepositoryChange& change) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, change.payload_.index());
  std::visit([&seed](const auto& payload) { wayferry::hashCombineValue(seed, payload); }, change.payload_);
  return seed;
}

size_t std::hash<wayferry::AccountAvailability>::operator()(
    const wayferry::AccountAvailability& availability) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, static_cast<size_t>(availability.kind()));
  if (availability.kind() == wayferry::AccountAvailability::Kind::unavailable)
    wayferry::hashCombineValue(seed, availability.reason());
  return seed;
}
