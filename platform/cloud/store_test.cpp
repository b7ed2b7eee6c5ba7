// What only the stores with files or servers have: where the SQLite file lives and who may read
// it, files that are not ours, encryption at rest, the key file, and an unreachable server.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kit/core/testing/test_loop.hpp"
#include "platform/cloud/encryption.hpp"
#include "platform/cloud/open.hpp"
#include "platform/cloud/postgres_engine.hpp"
#include "platform/cloud/sqlite_engine.hpp"
#include "platform/cloud/testing/stores.hpp"

namespace wayferry::cloud {
namespace {

using wayferry::testing::TestLoop;
namespace fs = std::filesystem;

const ZoneID kZone{"Wayferry"};
const std::string kSecret = "secret-instance-name-7f3a";
const std::string kPlain = "plain-device-name-5c1e";

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class StoreFileTest : public ::testing::Test {
protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return loop_.run(std::move(task));
  }

  SqliteEngine::Options options(const std::string& key = "key") {
    return {folder_.path() / "store.sqlite", folder_.path() / key, ""};
  }

  // A store holding one record with a plain and an encrypted value; the engine is closed after.
  void seed(const SqliteEngine::Options& o, int extra = 0) {
    auto cloud = SqliteEngine::open("iCloud.test", o);
    run(cloud->modifyRecordZones({kZone}, {}));
    Record record("DeviceService", RecordID{"device|_remotepairing._tcp", kZone});
    record.setValue("deviceName", Value::string(kPlain));
    record.setEncryptedValue("instanceName", Value::string(kSecret));
    run(cloud->saveRecord(record));
    for (int i = 0; i < extra; ++i) {
      Record filler("DeviceService", RecordID{"filler" + std::to_string(i), kZone});
      filler.setValue("padding", Value::string(std::string(200, 'x')));
      run(cloud->saveRecord(filler));
    }
  }

