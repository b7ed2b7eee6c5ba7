#pragma once
// The SQLite engine, the embedded default: one database file per container identifier, shared by
// every process of the user that opens it (WAL, a busy timeout, each write one immediate
// transaction). The file starts with a schema version; a newer version is refused, an older one is
// brought up to date, and a file that is not a store of ours, is damaged, or belongs to another
// user is reported by name and never written; the log beside it and the log's index are left as
// they were too, but for a log without its index: SQLite cannot read a log without one, so a new
// index is made beside it (the file and the log stay as they were).
//
// Making the file, opening it, its integrity check and reading the store's identity wait on the
// disk and on other writers, so the first call does them, on the engine's thread (a call after a
// failed one tries again). `open` itself only makes the folder and reads the header of a file
// that is there, refusing at once one that is not a store of ours or is newer.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cloud/engine.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wayferry::cloud {

class SqliteEngine final : public Engine {
public:
  static constexpr int kSchemaVersion = 2;  // 2: the key check value

  struct Options {
    std::filesystem::path file;     // empty: defaultFile(identifier)
    std::filesystem::path keyFile;  // empty: ValueSealer::defaultKeyFile()
    std::string user;               // empty: "_" + the login name
  };

  // Opens (making it on first use) the store of `identifier` and returns a client of it. Throws
  // CloudError naming the file when it cannot be used.
  static std::shared_ptr<EngineContainer> open(const std::string& identifier, Options options = {});

  // $XDG_DATA_HOME/wayferry/<identifier>.cloud.sqlite, else ~/.local/share/wayferry/...
  static std::filesystem::path defaultFile(const std::string& identifier);

  SqliteEngine(std::filesystem::path file, std::string user);
  ~SqliteEngine() override;

  std::string storeID() override;
  std::string defaultUser() override { return user_; }
  AccountStatus accountStatus() override { return AccountStatus::available; }
  bool blocks() const override { return true; }

  void saveZone(const std::string& owner, const std::string& zone) override;
  void deleteZone(const std::string& owner, const std::string& zone) override;
  ZoneChangesSlice zoneChanges(const std::string& owner, const std::string& zone, std::optional<ZonePosition> since,
                               std::size_t limit) override;
  StoredRecord fetch(const std::string& owner, const std::string& zone, const std::string& name) override;
  std::string save(const std::string& owner, const std::string& zone, const StoredRecord& record, SaveMode mode) override;
  void remove(const std::string& owner, const std::string& zone, const std::string& name) override;

  std::string describe() override { return "the cloud store " + file_.string(); }
  std::optional<Bytes> keyCheck() override;
  Bytes recordKeyCheck(const Bytes& check) override;
  std::vector<SampledRecord> sampleRecords(std::size_t limit) override;

private:
  class Transaction;
  struct ZoneRow {
    std::int64_t incarnation = 0;
    std::int64_t lastPosition = 0;
  };

  void create();
  // Opens the store when it is not open yet, making it when it does not exist.
  void ensureOpen();
  void checkHeader() const;
  // Opens the file and judges its contents before anything is written: a store that is refused is
  // left as it was, the log beside it and the log's index included.
  void openExisting();
  // Opens `file_` as db_; read-only also leaves the log's index alone.
  void connect(bool readOnly);
  void disconnect();
  // Refuses a store that is not sound, newer, not ours or lacks part of its schema; reads its
  // identity. Returns the schema version.
  std::int64_t checkContents();
  // Refuses, before anything is written, a store that lacks a table or column of its schema
  // `version`.
  void checkSchema(std::int64_t version) const;
  ZoneRow liveZone(const std::string& owner, const std::string& zone);
  std::int64_t nextPosition(const std::string& owner, const std::string& zone, const ZoneRow& row);
  [[noreturn]] void fail(const std::string& doing, int code) const;
  [[noreturn]] void damaged(const std::string& what) const;
  void exec(const char* sql);
  // The statement of `sql` (a string literal), prepared once per connection.
  sqlite3_stmt* prepared(const char* sql);

  const std::filesystem::path file_;
  const std::string user_;
  std::string storeID_;
  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
  std::mutex mutex_;
};

}  // namespace wayferry::cloud
