#pragma once
// How the engines are built: each engine is a small synchronous store of `StoredRecord`s keyed by
// owner, zone and record name (memory, SQLite, PostgreSQL). `EngineContainer` turns one into a
// `Container` and its `Database`: it resolves zone owners to the signed-in user, seals and opens
// encrypted values, makes and checks change tokens, and runs an engine whose work blocks on a
// thread of its own so that the caller's executor never waits on a file or a server.
//
// Engine semantics (every engine):
// - A zone has an incarnation, unique in the store, given when it is made; deleting a zone drops
//   its records and leaves the zone marked deleted; saving it again gives a new incarnation.
// - Each zone counts its changes: every save and delete takes the next position, writes are
//   ordered per zone, and the change tag of a saved record names its incarnation and position.
// - A deleted record leaves a tombstone at its new position; zone changes report live records as
//   modifications and tombstones as deletions in position order. A read of the whole zone (no
//   token) leaves out the tombstones that existed when it began, on every page.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/cloud/cloud.hpp"
#include "platform/cloud/encryption.hpp"

namespace wayferry::cloud {

struct StoredRecord {
  std::string recordType;
  std::string recordName;
  std::string changeTag;  // on save: the tag the caller read ("" for a new record)
  Bytes fields;           // codec.hpp
};

struct ZonePosition {
  std::int64_t incarnation = 0;
  std::int64_t position = 0;
  // Tombstones at or before this position are left out: they predate a read of the whole zone.
  std::int64_t baseline = 0;
};

struct ZoneChangesSlice {
  std::vector<StoredRecord> modified;  // in position order
  std::vector<std::string> deleted;
  ZonePosition end;                    // where the next slice starts
  bool moreComing = false;
};

// A live record with the owner and zone it lies in.
struct SampledRecord {
  std::string owner;
  std::string zone;
  StoredRecord record;
};

enum class SaveMode {
  checkTag,   // the stored record must still carry the given tag; a new record's name must be free
  overwrite,  // write whatever is stored (test stores only)
};

std::string makeChangeTag(ZonePosition at);

class Engine {
public:
  virtual ~Engine() = default;

  virtual std::string storeID() = 0;
  // The user record name of whoever opened the store.
  virtual std::string defaultUser() = 0;
  virtual AccountStatus accountStatus() = 0;
  // The status for a caller who asked at `asked`. An engine whose status waits on a server
  // answers within its limit counted from then, so that a check queued behind another on the
  // status thread is not kept past it. By default: accountStatus().
  virtual AccountStatus accountStatusAskedAt(std::chrono::steady_clock::time_point asked) {
    (void)asked;
    return accountStatus();
  }
  // True when calls wait on files or servers; they then run on a thread of the engine's own.
  virtual bool blocks() const = 0;
  // True when the account status and the default user wait on a server: the status then runs on
  // a second thread (and the engine answers it on a connection of its own), so it answers while
  // another call waits, and the user runs with the other calls. False: both answer at once, on the
  // caller's thread.
  virtual bool accountStatusBlocks() const { return false; }

  virtual void saveZone(const std::string& owner, const std::string& zone) = 0;
  virtual void deleteZone(const std::string& owner, const std::string& zone) = 0;
  // Throws 26, 28, or 21 when `since` names another incarnation.
  virtual ZoneChangesSlice zoneChanges(const std::string& owner, const std::string& zone,
                                       std::optional<ZonePosition> since, std::size_t limit) = 0;
  virtual StoredRecord fetch(const std::string& owner, const std::string& zone, const std::string& name) = 0;
  // Returns the new change tag.
  virtual std::string save(const std::string& owner, const std::string& zone, const StoredRecord& record,
                           SaveMode mode) = 0;
  virtual void remove(const std::string& owner, const std::string& zone, const std::string& name) = 0;

  // The store in sentences, e.g. "the cloud store /path/file"; never a password.
  virtual std::string describe() = 0;
  // The check value of the key that seals the store's values, when one was recorded.
  virtual std::optional<Bytes> keyCheck() = 0;
  // Records `check` unless the store holds one already; returns the one it holds afterwards.
  virtual Bytes recordKeyCheck(const Bytes& check) = 0;
  // Up to `limit` live records of any owner, earliest position first: what a key is judged by on
  // a store that holds no check value yet.
  virtual std::vector<SampledRecord> sampleRecords(std::size_t limit) = 0;
};

class EngineContainer final : public Container, public Database, public std::enable_shared_from_this<EngineContainer> {
  struct Private {};

public:
  static constexpr std::size_t kDefaultPageSize = 400;

