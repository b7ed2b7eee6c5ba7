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
// - Every call ends within a bound, also when the server accepts and then never answers: libpq
//   runs non-blocking and each wait polls its socket until the call's deadline. The bounds below
//   are keywords of the connection string (key=value or URI query form) next to libpq's own:
//     connect_timeout    seconds to connect and log in (libpq's keyword)            default 5
//     statement_timeout  the server ends a longer statement (10s, 500ms; 0: off)    default 10s
//     lock_timeout       the server ends a longer wait for another client's lock    default 5s
//     call_timeout       the client gives up on one whole call, connecting included default 15s
//                        and then waits for a running statement's cancel request (below)
//   TCP keepalives (keepalives_idle 5, keepalives_interval 2, keepalives_count 3) and
//   tcp_user_timeout (10000 ms) default to short values too; the string may set its own. Each
//   time-out ends the call with networkFailure. A connection string that does not parse, names an
//   unknown keyword or holds a time-out that is not one, or one past 24 days (the most the server
//   holds, 2147483647 ms), is refused at `open` (invalidArguments).
//   A call that gives up while the server works on its statement (waiting on a lock, say) first
//   sends libpq's cancel request, so that the server does not go on waiting for a client that
//   left; the request is waited for at most connect_timeout (call_timeout when shorter).
// - The account status runs on a connection and a thread of its own, so it answers while another
//   call waits on a lock or a stalled server. Its call_timeout counts from the ask, the wait behind
//   an earlier check included.
// - Writes in a zone take the zone's row lock first, so the change-tag check and the write are
//   one step for every client; positions therefore commit in order. Reads use one snapshot.
// - Every statement is parameterised; the schema name is checked and quoted.

#include <chrono>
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
  using Clock = std::chrono::steady_clock;
  static constexpr int kSchemaVersion = 2;  // 2: the key check value in meta
  static constexpr const char* kSettingVariable = "WAYFERRY_CLOUD_DATABASE";

  struct Options {
    std::string connection;         // libpq connection string, with the time-outs above
    std::string schema;             // empty: schemaFor(identifier)
    std::filesystem::path keyFile;  // empty: ValueSealer::defaultKeyFile()
  };

  struct Timeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds statement{10000};  // 0: none
    std::chrono::milliseconds lock{5000};        // 0: none
    std::chrono::milliseconds call{15000};
  };

  // The connection setting split into what libpq reads and the engine's own time-outs.
  struct Settings {
    std::string libpq;
    Timeouts timeouts;
  };
  // Throws CloudError (invalidArguments) saying what is wrong with the connection string.
  static Settings parseSettings(const std::string& connection);

  // A client of the server's store of `identifier`. Connects on first use, not here; a malformed
  // connection string throws here.
  static std::shared_ptr<EngineContainer> open(const std::string& identifier, Options options);
  static std::string schemaFor(const std::string& identifier);

  PostgresEngine(std::string identifier, Settings settings, std::string schema);
  ~PostgresEngine() override;

  std::string storeID() override;
  std::string defaultUser() override;
  // Connects (on a connection of its own) and asks the server for one answer, within call_timeout
  // of the ask (a check whose time passed while it waited for another answers at once).
  AccountStatus accountStatus() override;
  AccountStatus accountStatusAskedAt(Clock::time_point asked) override;
  bool blocks() const override { return true; }
  bool accountStatusBlocks() const override { return true; }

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
  struct CancelRequest;
  struct ZoneRow {
    std::int64_t incarnation = 0;
    std::int64_t lastPosition = 0;
  };

  // Starts a call: its deadline, then the connection if there is none. Every call begins here.
  void connect();
  // A new connection, logged in, in non-blocking mode; throws networkFailure by `deadline`.
  pg_conn* openConnection(Clock::time_point deadline) const;
  void disconnect();
  // Asks the server to cancel the statement in flight on conn_, and waits for the request to be
  // taken at most min(connect_timeout, call_timeout).
  void cancelStatement();
  [[noreturn]] void timedOut();
  void prepareSchema();
  // `binary`: results in the binary format, which reads byte strings without unescaping them.
  Result run(const char* sql, const Params& params, bool binary = false);
  Result run(const char* sql);
  [[noreturn]] void fail(const std::string& doing, const std::string& detail, const char* sqlState = nullptr);
  ZoneRow lockLiveZone(const std::string& owner, const std::string& zone);
  std::int64_t nextPosition(const std::string& zone, const ZoneRow& row) const;

  const std::string identifier_;
  const Settings settings_;
  const std::string schema_;
  const std::string server_;  // for sentences: host, port and database, never a password
  std::string storeID_;
  std::string role_;
  pg_conn* conn_ = nullptr;
  Clock::time_point deadline_;  // of the call in progress on conn_
  std::shared_ptr<CancelRequest> cancel_;  // the last one sent
  std::mutex mutex_;
  pg_conn* statusConn_ = nullptr;  // the account status's own
  std::mutex statusMutex_;
};

}  // namespace wayferry::cloud
