#include "platform/cloud/testing/stores.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/cloud/memory_engine.hpp"
#include "platform/cloud/postgres_engine.hpp"
#include "platform/cloud/sqlite_engine.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include "kit/core/uuid.hpp"

namespace wayferry::cloud {

void PrintTo(const Value& value, std::ostream* out) {
  const auto list = [&](const auto& items) {
    *out << "[";
    for (std::size_t i = 0; i < items.size(); ++i) *out << (i ? ", " : "") << items[i];
    *out << "]";
  };
  switch (value.kind()) {
    case Value::Kind::string: *out << "string \"" << *value.asString() << "\""; break;
    case Value::Kind::integer: *out << "integer " << *value.asInteger(); break;
    case Value::Kind::real: *out << "real " << *value.asReal(); break;
    case Value::Kind::boolean: *out << "boolean " << *value.asBoolean(); break;
    case Value::Kind::date: *out << "date " << value.asDate()->secondsSinceReferenceDate; break;
    case Value::Kind::bytes: *out << "bytes (" << value.asBytes()->size() << ")"; break;
    case Value::Kind::integerList: *out << "integerList "; list(*value.asIntegerList()); break;
    case Value::Kind::realList: *out << "realList "; list(*value.asRealList()); break;
    case Value::Kind::stringList: *out << "stringList "; list(*value.asStringList()); break;
    case Value::Kind::reference: *out << "reference " << value.asReference()->recordName; break;
  }
}

}  // namespace wayferry::cloud