  // Opening, or the first call (which opens the file), fails with a sentence naming the file and
  // containing `words`, and leaves it as it was.
  void expectRefused(const fs::path& file, const std::string& words) {
    const auto before = contents(file);
    try {
      auto cloud = SqliteEngine::open("iCloud.test", options());
      run(cloud->fetchRecord(RecordID{"device|_remotepairing._tcp", kZone}));
      ADD_FAILURE() << "opened " << file;
    } catch (const CloudError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
    EXPECT_EQ(contents(file), before);
  }

  TestLoop loop_;
  testing::TempFolder folder_;
};

TEST_F(StoreFileTest, DefaultFileAndKeyLiveInTheUsersFoldersForTheOwnerOnly) {
  ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
  ::unsetenv(PostgresEngine::kSettingVariable);
  auto cloud = openContainer("iCloud.app.wayferry");
  run(cloud->privateCloudDatabase()->modifyRecordZones({kZone}, {}));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");

  const auto file = folder_.path() / "data" / "wayferry" / "iCloud.app.wayferry.cloud.sqlite";
  const auto key = folder_.path() / "config" / "wayferry" / "cloud.key";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode(file.parent_path()), 0700);
  EXPECT_EQ(mode(file), 0600);
  EXPECT_EQ(mode(key.parent_path()), 0700);
  EXPECT_EQ(mode(key), 0600);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(run(cloud->accountStatus()), AccountStatus::available);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  EXPECT_THROW(openContainer("../escape"), CloudError);
}

TEST_F(StoreFileTest, EncryptedValuesAreNeverInTheFileAndAnotherKeyCannotReadThem) {
  seed(options());
  const auto file = folder_.path() / "store.sqlite";
  const auto raw = contents(file) + contents(file.string() + "-wal");
  EXPECT_NE(raw.find(kPlain), std::string::npos);
  EXPECT_EQ(raw.find(kSecret), std::string::npos);

  // The key is made once and kept: a second client reads the value back.
  auto same = SqliteEngine::open("iCloud.test", options());
  const RecordID id{"device|_remotepairing._tcp", kZone};
  EXPECT_EQ(*run(same->fetchRecord(id)).encryptedValue("instanceName"), Value::string(kSecret));

  // Another key: an error naming the record, in a fetch and as the record's page entry.
  auto other = SqliteEngine::open("iCloud.test", options("other-key"));
  try {
    run(other->fetchRecord(id));
    ADD_FAILURE() << "read with the wrong key";
  } catch (const CloudError& e) {
    EXPECT_NE(std::string(e.what()).find("device|_remotepairing._tcp"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
  }
  auto page = run(other->recordZoneChanges(kZone, std::nullopt));
  ASSERT_EQ(page.modifications.size(), 1u);
  EXPECT_FALSE(page.modifications[0].second.ok());
}

TEST_F(StoreFileTest, FilesThatAreNotOursOrNewerOrDamagedAreRefusedAndLeftAlone) {
  const auto file = folder_.path() / "store.sqlite";
  {
    std::ofstream(file) << "hello, not a database\n";
    expectRefused(file, "not a Wayferry cloud store");
    fs::remove(file);
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('mine')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    expectRefused(file, "not a Wayferry cloud store");
    fs::remove(file);
  }
  {
    seed(options());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    expectRefused(file, "newer version");
    fs::remove(file);
  }
  {
    seed(options(), 100);
    const auto size = fs::file_size(file);
    ASSERT_GT(size, 4u * 4096u);
    {
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(2 * 4096);
      const std::string garbage(4096, '\x5A');
      out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    expectRefused(file, "damaged");
  }
}

TEST_F(StoreFileTest, OpeningWaitsForAnotherWriterOnTheEnginesThreadNotTheCallers) {
  seed(options());
  const auto file = folder_.path() / "store.sqlite";
  // Another process's connection (sqlite3, say) holds the file exclusively.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  auto cloud = SqliteEngine::open("iCloud.test", options());
  EXPECT_LT(elapsed(), 0.5) << "open waited for the other writer";

  // The first call opens the file and waits for it on the engine's thread; the caller's loop runs on.
  const RecordID id{"device|_remotepairing._tcp", kZone};
  auto fetch = wayferry::testing::spawnTask(loop_.executor(), cloud->fetchRecord(id));
  loop_.waitFor([&] { return elapsed() > 1.0; }, std::chrono::seconds(5));
  EXPECT_FALSE(fetch->isResumed()) << "the call did not wait for the other writer";
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_EQ(*run(fetch->wait()).encryptedValue("instanceName"), Value::string(kSecret));
}

TEST(ValueSealerTest, SealedValuesOpenOnlyUnchangedWithTheirKeyAndAssociatedData) {
  ValueSealer sealer(ValueSealer::randomKey());
  const Bytes plain{'p', 'o', 'r', 't'};
  const auto sealed = sealer.seal(plain, "record|key");
  EXPECT_NE(sealer.seal(plain, "record|key"), sealed);  // a fresh nonce each time
  EXPECT_EQ(sealer.open(sealed, "record|key"), plain);
  EXPECT_EQ(sealer.open(sealed, "other|key"), std::nullopt);
  EXPECT_EQ(ValueSealer(ValueSealer::randomKey()).open(sealed, "record|key"), std::nullopt);
  for (std::size_t i : {std::size_t{0}, std::size_t{13}, sealed.size() - 1}) {
    auto tampered = sealed;
    tampered[i] ^= 0x01;
    EXPECT_EQ(sealer.open(tampered, "record|key"), std::nullopt) << i;
  }
  EXPECT_EQ(sealer.open(Bytes(10, 0), "record|key"), std::nullopt);
  EXPECT_EQ(sealer.open(sealer.seal(Bytes{}, "a"), "a"), Bytes{});
}

TEST(ValueSealerTest, KeyFileIsMadeOnceAndRefusedWhenOthersMayReadIt) {
  testing::TempFolder folder;
  const auto file = folder.path() / "nested" / "cloud.key";
  const auto key = ValueSealer::loadOrCreateKey(file);
  EXPECT_EQ(ValueSealer::loadOrCreateKey(file), key);
  EXPECT_NE(ValueSealer::loadOrCreateKey(folder.path() / "second.key"), key);
  ::chmod(file.c_str(), 0644);
  try {
    ValueSealer::loadOrCreateKey(file);
    ADD_FAILURE() << "a readable key file was used";
  } catch (const CloudError& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  ::chmod(file.c_str(), 0600);
  std::ofstream(file, std::ios::app) << "x";
  EXPECT_THROW(ValueSealer::loadOrCreateKey(file), CloudError);
}

TEST(PostgresStoreTest, UnreachableServerIsAnErrorNamingItNotACrash) {
  testing::TempFolder folder;
  TestLoop loop;
  auto cloud = PostgresEngine::open(
      "iCloud.test", {"host=" + (folder.path() / "no-server").string() + " user=nobody dbname=none connect_timeout=2", "",
                      folder.path() / "key"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      loop.run(cloud->accountStatus());
      ADD_FAILURE() << "an unreachable server answered";
    } catch (const CloudError& e) {
      EXPECT_EQ(e.code(), ErrorCode::networkFailure);
      EXPECT_NE(std::string(e.what()).find("no-server"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(loop.run(cloud->userRecordID()), CloudError);
  EXPECT_THROW(loop.run(cloud->fetchRecord(RecordID{"r", kZone})), CloudError);
}

TEST(PostgresStoreTest, EncryptedAtRestRoleIsTheAccountAndNewerSchemaIsRefused) {
  std::string why;
  const auto connection = testing::testServerConnection(why);
  if (connection.empty()) GTEST_SKIP() << why;
  testing::TempFolder folder;
  TestLoop loop;
  const std::string schema = "t_encrypted_" + std::to_string(::getpid());
  PGconn* conn = PQconnectdb(connection.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  const auto sql = [&](const std::string& text) {
    PGresult* r = PQexec(conn, text.c_str());
    std::string first = PQntuples(r) > 0 ? std::string(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0)) : std::string();
    PQclear(r);
    return first;
  };
  sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  {
    auto cloud = PostgresEngine::open("iCloud.test", {connection, schema, folder.path() / "key"});
    EXPECT_EQ(loop.run(cloud->userRecordID()).recordName, "_" + sql("SELECT session_user"));
    loop.run(cloud->modifyRecordZones({kZone}, {}));
    Record record("DeviceService", RecordID{"device", kZone});
    record.setValue("deviceName", Value::string(kPlain));
    record.setEncryptedValue("instanceName", Value::string(kSecret));
    loop.run(cloud->saveRecord(record));
  }
  const auto stored = sql("SELECT encode(fields, 'escape') FROM " + schema + ".records");
  EXPECT_NE(stored.find(kPlain), std::string::npos);
  EXPECT_EQ(stored.find(kSecret), std::string::npos);

  sql("UPDATE " + schema + ".meta SET value = '2' WHERE key = 'schema_version'");
  auto newer = PostgresEngine::open("iCloud.test", {connection, schema, folder.path() / "key"});
  try {
    loop.run(newer->userRecordID());
    ADD_FAILURE() << "a newer schema was used";
  } catch (const CloudError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
  }
  EXPECT_EQ(sql("SELECT value FROM " + schema + ".meta WHERE key = 'schema_version'"), "2");
  sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  PQfinish(conn);
}

}  // namespace
}  // namespace wayferry::cloud
