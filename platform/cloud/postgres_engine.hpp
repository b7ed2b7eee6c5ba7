#pragma once
// The PostgreSQL engine: the same store on a server that several machines share. Chosen when the
// connection setting WAYFERRY_CLOUD_DATABASE holds a libpq connection string.
//
// - Each container identifier has a schema of its own ("wf_" + the identifier in lower case with
//   other characters as '_'), made with its tables on first use and stamped with a schema
//   version; a newer version is refused, an older one brought up to date.
// - Account: the database role is the account. The user record name is "_" + the session's role
//   (`session_user`), so every process that connects as one role sees one private database.
//   Accounts are kept apart per database: the schema belongs to the role that made it, so another
//   role in the same database is refused by the server (README: one role and database each). A server that cannot be reached makes `accountStatus` throw a
//   networkFailure error naming the server; the caller reports the account as unknown.
// - Writes in a zone take the zone's row lock first, so the change-tag check and the write are
//   one step for every client; positions therefore commit in order. Reads use one snapshot.
// - Every statement is parameterised; the schema name is checked and quoted.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cloud/engine.hpp"

struct pg_conn;
struct pg_result;

namespace wayferry::cloud {

class PostgresEngine final : public Engine {
public:
  static constexpr int kSchemaVersion = 2;  // 2: the key check value in meta
  static constexpr const char* kSettingVariable = "WAYFERRY_CLOUD_DATABASE";

  struct Options {
    std::string connection;         // libpq connection string
    std::string schema;             // empty: schemaFor(identifier)
    std::filesystem::path keyFile;  // empty: ValueSealer::defaultKeyFile()
  };

  // A client of the server's store of `identifier`. Connects on first use, not here.
  static std::shared_ptr<EngineContainer> open(const std::string& identifier, Options options);
  static std::string schemaFor(const std::string& identifier);

  PostgresEngine(std::string identifier, std::string connection, std::string schema);
  ~PostgresEngine() override;

  std::string storeID() override;
  std::string defaultUser() override;
  AccountStatus accountStatus() override;
  bool blocks() const override { return true; }

  void saveZone(const std::string& owner, const std::string& zone) override;
  void deleteZone(const std::string& owner, const std::string& zone) override;
  ZoneChangesSlice zoneChanges(const std::string& owner, const std::string& zone, std::optional<ZonePosition> since,
                               std::size_t limit) override;
  StoredRecord fetch(const std::string& owner, const std::string& zone, const std::string& name) override;
  std::string save(const std::string& owner, const std::string& zone, const StoredRecord& record, SaveMode mode) override;
  void remove(const std::string& owner, const std::string& zone, const std::string& name) override;

  std::string describe() override { return "the cloud store on " + server_ + " (schema " + schema_ + ")"; }
  std::optional<Bytes> keyCheck() override;
  Bytes recordKeyCheck(const Bytes& check) override;
  std::vector<SampledRecord> sampleRecords(std::size_t limit) override;

private:
  class Params;
  class Result;
  class Transaction;
  struct ZoneRow {
    std::int64_t incarnation = 0;
    std::int64_t lastPosition = 0;
  };

  void connect();
  void prepareSchema();
  Result run(const char* sql, const Params& params);
  Result run(const char* sql);
  [[noreturn]] void fail(const std::string& doing, const std::string& detail);
  ZoneRow lockLiveZone(const std::string& owner, const std::string& zone);
  std::int64_t nextPosition(const std::string& zone, const ZoneRow& row) const;

  const std::string identifier_;
  const std::string connection_;
  const std::string schema_;
  const std::string server_;  // for sentences: host, port and database, never a password
  std::string storeID_;
  std::string role_;
  pg_conn* conn_ = nullptr;
  std::mutex mutex_;
};

}  // namespace wayferry::cloud
