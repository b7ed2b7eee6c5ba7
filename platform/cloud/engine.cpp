#include "platform/cloud/engine.hpp"

#include "platform/cloud/codec.hpp"

namespace wayferry::cloud {
namespace {

template <typename T>
asio::awaitable<T> callOnWorker(std::function<T()> work) {
  co_return work();
}

std::string inQuotes(const std::string& s) { return "\u201C" + s + "\u201D"; }

void requireName(const std::string& name, const char* what) {
  if (name.empty()) throw CloudError::withCode(ErrorCode::invalidArguments, std::string("the ") + what + " is empty");
}

}  // namespace

std::string makeChangeTag(ZonePosition at) { return std::to_string(at.incarnation) + "-" + std::to_string(at.position); }

std::shared_ptr<EngineContainer> EngineContainer::create(std::string identifier, std::shared_ptr<Engine> engine,
                                                         std::shared_ptr<const ValueSealer> sealer) {
  return std::make_shared<EngineContainer>(Private{}, std::move(identifier), std::move(engine), std::move(sealer));
}

EngineContainer::EngineContainer(Private, std::string identifier, std::shared_ptr<Engine> engine,
                                 std::shared_ptr<const ValueSealer> sealer)
    : identifier_(std::move(identifier)), engine_(std::move(engine)), sealer_(std::move(sealer)) {
  if (engine_->blocks()) worker_ = std::make_unique<asio::thread_pool>(1);
  user_ = engine_->defaultUser();
}

EngineContainer::~EngineContainer() {
  if (worker_) worker_->join();
}

template <typename T>
asio::awaitable<T> EngineContainer::perform(std::function<T()> work) {
  if (!worker_) co_return work();
  co_return co_await asio::co_spawn(worker_->get_executor(), callOnWorker<T>(std::move(work)), asio::use_awaitable);
}

void EngineContainer::setCurrentUser(std::string userRecordName) {
  std::lock_guard lock(mutex_);
  user_ = std::move(userRecordName);
}

std::string EngineContainer::currentUser() const {
  std::lock_guard lock(mutex_);
  return user_;
}

void EngineContainer::setPageSize(std::size_t size) {
  std::lock_guard lock(mutex_);
  pageSize_ = size == 0 ? 1 : size;
}

std::string EngineContainer::owner(const ZoneID& zone, const std::string& user) const {
  requireName(zone.zoneName, "zone name");
  if (zone.ownerName == kCurrentUserDefaultName || zone.ownerName == user) return user;
  // Another user's zones are not part of this user's private database.
  throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone.zoneName) + " of " + inQuotes(zone.ownerName));
}

Record EngineContainer::toRecord(const StoredRecord& stored, const ZoneID& zone, const std::string& owner) const {
  Record record(stored.recordType, RecordID{stored.recordName, zone});
  record.setChangeTag(stored.changeTag);
  detail::decodeFields(stored.fields, record, *sealer_, owner);
  return record;
}

asio::awaitable<AccountStatus> EngineContainer::accountStatus() {
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<AccountStatus()> work = [self = this] { return self->engine_->accountStatus(); };
  co_return co_await perform(std::move(work));
}

asio::awaitable<RecordID> EngineContainer::userRecordID() {
  // Asking the store also proves it can be reached, as a real account lookup would.
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<AccountStatus()> work = [self = this] { return self->engine_->accountStatus(); };
  co_await perform(std::move(work));
  RecordID id{currentUser(), ZoneID{"_defaultZone", kCurrentUserDefaultName}};
  co_return id;
}

std::shared_ptr<Database> EngineContainer::privateCloudDatabase() { return shared_from_this(); }

asio::awaitable<ZoneModifyResult> EngineContainer::modifyRecordZones(std::vector<ZoneID> saving,
                                                                    std::vector<ZoneID> deleting) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto user = currentUser();
  std::function<ZoneModifyResult()> work = [self = this, user, saving = std::move(saving), deleting = std::move(deleting)] {
    ZoneModifyResult result;
    for (const auto& zone : saving) {
      try {
        self->engine_->saveZone(self->owner(zone, user), zone.zoneName);
        result.saved.emplace_back(zone, RecordZone{zone});
      } catch (const CloudError&) {
        result.saved.emplace_back(zone, std::current_exception());
      }
    }
    for (const auto& zone : deleting) {
      try {
        self->engine_->deleteZone(self->owner(zone, user), zone.zoneName);
        result.deleted.emplace_back(zone, zone);
      } catch (const CloudError&) {
        result.deleted.emplace_back(zone, std::current_exception());
      }
    }
    return result;
  };
  co_return co_await perform(std::move(work));
}

