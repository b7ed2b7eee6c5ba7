#include "kit/sync/cloudkit_repository.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "kit/core/cancellation.hpp"

namespace wayferry {

namespace {

using cloud::ErrorCode;

// The sentence of an account status that is not `available`.
std::optional<std::string> unavailableSentence(cloud::AccountStatus status) {
  switch (status) {
    case cloud::AccountStatus::restricted:
      return "iCloud is restricted on this device by Screen Time or a configuration profile.";
    case cloud::AccountStatus::noAccount:
      return "No iCloud account is signed in. Sign in to iCloud to sync this device.";
    case cloud::AccountStatus::temporarilyUnavailable:
      return "iCloud is temporarily unavailable. It usually recovers on its own.";
    default:
      return std::nullopt;
  }
}

bool isCloudError(const std::exception& error, ErrorCode code) {
  const auto* cloudError = dynamic_cast<const cloud::CloudError*>(&error);
  return cloudError && cloudError->code() == code;
}

// A real number as an integer, the fraction dropped; out-of-range values clamp, NaN refuses.
std::optional<std::int64_t> integerValue(double value) {
  if (std::isnan(value)) return std::nullopt;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

// A list of reals that all hold whole values in the 64-bit range.
std::optional<std::vector<std::int64_t>> wholeValues(const std::vector<double>& values) {
  constexpr double limit = 9223372036854775808.0;
  std::vector<std::int64_t> result;
  result.reserve(values.size());
  for (double value : values) {
    if (!std::isfinite(value) || std::trunc(value) != value || value >= limit || value < -limit) return std::nullopt;
    result.push_back(static_cast<std::int64_t>(value));
  }
  return result;
}

cloud::Value written(const RecordFieldValue& value) {
  switch (value.kind()) {
    case RecordFieldValue::Kind::string:
      return cloud::Value::string(*value.asString());
    case RecordFieldValue::Kind::integer:
      return cloud::Value::integer(*value.asInteger());
    case RecordFieldValue::Kind::date:
      return cloud::Value::date(*value.asDate());
    case RecordFieldValue::Kind::data:
      return cloud::Value::bytes(*value.asData());
    case RecordFieldValue::Kind::intList:
      break;
  }
  return cloud::Value::integerList(*value.asIntList());
}

// A device record's fields decoded in their slot; an encrypted field of the schema whose value
// does not open (damaged, or sealed under another key) makes the record undecodable.
DeviceServiceRecord decodeDevice(const cloud::Record& record) {
  for (std::string_view key : RecordField::deviceEncryptedKeys) {
    if (record.unopenedValues().contains(key))
      throw RecordCodingError::invalidField(std::string(key),
                                            "its encrypted value does not open (damaged, or sealed with another key)");
  }
  return DeviceServiceRecordCoder::decodeInSlot(CloudKitDeviceServiceRepository::readFields(record));
}

template <typename Keys, typename Read>
void readInto(RecordFieldMap& map, const Keys& keys, Read read) {
  for (std::string_view key : keys) {
    const cloud::Value* value = read(key);
    if (!value) continue;
    if (auto converted = CloudKitDeviceServiceRepository::readValue(*value))
      map.insert_or_assign(std::string(key), std::move(*converted));
  }
}

}  // namespace

// MARK: Creation

std::shared_ptr<CloudKitDeviceServiceRepository> CloudKitDeviceServiceRepository::create(
    asio::any_io_executor executor, std::shared_ptr<cloud::Container> container, std::string zoneName) {
  return std::make_shared<CloudKitDeviceServiceRepository>(Private{}, std::move(executor), std::move(container),
                                                           std::move(zoneName));
}

CloudKitDeviceServiceRepository::CloudKitDeviceServiceRepository(Private, asio::any_io_executor executor,
                                                                 std::shared_ptr<cloud::Container> container,
                                                                 std::string zoneName)
    : Actor(executor),
      container_(std::move(container)),
      database_(container_->privateCloudDatabase()),
      zoneID_{std::move(zoneName), cloud::kCurrentUserDefaultName} {}

// MARK: Fields of cloud records

std::optional<RecordFieldValue> CloudKitDeviceServiceRepository::readValue(const cloud::Value& value) {
  using K = cloud::Value::Kind;
  switch (value.kind()) {
    case K::string:
      return RecordFieldValue::string(*value.asString());
    case K::date:
      return RecordFieldValue::date(*value.asDate());
    case K::bytes:
      return RecordFieldValue::data(*value.asBytes());
    case K::integerList:
      return RecordFieldValue::intList(*value.asIntegerList());
    case K::realList:
      if (auto whole = wholeValues(*value.asRealList())) return RecordFieldValue::intList(std::move(*whole));
      return std::nullopt;
    case K::integer:
      return RecordFieldValue::integer(*value.asInteger());
    case K::real:
      if (auto integer = integerValue(*value.asReal())) return RecordFieldValue::integer(*integer);
      return std::nullopt;
    case K::boolean:
      return RecordFieldValue::integer(*value.asBoolean() ? 1 : 0);
    case K::stringList:
    case K::reference:
      return std::nullopt;
  }
  return std::nullopt;
}

EncodedRecordFields CloudKitDeviceServiceRepository::readFields(const cloud::Record& record) {
  EncodedRecordFields fields;
  const auto plain = [&record](std::string_view key) { return record.value(key); };
  const auto encrypted = [&record](std::string_view key) { return record.encryptedValue(key); };
  // 1. The key lists by record type.
  if (record.recordType() == HostStatusRecordCoder::recordType) {
    readInto(fields.plain, HostStatusRecordCoder::plainKeys, plain);
    readInto(fields.encrypted, HostStatusRecordCoder::encryptedKeys, encrypted);
  } else {
    // 2-3. Every value that converts.
    readInto(fields.plain, RecordField::devicePlainKeys, plain);
    readInto(fields.encrypted, RecordField::deviceEncryptedKeys, encrypted);
  }
  // 4. The record's own name.
  fields.recordName = record.recordID().recordName;
  return fields;
}

void CloudKitDeviceServiceRepository::write(const DeviceServiceRecord& record, cloud::Record& target) {
  // 1. Encode first, so that a TXT failure leaves the target as it was.
  const auto fields = DeviceServiceRecordCoder::encode(record);
  // 2. Plain values (all five, always).
  for (const auto& [key, value] : fields.plain) target.setValue(key, written(value));
  // 3. Optional encrypted fields this record lacks are removed.
  for (std::string_view key : RecordField::deviceOptionalKeys) {
    if (!fields.encrypted.contains(std::string(key))) target.setEncryptedValue(std::string(key), std::nullopt);
  }
  // 4. Encrypted values.
  for (const auto& [key, value] : fields.encrypted) target.setEncryptedValue(key, written(value));
}

// MARK: Public operations

asio::awaitable<DeviceServiceRecord> CloudKitDeviceServiceRepository::save(DeviceServiceRecord record) {
  return save(std::move(record), std::stop_token());
}
asio::awaitable<DeviceServiceRecord> CloudKitDeviceServiceRepository::save(DeviceServiceRecord record,
                                                                           std::stop_token token) {
  return onStrand(saveBody(shared_from_this(), std::move(record), std::move(token)));
}
asio::awaitable<void> CloudKitDeviceServiceRepository::remove(std::string recordID) {
  return remove(std::move(recordID), std::stop_token());
}
asio::awaitable<void> CloudKitDeviceServiceRepository::remove(std::string recordID, std::stop_token token) {
  return onStrand(removeBody(shared_from_this(), std::move(recordID), std::move(token)));
}
asio::awaitable<std::vector<DeviceServiceRecord>> CloudKitDeviceServiceRepository::records() {
  return records(std::stop_token());
}
asio::awaitable<std::vector<DeviceServiceRecord>> CloudKitDeviceServiceRepository::records(std::stop_token token) {
  return onStrand(recordsBody(shared_from_this(), std::move(token)));
}
asio::awaitable<void> CloudKitDeviceServiceRepository::refresh() { return refresh(std::stop_token()); }
asio::awaitable<void> CloudKitDeviceServiceRepository::refresh(std::stop_token token) {
  return onStrand(refreshBody(shared_from_this(), std::move(token)));
}
asio::awaitable<AsyncStream<RepositoryChange>> CloudKitDeviceServiceRepository::changes() {
  return onStrand(changesBody(shared_from_this()));
}
// Touches no state of the store, so it runs on the caller's executor.
asio::awaitable<AccountAvailability> CloudKitDeviceServiceRepository::accountAvailability() {
  return accountAvailabilityBody(shared_from_this());
}
asio::awaitable<HostStatusRecord> CloudKitDeviceServiceRepository::saveHostStatus(HostStatusRecord record) {
  return saveHostStatus(std::move(record), std::stop_token());
}
asio::awaitable<HostStatusRecord> CloudKitDeviceServiceRepository::saveHostStatus(HostStatusRecord record,
                                                                                  std::stop_token token) {
  return onStrand(saveHostStatusBody(shared_from_this(), std::move(record), std::move(token)));
}
asio::awaitable<std::vector<HostStatusRecord>> CloudKitDeviceServiceRepository::hostStatuses() {
  return hostStatuses(std::stop_token());
}
asio::awaitable<std::vector<HostStatusRecord>> CloudKitDeviceServiceRepository::hostStatuses(std::stop_token token) {
  return onStrand(hostStatusesBody(shared_from_this(), std::move(token)));
}
asio::awaitable<bool> CloudKitDeviceServiceRepository::hasUnreadableHostStatus() {
  return onStrand(hasUnreadableHostStatusBody(shared_from_this()));
}

// MARK: Bodies (on the strand)

asio::awaitable<DeviceServiceRecord> CloudKitDeviceServiceRepository::saveBody(Self self, DeviceServiceRecord record,
                                                                               std::stop_token token) {
  auto guard = co_await self->enter(std::move(token));
  co_return co_await self->upsert(std::move(record), saveAttempts);
}

asio::awaitable<HostStatusRecord> CloudKitDeviceServiceRepository::saveHostStatusBody(Self self,
                                                                                      HostStatusRecord record,
                                                                                      std::stop_token token) {
  auto guard = co_await self->enter(std::move(token));
  co_return co_await self->upsertHostStatus(std::move(record), saveAttempts);
}

asio::awaitable<void> CloudKitDeviceServiceRepository::removeBody(Self self, std::string recordID,
                                                                  std::stop_token token) {
  auto guard = co_await self->enter(std::move(token));
  // 1. Delete the cloud record; 2. one that is already gone counts as deleted.
  try {
    co_await self->database_->deleteRecord(self->recordID(recordID));
  } catch (const cloud::CloudError& error) {
    // 3. Any other failure leaves the cache as it was.
    if (error.code() != ErrorCode::unknownItem) throw;
  }
  if (self->cache_.erase(recordID) > 0) self->publish(RepositoryChange::deleted(recordID));
}

asio::awaitable<std::vector<DeviceServiceRecord>> CloudKitDeviceServiceRepository::recordsBody(Self self,
                                                                                               std::stop_token token) {
  auto guard = co_await self->enter(token);
  if (!self->hasSynchronized_) co_await self->synchronize(true, token);
  std::vector<DeviceServiceRecord> result;
  result.reserve(self->cache_.size());
  for (const auto& [id, record] : self->cache_) result.push_back(record);  // map order: ascending by ID
  co_return result;
}

asio::awaitable<std::vector<HostStatusRecord>> CloudKitDeviceServiceRepository::hostStatusesBody(
    Self self, std::stop_token token) {
  auto guard = co_await self->enter(token);
  if (!self->hasSynchronized_) co_await self->synchronize(true, token);
  std::vector<HostStatusRecord> result;
  result.reserve(self->hostCache_.size());
  for (const auto& [id, record] : self->hostCache_) result.push_back(record);
  co_return result;
}

asio::awaitable<void> CloudKitDeviceServiceRepository::refreshBody(Self self, std::stop_token token) {
  auto guard = co_await self->enter(token);
  co_await self->synchronize(true, token);
}

asio::awaitable<AsyncStream<RepositoryChange>> CloudKitDeviceServiceRepository::changesBody(Self self) {
  co_return self->changes_.subscribe();
}

asio::awaitable<bool> CloudKitDeviceServiceRepository::hasUnreadableHostStatusBody(Self self) {
  co_return !self->unreadableHostIDs_.empty();
}

asio::awaitable<AccountAvailability> CloudKitDeviceServiceRepository::accountAvailabilityBody(Self self) {
  // One status query, no lock, no state.
  std::optional<cloud::AccountStatus> status;
  try {
    status = co_await self->container_->accountStatus();
  } catch (const std::exception&) {
    co_return AccountAvailability::unknown();
  }
  if (*status == cloud::AccountStatus::available) co_return AccountAvailability::available();
  if (auto sentence = unavailableSentence(*status)) co_return AccountAvailability::unavailable(std::move(*sentence));
  co_return AccountAvailability::unknown();
}

// MARK: Operation frame

asio::awaitable<AsyncLock::Guard> CloudKitDeviceServiceRepository::enter(std::stop_token token) {
  // 1. The lock, first come first served; waiting cannot be cancelled.
  auto guard = co_await operationLock_.scoped();
  // 2. A caller stopped meanwhile ends here and passes the lock on (the guard releases it).
  throwIfStopped(token);
  // 3. The account and the zone.
  co_await ensureReady();
  co_return guard;
}

asio::awaitable<void> CloudKitDeviceServiceRepository::ensureReady() {
  // 1. The account status.
  std::optional<cloud::AccountStatus> status;
  std::optional<std::string> statusFailure;
  try {
    status = co_await container_->accountStatus();
  } catch (const std::exception& error) {
    statusFailure = error.what();
  }
  if (statusFailure)
    throw RepositoryError::unavailable("iCloud account status check failed: " + *statusFailure);
  // 2. An account that cannot be used: forget it and everything of it.
  if (*status != cloud::AccountStatus::available) {
    reset(false);
    currentAccount_.reset();
    if (auto sentence = unavailableSentence(*status)) throw RepositoryError::unavailable(std::move(*sentence));
    throw RepositoryError::unavailable("iCloud is not available right now (status " +
                                       std::to_string(static_cast<int>(*status)) + ").");
  }
  // 3-4. The user: a new or another one starts from scratch. Its query's errors pass unchanged.
  auto account = co_await container_->userRecordID();
  if (!currentAccount_ || *currentAccount_ != account) {
    reset(true);
    currentAccount_ = std::move(account);
  }
  // 5-6. The zone, once after each reset.
  if (zoneEnsured_) co_return;
  std::optional<cloud::ZoneModifyResult> result;
  std::optional<std::string> zoneFailure;
  std::vector<cloud::ZoneID> saving{zoneID_};
  std::vector<cloud::ZoneID> deleting;
  try {
    result = co_await database_->modifyRecordZones(std::move(saving), std::move(deleting));
  } catch (const std::exception& error) {
    zoneFailure = error.what();
  }
  if (zoneFailure) throw RepositoryError::unavailable("Could not create the Wayferry zone: " + *zoneFailure);
  for (const auto& [zone, outcome] : result->saved) {
    if (zone != zoneID_) continue;
    if (!outcome.ok()) {
      std::string description = "unknown error";
      try {
        std::rethrow_exception(outcome.error());
      } catch (const std::exception& error) {
        description = error.what();
      } catch (...) {
      }
      throw RepositoryError::unavailable("Could not create the Wayferry zone: " + description);
    }
    zoneEnsured_ = true;
    co_return;
  }
  throw RepositoryError::unavailable("CloudKit returned no result for the Wayferry zone.");
}

void CloudKitDeviceServiceRepository::reset(bool accountChanged) {
  const bool dropped = !cache_.empty() || !hostCache_.empty() || !unreadableHostIDs_.empty() || changeToken_;
  cache_.clear();
  hostCache_.clear();
  unreadableHostIDs_.clear();
  changeToken_.reset();
  zoneEnsured_ = false;
  hasSynchronized_ = false;
  if (dropped || accountChanged) publish(RepositoryChange::invalidated());
}

// MARK: Zone sync

asio::awaitable<void> CloudKitDeviceServiceRepository::synchronize(bool allowReset, std::stop_token token) {
  // 1. The working set: from the caches when continuing from a token, else from nothing.
  std::optional<cloud::ChangeToken> workingToken = changeToken_;
  std::map<std::string, DeviceServiceRecord> devices;
  std::map<std::string, HostStatusRecord> hosts;
  std::set<std::string> unreadable;
  if (workingToken) {
    devices = cache_;
    hosts = hostCache_;
    unreadable = unreadableHostIDs_;
  }

  // 2. Every page until no more changes wait.
  std::exception_ptr failure;
  bool retryFromScratch = false;
  try {
    for (;;) {
      throwIfStopped(token);
      auto page = co_await database_->recordZoneChanges(zoneID_, workingToken);
      for (const auto& [id, outcome] : page.modifications) {
        const cloud::Record& record = outcome.value();  // an error entry fails the run
        if (record.recordType() == RecordField::deviceRecordType) {
          // A device record that does not decode, or is filed under another name, fails the run.
          auto decoded = decodeDevice(record);
          auto key = decoded.id();
          devices.insert_or_assign(std::move(key), std::move(decoded));
        } else if (record.recordType() == HostStatusRecordCoder::recordType) {
          // One whose sealed data does not open lacks "hostStatusData", so it is unreadable too.
          const auto fields = readFields(record);
          try {
            auto decoded = HostStatusRecordCoder::decodeInSlot(fields);
            auto key = decoded.id();
            hosts.insert_or_assign(std::move(key), std::move(decoded));
            unreadable.erase(fields.recordName);
          } catch (const std::exception&) {
            hosts.erase(fields.recordName);
            unreadable.insert(fields.recordName);
          }
        }
      }
      // Deletions after the page's modifications.
      for (const auto& deleted : page.deletions) {
        devices.erase(deleted.recordName);
        hosts.erase(deleted.recordName);
        unreadable.erase(deleted.recordName);
      }
      workingToken = std::move(page.changeToken);
      if (!page.moreComing) break;
    }
  } catch (const std::exception& error) {
    retryFromScratch = allowReset && (isCloudError(error, ErrorCode::changeTokenExpired) ||
                                      isCloudError(error, ErrorCode::zoneNotFound) ||
                                      isCloudError(error, ErrorCode::userDeletedZone));
    failure = std::current_exception();
  }

  // 6. A failed run changes nothing; a lost token or zone gets one more run from scratch.
  if (failure) {
    if (!retryFromScratch) std::rethrow_exception(failure);
    reset(false);
    co_await ensureReady();
    co_await synchronize(false, token);
    co_return;
  }

  // 3-4. Commit.
  auto oldDevices = std::exchange(cache_, std::move(devices));
  auto oldHosts = std::exchange(hostCache_, std::move(hosts));
  unreadableHostIDs_ = std::move(unreadable);
  changeToken_ = std::move(workingToken);
  hasSynchronized_ = true;

  // 5. Publish what changed: device deletions, device saves, host deletions, host saves.
  for (const auto& [key, record] : oldDevices) {
    if (!cache_.contains(key)) publish(RepositoryChange::deleted(key));
  }
  for (const auto& [key, record] : cache_) {
    auto old = oldDevices.find(record.id());
    if (old == oldDevices.end() || !(old->second == record)) publish(RepositoryChange::saved(record));
  }
  for (const auto& [key, record] : oldHosts) {
    if (!hostCache_.contains(key)) publish(RepositoryChange::deleted(key));
  }
  for (const auto& [key, record] : hostCache_) {
    auto old = oldHosts.find(record.id());
    if (old == oldHosts.end() || !(old->second == record)) publish(RepositoryChange::hostSaved(record));
  }
}

// MARK: Upserts

asio::awaitable<DeviceServiceRecord> CloudKitDeviceServiceRepository::upsert(DeviceServiceRecord local, int attempts) {
  for (;; --attempts) {
    // 1-2. The server copy, if any.
    const auto id = recordID(local.id());
    std::optional<cloud::Record> server;
    try {
      server = co_await database_->fetchRecord(id);
    } catch (const cloud::CloudError& error) {
      if (error.code() != ErrorCode::unknownItem) throw;
    }
    // 3-4. Settle against a readable server copy; an unreadable one is overwritten as it is.
    DeviceServiceRecord toWrite = local;
    if (server) {
      std::optional<DeviceServiceRecord> serverCopy;
      try {
        serverCopy = decodeDevice(*server);
      } catch (const std::exception&) {
      }
      if (serverCopy) {
        auto settled = settleSave(&*serverCopy, local);
        if (!settled) {
          cache_.insert_or_assign(serverCopy->id(), *serverCopy);
          co_return std::move(*serverCopy);
        }
        toWrite = std::move(*settled);
      }
    }
    // 5-6. Into the fetched record, or a new one.
    cloud::Record target = server ? std::move(*server) : cloud::Record(std::string(RecordField::deviceRecordType), id);
    write(toWrite, target);
    // 7-8. Save and read back.
    std::optional<DeviceServiceRecord> stored;
    std::exception_ptr failure;
    bool conflict = false;
    try {
      auto saved = co_await database_->saveRecord(std::move(target));
      stored = decodeDevice(saved);
    } catch (const std::exception& error) {
      conflict = isCloudError(error, ErrorCode::serverRecordChanged);
      failure = std::current_exception();
    }
    // 10. A conflict runs the whole sequence again while attempts remain.
    if (failure) {
      if (conflict && attempts >= 2) continue;
      std::rethrow_exception(failure);
    }
    // 9. Cache, then publish.
    cache_.insert_or_assign(stored->id(), *stored);
    publish(RepositoryChange::saved(*stored));
    co_return std::move(*stored);
  }
}

asio::awaitable<HostStatusRecord> CloudKitDeviceServiceRepository::upsertHostStatus(HostStatusRecord local,
                                                                                    int attempts) {
  for (;; --attempts) {
    const auto id = recordID(local.id());
    std::optional<cloud::Record> server;
    try {
      server = co_await database_->fetchRecord(id);
    } catch (const cloud::CloudError& error) {
      if (error.code() != ErrorCode::unknownItem) throw;
    }
    HostStatusRecord toWrite = local;
    if (server) {
      // A copy dated after now was written before this Mac's clock was set back: it does not stand.
      auto merged = HostStatusRecordCoder::merge(local, readFields(*server), Date::now());
      if (!merged.write) {
        auto key = merged.record.id();
        unreadableHostIDs_.erase(key);
        hostCache_.insert_or_assign(std::move(key), merged.record);
        co_return std::move(merged.record);
      }
      toWrite = std::move(merged.record);
    }
    cloud::Record target = server ? std::move(*server) : cloud::Record(std::string(HostStatusRecordCoder::recordType), id);
    const auto fields = HostStatusRecordCoder::encode(toWrite);
    for (const auto& [key, value] : fields.plain) target.setValue(key, written(value));
    for (const auto& [key, value] : fields.encrypted) target.setEncryptedValue(key, written(value));
    std::optional<HostStatusRecord> stored;
    std::exception_ptr failure;
    bool conflict = false;
    try {
      auto saved = co_await database_->saveRecord(std::move(target));
      stored = HostStatusRecordCoder::decodeInSlot(readFields(saved));
    } catch (const std::exception& error) {
      conflict = isCloudError(error, ErrorCode::serverRecordChanged);
      failure = std::current_exception();
    }
    if (failure) {
      if (conflict && attempts >= 2) continue;
      std::rethrow_exception(failure);
    }
    auto key = stored->id();
    unreadableHostIDs_.erase(key);
    hostCache_.insert_or_assign(std::move(key), *stored);
    publish(RepositoryChange::hostSaved(*stored));
    co_return std::move(*stored);
  }
}

}  // namespace wayferry
