#pragma once
// A container for tests that wraps an engine's container and follows a script: fail the n-th call
// of an operation, put per-record errors into a zone-changes page or per-zone errors into a
// zone-save result, leave a zone out of a result, answer with another account status, sign
// another user in, hold a call at a gate until the test releases it, and log every call. Raw
// writes reach the store past the change-tag check, including fields no reader can decode.
//
//   auto cloud = ScriptedContainer::create(MemoryEngine::makeContainer());
//   cloud->failCall(CloudOperation::saveRecord, 1, CloudError::withCode(ErrorCode::serverRecordChanged));
//   auto gate = cloud->holdNext(CloudOperation::recordZoneChanges);
//   ... start a sync; co_await eventually([&] { return gate->reached(); }); ...; gate->release();

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/one_shot.hpp"
#include "platform/cloud/cloud.hpp"
#include "platform/cloud/engine.hpp"

namespace wayferry::cloud {

enum class CloudOperation {
  accountStatus,
  userRecordID,
  modifyRecordZones,
  recordZoneChanges,
  fetchRecord,
  saveRecord,
  deleteRecord,
};

const char* operationName(CloudOperation op);

// Holds one call until released. The call waits before it reaches the store.
class CallGate {
public:
  bool reached() const { return reached_.load(); }
  void release() { open_->resume(); }

private:
  friend class ScriptedContainer;
  std::atomic<bool> reached_{false};
  std::shared_ptr<OneShot<void>> open_ = OneShot<void>::create();
};

class ScriptedContainer final : public Container, public Database, public std::enable_shared_from_this<ScriptedContainer> {
  struct Private {};

public:
  struct Call {
    CloudOperation operation;
    std::string subject;  // the record name, zone name or zone list the call names
  };

  static std::shared_ptr<ScriptedContainer> create(std::shared_ptr<EngineContainer> inner);
  ScriptedContainer(Private, std::shared_ptr<EngineContainer> inner);

  // Script. `n` counts the calls of `op` since this container was made, the first being 1.
  void failCall(CloudOperation op, int n, std::exception_ptr error);
  template <typename E>
  void failCall(CloudOperation op, int n, E error) {
    failCall(op, n, std::make_exception_ptr(std::move(error)));
  }
  // The next call of `op` fails (however many calls came before).
  template <typename E>
  void failNextCall(CloudOperation op, E error) {
    failCall(op, callCount(op) + 1, std::make_exception_ptr(std::move(error)));
  }
  // In the next zone-changes page, `id`'s entry becomes `error` (added when the page lacks it).
  void failRecordInNextPage(RecordID id, std::exception_ptr error);
  // In the next zone-save result, `zone`'s entry becomes `error`, or is left out.
  void failZoneInNextSave(ZoneID zone, std::exception_ptr error);
  void omitZoneInNextSave(ZoneID zone);
  // Account status answered instead of the store's (nullopt: the store's again).
  void setAccountStatus(std::optional<AccountStatus> status);
  // Signs another user in; the database follows.
  void switchUser(std::string userRecordName);
  // The next call of `op` waits at the returned gate.
  std::shared_ptr<CallGate> holdNext(CloudOperation op);

  // Log.
  std::vector<Call> calls() const;
  int callCount(CloudOperation op) const;
  void clearLog();

  // Raw writes.
  asio::awaitable<Record> overwriteRecord(Record record) { return inner_->overwriteRecord(std::move(record)); }
  asio::awaitable<void> writeUndecodable(RecordID id, std::string recordType) {
    return inner_->writeUndecodable(std::move(id), std::move(recordType));
  }
  const std::shared_ptr<EngineContainer>& inner() const { return inner_; }

  // Container
  const std::string& identifier() const override { return inner_->identifier(); }
  asio::awaitable<AccountStatus> accountStatus() override;
  asio::awaitable<RecordID> userRecordID() override;
  std::shared_ptr<Database> privateCloudDatabase() override { return shared_from_this(); }

  // Database
  asio::awaitable<ZoneModifyResult> modifyRecordZones(std::vector<ZoneID> saving, std::vector<ZoneID> deleting) override;
  asio::awaitable<ZoneChangesPage> recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since) override;
  asio::awaitable<Record> fetchRecord(RecordID id) override;
  asio::awaitable<Record> saveRecord(Record record) override;
  asio::awaitable<void> deleteRecord(RecordID id) override;

private:
  // Logs the call, waits at its gate, and throws its scripted failure.
  asio::awaitable<void> enter(CloudOperation op, std::string subject);

  const std::shared_ptr<EngineContainer> inner_;
  mutable std::mutex mutex_;
  std::vector<Call> log_;
  std::map<CloudOperation, int> counts_;
  std::map<std::pair<CloudOperation, int>, std::exception_ptr> failures_;
  std::map<CloudOperation, std::shared_ptr<CallGate>> gates_;
  std::vector<std::pair<RecordID, std::exception_ptr>> pageErrors_;
  std::vector<std::pair<ZoneID, std::exception_ptr>> zoneErrors_;  // null error: leave the entry out
  std::optional<AccountStatus> accountStatus_;
};

}  // namespace wayferry::cloud
