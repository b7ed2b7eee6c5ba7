#include "platform/cloud/testing/stores.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/cloud/memory_engine.hpp"
#include "platform/cloud/postgres_engine.hpp"
#include "platform/cloud/sqlite_engine.hpp"

#include <libpq-fe.h>

#include "kit/core/uuid.hpp"

namespace wayferry::cloud::testing {
namespace {

class MemoryStore final : public TestStore {
public:
  std::shared_ptr<EngineContainer> client() override { return MemoryEngine::makeContainer(engine_); }

private:
  std::shared_ptr<MemoryEngine> engine_ = std::make_shared<MemoryEngine>();
};

class SqliteStore final : public TestStore {
public:
  std::shared_ptr<EngineContainer> client() override {
    return SqliteEngine::open("iCloud.test", {folder_.path() / "data" / "store.sqlite", folder_.path() / "config" / "key", ""});
  }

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
  std::shared_ptr<EngineContainer> client() override {
    return PostgresEngine::open("iCloud.test", {connection_, schema_, folder_.path() / "key"});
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
