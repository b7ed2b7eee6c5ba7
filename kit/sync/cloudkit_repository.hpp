#pragma once
// The production store: device service records and host status records in one record zone of the
// user's private cloud database, behind the repository contract.
//
// - Every locked operation (save, remove, records, refresh, saveHostStatus, hostStatuses) runs one
//   frame: take the first-come-first-served operation lock, end with CancellationError when its
//   stop token was stopped meanwhile, check the account (ensureReady), do the work, release. The
//   lock is held across every wait on the cloud, so locked operations run one at a time in the
//   order they asked. accountAvailability, hasUnreadableHostStatus and changes take no lock.
// - ensureReady asks for the account status and the user record ID every time; an account that
//   is not available or that changed resets the caches; the zone is saved once after each reset.
// - Reads come from in-memory caches filled by the zone sync (refresh always syncs; records and
//   hostStatuses sync only until a sync has completed). The change token lives in memory only.
// - Saves fetch the server copy, settle by the newer rule, write, save, read back, and retry a
//   conflict (14) up to the attempts given (3 from save and saveHostStatus).
// - The store's own errors are RepositoryError::unavailable; cloud errors and coding errors pass
//   through unchanged.
// - Change streams do not keep the store alive; the store ends them when it is destroyed.
// - `invalidated` is published when a reset drops something or the account changed, so a store
//   whose account stays unavailable does not publish on every call.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "kit/core/actor.hpp"
#include "kit/core/async_lock.hpp"
#include "kit/records/repository.hpp"
#include "kit/sync/record_coders.hpp"
#include "platform/cloud/cloud.hpp"

namespace wayferry {

class CloudKitDeviceServiceRepository final : public DeviceServiceRepository,
                                              public Actor,
                                              public std::enable_shared_from_this<CloudKitDeviceServiceRepository> {
  struct Private {};

public:
  static constexpr std::string_view defaultZoneName = "Wayferry";
  // Shared with the device app.
  static constexpr std::string_view defaultContainerIdentifier = "iCloud.app.wayferry.records";
  // Saves try this many times when the server copy changes under them.
  static constexpr int saveAttempts = 3;

  // Makes no cloud call.
  static std::shared_ptr<CloudKitDeviceServiceRepository> create(asio::any_io_executor executor,
                                                                 std::shared_ptr<cloud::Container> container,
                                                                 std::string zoneName = std::string(defaultZoneName));
  CloudKitDeviceServiceRepository(Private, asio::any_io_executor executor, std::shared_ptr<cloud::Container> container,
                                  std::string zoneName);

  // The contract. The locked operations also come with a stop token, checked when the lock is
  // taken and before each page of a zone sync.
  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord record) override;
  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord record, std::stop_token token);
  asio::awaitable<void> remove(std::string recordID) override;
  asio::awaitable<void> remove(std::string recordID, std::stop_token token);
  asio::awaitable<std::vector<DeviceServiceRecord>> records() override;
  asio::awaitable<std::vector<DeviceServiceRecord>> records(std::stop_token token);
  asio::awaitable<void> refresh() override;
  asio::awaitable<void> refresh(std::stop_token token);
  asio::awaitable<AsyncStream<RepositoryChange>> changes() override;
  asio::awaitable<AccountAvailability> accountAvailability() override;
  asio::awaitable<HostStatusRecord> saveHostStatus(HostStatusRecord record) override;
  asio::awaitable<HostStatusRecord> saveHostStatus(HostStatusRecord record, std::stop_token token);
  asio::awaitable<std::vector<HostStatusRecord>> hostStatuses() override;
  asio::awaitable<std::vector<HostStatusRecord>> hostStatuses(std::stop_token token);
  asio::awaitable<bool> hasUnreadableHostStatus() override;

  // Moving fields in and out of a cloud record.
  // The schema's keys for the record's type ("HostStatus": the host keys; any other type: the
  // device keys), each converted by the reading rules; a value that does not convert is left out.
  static EncodedRecordFields readFields(const cloud::Record& record);
  // Writes a device record's fields into `target`, removing optional fields the record lacks and
  // leaving keys outside the schema alone. Throws TXTRecord::EncodeError before touching `target`.
  static void write(const DeviceServiceRecord& record, cloud::Record& target);
  // One cloud value by the reading rules: nullopt for kinds the schema never holds.
  static std::optional<RecordFieldValue> readValue(const cloud::Value& value);

private:
  using Self = std::shared_ptr<CloudKitDeviceServiceRepository>;

  static asio::awaitable<DeviceServiceRecord> saveBody(Self self, DeviceServiceRecord record, std::stop_token token);
  static asio::awaitable<void> removeBody(Self self, std::string recordID, std::stop_token token);
  static asio::awaitable<std::vector<DeviceServiceRecord>> recordsBody(Self self, std::stop_token token);
  static asio::awaitable<void> refreshBody(Self self, std::stop_token token);
  static asio::awaitable<HostStatusRecord> saveHostStatusBody(Self self, HostStatusRecord record, std::stop_token token);
  static asio::awaitable<std::vector<HostStatusRecord>> hostStatusesBody(Self self, std::stop_token token);
  static asio::awaitable<AsyncStream<RepositoryChange>> changesBody(Self self);
  static asio::awaitable<AccountAvailability> accountAvailabilityBody(Self self);
  static asio::awaitable<bool> hasUnreadableHostStatusBody(Self self);

  // The frame's entry: the lock, the cancellation check and ensureReady. The guard releases the
  // lock; on a failure the lock is released before the error leaves.
  asio::awaitable<AsyncLock::Guard> enter(std::stop_token token);
  asio::awaitable<void> ensureReady();
  // Drops the caches, the token and the zone and sync flags; publishes `invalidated` when that
  // dropped anything or `accountChanged`.
  void reset(bool accountChanged);
  void publish(const RepositoryChange& change) { changes_.publish(change); }

  asio::awaitable<void> synchronize(bool allowReset, std::stop_token token);
  asio::awaitable<DeviceServiceRecord> upsert(DeviceServiceRecord local, int attempts);
  asio::awaitable<HostStatusRecord> upsertHostStatus(HostStatusRecord local, int attempts);

  cloud::RecordID recordID(std::string recordName) const { return cloud::RecordID{std::move(recordName), zoneID_}; }

  // Fixed.
  const std::shared_ptr<cloud::Container> container_;
  const std::shared_ptr<cloud::Database> database_;
  const cloud::ZoneID zoneID_;

  // Confined to the strand.
  std::optional<cloud::RecordID> currentAccount_;
  std::optional<cloud::ChangeToken> changeToken_;
  AsyncLock operationLock_;
  std::map<std::string, DeviceServiceRecord> cache_;
  std::map<std::string, HostStatusRecord> hostCache_;
  std::set<std::string> unreadableHostIDs_;
  bool zoneEnsured_ = false;
  bool hasSynchronized_ = false;
  StreamPublisher<RepositoryChange> changes_;
};

}  // namespace wayferry
