#include "platform/cloud/scripted.hpp"

#include <algorithm>

namespace wayferry::cloud {

const char* operationName(CloudOperation op) {
  switch (op) {
    case CloudOperation::accountStatus: return "accountStatus";
    case CloudOperation::userRecordID: return "userRecordID";
    case CloudOperation::modifyRecordZones: return "modifyRecordZones";
    case CloudOperation::recordZoneChanges: return "recordZoneChanges";
    case CloudOperation::fetchRecord: return "fetchRecord";
    case CloudOperation::saveRecord: return "saveRecord";
    case CloudOperation::deleteRecord: return "deleteRecord";
  }
  return "unknown";
}

std::shared_ptr<ScriptedContainer> ScriptedContainer::create(std::shared_ptr<EngineContainer> inner) {
  return std::make_shared<ScriptedContainer>(Private{}, std::move(inner));
}

ScriptedContainer::ScriptedContainer(Private, std::shared_ptr<EngineContainer> inner) : inner_(std::move(inner)) {}

void ScriptedContainer::failCall(CloudOperation op, int n, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failures_[{op, n}] = std::move(error);
}

void ScriptedContainer::failRecordInNextPage(RecordID id, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  pageErrors_.emplace_back(std::move(id), std::move(error));
}

void ScriptedContainer::failZoneInNextSave(ZoneID zone, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  zoneErrors_.emplace_back(std::move(zone), std::move(error));
}

void ScriptedContainer::omitZoneInNextSave(ZoneID zone) {
  std::lock_guard lock(mutex_);
  zoneErrors_.emplace_back(std::move(zone), nullptr);
}

void ScriptedContainer::setAccountStatus(std::optional<AccountStatus> status) {
  std::lock_guard lock(mutex_);
  accountStatus_ = status;
}

void ScriptedContainer::switchUser(std::string userRecordName) { inner_->setCurrentUser(std::move(userRecordName)); }

std::shared_ptr<CallGate> ScriptedContainer::holdNext(CloudOperation op) {
  auto gate = std::make_shared<CallGate>();
  std::lock_guard lock(mutex_);
  gates_[op] = gate;
  return gate;
}

std::vector<ScriptedContainer::Call> ScriptedContainer::calls() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int ScriptedContainer::callCount(CloudOperation op) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

void ScriptedContainer::clearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

asio::awaitable<void> ScriptedContainer::enter(CloudOperation op, std::string subject) {
  std::shared_ptr<CallGate> gate;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(Call{op, std::move(subject)});
    const int n = ++counts_[op];
    if (auto it = gates_.find(op); it != gates_.end()) {
      gate = std::move(it->second);
      gates_.erase(it);
    }
    if (auto it = failures_.find({op, n}); it != failures_.end()) {
      failure = it->second;
      failures_.erase(it);
    }
  }
  if (gate) {
    gate->reached_ = true;
    co_await gate->open_->wait();
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<AccountStatus> ScriptedContainer::accountStatus() {
  auto self = shared_from_this();
  co_await enter(CloudOperation::accountStatus, "");
  std::optional<AccountStatus> scripted;
  {
    std::lock_guard lock(mutex_);
    scripted = accountStatus_;
  }
  if (scripted) co_return *scripted;
  co_return co_await inner_->accountStatus();
}

asio::awaitable<RecordID> ScriptedContainer::userRecordID() {
  auto self = shared_from_this();
  co_await enter(CloudOperation::userRecordID, "");
  co_return co_await inner_->userRecordID();
}

asio::awaitable<ZoneModifyResult> ScriptedContainer::modifyRecordZones(std::vector<ZoneID> saving,
                                                                      std::vector<ZoneID> deleting) {
  auto self = shared_from_this();
  std::string subject;
  for (const auto& z : saving) subject += (subject.empty() ? "" : ",") + z.zoneName;
  for (const auto& z : deleting) subject += (subject.empty() ? "-" : ",-") + z.zoneName;
  co_await enter(CloudOperation::modifyRecordZones, subject);
  auto result = co_await inner_->modifyRecordZones(std::move(saving), std::move(deleting));
  std::vector<std::pair<ZoneID, std::exception_ptr>> edits;
  {
    std::lock_guard lock(mutex_);
    edits.swap(zoneErrors_);
  }
  for (auto& [zone, error] : edits) {
    auto& saved = result.saved;
    auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& entry) { return entry.first == zone; });
    if (!error) {
      if (it != saved.end()) saved.erase(it);
    } else if (it != saved.end()) {
      it->second = error;
    } else {
      saved.emplace_back(zone, error);
    }
  }
  co_return result;
}

asio::awaitable<ZoneChangesPage> ScriptedContainer::recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since) {
  auto self = shared_from_this();
  co_await enter(CloudOperation::recordZoneChanges, zone.zoneName);
  auto page = co_await inner_->recordZoneChanges(std::move(zone), std::move(since));
  std::vector<std::pair<RecordID, std::exception_ptr>> edits;
  {
    std::lock_guard lock(mutex_);
    edits.swap(pageErrors_);
  }
  for (auto& [id, error] : edits) {
    auto& mods = page.modifications;
    auto it = std::find_if(mods.begin(), mods.end(), [&](const auto& entry) { return entry.first == id; });
    if (it != mods.end()) {
      it->second = error;
    } else {
      mods.emplace_back(id, error);
    }
  }
  co_return page;
}

asio::awaitable<Record> ScriptedContainer::fetchRecord(RecordID id) {
  auto self = shared_from_this();
  co_await enter(CloudOperation::fetchRecord, id.recordName);
  co_return co_await inner_->fetchRecord(std::move(id));
}

asio::awaitable<Record> ScriptedContainer::saveRecord(Record record) {
  auto self = shared_from_this();
  co_await enter(CloudOperation::saveRecord, record.recordID().recordName);
  co_return co_await inner_->saveRecord(std::move(record));
}

asio::awaitable<void> ScriptedContainer::deleteRecord(RecordID id) {
  auto self = shared_from_this();
  co_await enter(CloudOperation::deleteRecord, id.recordName);
  co_await inner_->deleteRecord(std::move(id));
}

}  // namespace wayferry::cloud