  // With a fixed key (stores that keep nothing).
  static std::shared_ptr<EngineContainer> create(std::string identifier, std::shared_ptr<Engine> engine,
                                                 std::shared_ptr<const ValueSealer> sealer);
  // With the key in `keyFile`, judged against the store's check value at the first call that seals
  // or opens values, and again at the next such call after a failure (so a key copied into place
  // is taken up without a restart):
  // - no key file, and the store holds a check value or sealed values: an error saying to copy
  //   the key file from the machine that made it, to where; no key is made;
  // - no key file, and the store holds neither: a new key is made and its check value recorded;
  // - a key whose check value differs from the store's, or (on a store without one) that opens
  //   none of the sealed values sampled: an error saying so, with the same advice.
  static std::shared_ptr<EngineContainer> create(std::string identifier, std::shared_ptr<Engine> engine,
                                                 std::filesystem::path keyFile);
  EngineContainer(Private, std::string identifier, std::shared_ptr<Engine> engine,
                  std::shared_ptr<const ValueSealer> sealer, std::filesystem::path keyFile);
  ~EngineContainer() override;

  // Container
  const std::string& identifier() const override { return identifier_; }
  asio::awaitable<AccountStatus> accountStatus() override;
  asio::awaitable<RecordID> userRecordID() override;
  std::shared_ptr<Database> privateCloudDatabase() override;

  // Database
  asio::awaitable<ZoneModifyResult> modifyRecordZones(std::vector<ZoneID> saving, std::vector<ZoneID> deleting) override;
  asio::awaitable<ZoneChangesPage> recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since) override;
  asio::awaitable<Record> fetchRecord(RecordID id) override;
  asio::awaitable<Record> saveRecord(Record record) override;
  asio::awaitable<void> deleteRecord(RecordID id) override;

  // Signs another user in (a user record name); the database follows at its next call. Until
  // then the user is the engine's (for a server, known only once it answers).
  void setCurrentUser(std::string userRecordName);
  // The signed-in user's record name. For a server this may wait on it, and throws when it cannot
  // be reached: call it off the caller's strand, or in tests.
  std::string currentUser() const;
  // The most records one page of zone changes holds (at least 1).
  void setPageSize(std::size_t size);

  // Test stores: saves without the change-tag check, and stores fields that no reader can decode.
  asio::awaitable<Record> overwriteRecord(Record record);
  asio::awaitable<void> writeUndecodable(RecordID id, std::string recordType);

  const std::shared_ptr<Engine>& engine() const { return engine_; }

private:
  class Worker;

  template <typename T>
  asio::awaitable<T> perform(std::function<T()> work);
  template <typename T>
  asio::awaitable<T> perform(Worker* worker, std::function<T()> work);

  std::optional<std::string> chosenUser() const;
  std::string activeUser(const std::optional<std::string>& chosen) const;
  std::string owner(const ZoneID& zone, const std::string& user) const;
  Record toRecord(const StoredRecord& stored, const ZoneID& zone, const std::string& owner);
  // The sealer of the store's key; on the worker (it may read the store and the key file).
  std::shared_ptr<const ValueSealer> sealer();
  std::shared_ptr<const ValueSealer> judgeKey();
  Record saveNow(Record record, SaveMode mode, const std::string& user);

  const std::string identifier_;
  const std::shared_ptr<Engine> engine_;
  const std::filesystem::path keyFile_;  // empty: the sealer is fixed
  std::unique_ptr<Worker> worker_;        // only for blocking engines
  std::unique_ptr<Worker> statusWorker_;  // only when the account status blocks
  mutable std::mutex mutex_;
  std::shared_ptr<const ValueSealer> sealer_;  // once judged
  std::optional<std::string> user_;
  std::size_t pageSize_ = kDefaultPageSize;
};

}  // namespace wayferry::cloud