namespace wayferry::cloud::testing {
namespace {

class MemoryStore final : public TestStore {
public:
  std::shared_ptr<EngineContainer> client() override { return MemoryEngine::makeContainer(engine_); }
  std::shared_ptr<EngineContainer> client(const std::filesystem::path&) override { return nullptr; }
  std::filesystem::path keyFile() const override { return {}; }
  void tamper(const std::string& recordName, const std::function<void(Bytes&)>& edit) override {
    engine_->editStored(recordName, edit);
  }
  void sql(const std::string&) override {}

private:
  std::shared_ptr<MemoryEngine> engine_ = std::make_shared<MemoryEngine>();
};

class SqliteStore final : public TestStore {
public:
  std::shared_ptr<EngineContainer> client() override { return client(keyFile()); }
  std::shared_ptr<EngineContainer> client(const std::filesystem::path& keyFile) override {
    return SqliteEngine::open("iCloud.test", {file(), keyFile, ""});
  }
  std::filesystem::path keyFile() const override { return folder_.path() / "config" / "key"; }
  void tamper(const std::string& recordName, const std::function<void(Bytes&)>& edit) override {
    sqlite3* db = nullptr;
    if (sqlite3_open(file().c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open the test store");
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT fields FROM records WHERE name = ?1 AND deleted = 0", -1, &read, nullptr);
    sqlite3_bind_text(read, 1, recordName.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(read) != SQLITE_ROW) {
      sqlite3_finalize(read);
      sqlite3_close(db);
      throw std::runtime_error("no record " + recordName + " to tamper with");
    }
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(read, 0));
    Bytes fields(p, p + sqlite3_column_bytes(read, 0));
    sqlite3_finalize(read);
    edit(fields);
    sqlite3_stmt* write = nullptr;
    sqlite3_prepare_v2(db, "UPDATE records SET fields = ?2 WHERE name = ?1 AND deleted = 0", -1, &write, nullptr);
    sqlite3_bind_text(write, 1, recordName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(write, 2, fields.data(), static_cast<int>(fields.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(write);
    sqlite3_finalize(write);
    sqlite3_close(db);
    if (rc != SQLITE_DONE) throw std::runtime_error("could not tamper with " + recordName);
  }
  void sql(const std::string& statement) override {
    sqlite3* db = nullptr;
    sqlite3_open(file().c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
  }
  std::filesystem::path file() const { return folder_.path() / "data" / "store.sqlite"; }

private:
  TempFolder folder_;
};

// A schema of its own on the test server, dropped at the end.
class PostgresStore final : public TestStore {
public:
  explicit PostgresStore(std::string connection) : connection_(std::move(connection)) {
    for (char c : newUUIDString())
      if (c != '-') schema_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  ~PostgresStore() override {
    PGconn* conn = PQconnectdb(connection_.c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
      PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
      const std::string drop = "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE";
      PQclear(PQexec(conn, drop.c_str()));
    }
    PQfinish(conn);
  }
  std::shared_ptr<EngineContainer> client() override { return client(keyFile()); }
  std::shared_ptr<EngineContainer> client(const std::filesystem::path& keyFile) override {
    return PostgresEngine::open("iCloud.test", {connection_, schema_, keyFile});
  }
  std::filesystem::path keyFile() const override { return folder_.path() / "key"; }
  void tamper(const std::string& recordName, const std::function<void(Bytes&)>& edit) override {
    PGconn* conn = PQconnectdb(connection_.c_str());
    const std::string table = schema_ + ".records";
    const std::string select = "SELECT fields FROM " + table + " WHERE name = $1 AND NOT deleted";
    const char* values[2] = {recordName.c_str(), nullptr};
    PGresult* r = PQexecParams(conn, select.c_str(), 1, nullptr, values, nullptr, nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      PQclear(r);
      PQfinish(conn);
      throw std::runtime_error("no record " + recordName + " to tamper with");
    }
    auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, 0, 0));
    Bytes fields(p, p + PQgetlength(r, 0, 0));
    PQclear(r);
    edit(fields);
    const std::string update = "UPDATE " + table + " SET fields = $2 WHERE name = $1 AND NOT deleted";
    values[1] = reinterpret_cast<const char*>(fields.data());
    const int lengths[2] = {0, static_cast<int>(fields.size())};
    const int formats[2] = {0, 1};
    r = PQexecParams(conn, update.c_str(), 2, nullptr, values, lengths, formats, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("could not tamper with " + recordName);
  }
  void sql(const std::string& statement) override {
    PGconn* conn = PQconnectdb(connection_.c_str());
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    const std::string path = "SET search_path TO " + schema_;
    PQclear(PQexec(conn, path.c_str()));
    PGresult* r = PQexec(conn, statement.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    const std::string message = PQerrorMessage(conn);
    PQclear(r);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("SQL failed: " + message);
  }
  const std::string& schema() const { return schema_; }

private:
  std::string connection_;
  std::string schema_ = "t_";
  TempFolder folder_;
};

}  // namespace

std::string testServerConnection(std::string& why) {
  const char* connection = std::getenv("WAYFERRY_TEST_POSTGRES");
  if (!connection || !connection[0]) {
    why = "no test PostgreSQL server: run scripts/testdb up and export the WAYFERRY_TEST_POSTGRES it prints";
    return {};
  }
  PGconn* conn = PQconnectdb(connection);
  const bool ok = PQstatus(conn) == CONNECTION_OK;
  if (!ok) why = std::string("the test PostgreSQL server cannot be reached: ") + PQerrorMessage(conn);
  PQfinish(conn);
  return ok ? std::string(connection) : std::string();
}

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wayferry-cloud-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> testEngines() { return {"memory", "sqlite", "postgres"}; }

std::unique_ptr<TestStore> openTestStore(const std::string& engine, std::string& why) {
  if (engine == "memory") return std::make_unique<MemoryStore>();
  if (engine == "sqlite") return std::make_unique<SqliteStore>();
  if (engine == "postgres") {
    auto connection = testServerConnection(why);
    if (connection.empty()) return nullptr;
    return std::make_unique<PostgresStore>(std::move(connection));
  }
  why = "unknown engine " + engine;
  return nullptr;
}

}  // namespace wayferry::cloud::testing