asio::awaitable<ZoneChangesPage> EngineContainer::recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto user = currentUser();
  std::size_t limit;
  {
    std::lock_guard lock(mutex_);
    limit = pageSize_;
  }
  std::function<ZoneChangesPage()> work = [self = this, user, limit, zone = std::move(zone), since = std::move(since)] {
    const auto owner = self->owner(zone, user);
    std::optional<ZonePosition> from;
    if (since) {
      auto content = detail::decodeToken(*since);
      if (!content || content->storeID != self->engine_->storeID() || content->user != owner ||
          content->zoneName != zone.zoneName)
        throw CloudError::withCode(ErrorCode::changeTokenExpired, inQuotes(zone.zoneName));
      from = ZonePosition{content->incarnation, content->position, content->baseline};
    }
    auto slice = self->engine_->zoneChanges(owner, zone.zoneName, from, limit);
    ZoneChangesPage page;
    page.modifications.reserve(slice.modified.size());
    for (const auto& stored : slice.modified) {
      RecordID id{stored.recordName, zone};
      try {
        page.modifications.emplace_back(id, self->toRecord(stored, zone, owner));
      } catch (const CloudError&) {
        page.modifications.emplace_back(id, std::current_exception());
      }
    }
    for (auto& name : slice.deleted) page.deletions.push_back(RecordID{std::move(name), zone});
    detail::TokenContent token{self->engine_->storeID(), owner, zone.zoneName, slice.end.incarnation,
                               slice.end.position, slice.end.baseline};
    page.changeToken = detail::encodeToken(token);
    page.moreComing = slice.moreComing;
    return page;
  };
  co_return co_await perform(std::move(work));
}

asio::awaitable<Record> EngineContainer::fetchRecord(RecordID id) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto user = currentUser();
  std::function<Record()> work = [self = this, user, id = std::move(id)] {
    const auto owner = self->owner(id.zoneID, user);
    requireName(id.recordName, "record name");
    auto stored = self->engine_->fetch(owner, id.zoneID.zoneName, id.recordName);
    return self->toRecord(stored, id.zoneID, owner);
  };
  co_return co_await perform(std::move(work));
}

Record EngineContainer::saveNow(Record record, SaveMode mode) {
  const auto owner = this->owner(record.recordID().zoneID, currentUser());
  requireName(record.recordID().recordName, "record name");
  requireName(record.recordType(), "record type");
  StoredRecord stored{record.recordType(), record.recordID().recordName, record.changeTag().value_or(""),
                      detail::encodeFields(record, *sealer_, owner)};
  record.setChangeTag(engine_->save(owner, record.recordID().zoneID.zoneName, stored, mode));
  return record;
}

asio::awaitable<Record> EngineContainer::saveRecord(Record record) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<Record()> work = [self = this, record = std::move(record)] { return self->saveNow(record, SaveMode::checkTag); };
  co_return co_await perform(std::move(work));
}

asio::awaitable<Record> EngineContainer::overwriteRecord(Record record) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<Record()> work = [self = this, record = std::move(record)] { return self->saveNow(record, SaveMode::overwrite); };
  co_return co_await perform(std::move(work));
}

asio::awaitable<void> EngineContainer::writeUndecodable(RecordID id, std::string recordType) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto user = currentUser();
  std::function<void()> work = [self = this, user, id = std::move(id), recordType = std::move(recordType)] {
    const auto owner = self->owner(id.zoneID, user);
    StoredRecord stored{recordType, id.recordName, "", Bytes{0xFF, 0x00}};
    self->engine_->save(owner, id.zoneID.zoneName, stored, SaveMode::overwrite);
  };
  co_await perform(std::move(work));
}

asio::awaitable<void> EngineContainer::deleteRecord(RecordID id) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto user = currentUser();
  std::function<void()> work = [self = this, user, id = std::move(id)] {
    const auto owner = self->owner(id.zoneID, user);
    requireName(id.recordName, "record name");
    self->engine_->remove(owner, id.zoneID.zoneName, id.recordName);
  };
  co_await perform(std::move(work));
}

}  // namespace wayferry::cloud
