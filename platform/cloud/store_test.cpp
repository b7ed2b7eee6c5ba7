// What only the stores with files or servers have: where the SQLite file lives and who may read
// it, files that are not ours, encryption at rest, the key file, and an unreachable server.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "platform/cloud/encryption.hpp"
#include "platform/cloud/open.hpp"
#include "platform/cloud/postgres_engine.hpp"
#include "platform/cloud/sqlite_engine.hpp"
#include "platform/cloud/testing/stores.hpp"

extern char** environ;

namespace wayferry::cloud {
namespace {

using wayferry::testing::TestLoop;
namespace fs = std::filesystem;

const ZoneID kZone{"Wayferry"};

// A value that may be absent, for comparisons that fail instead of crashing.
std::optional<Value> valueOf(const Value* value) { return value ? std::optional<Value>(*value) : std::nullopt; }

const std::string kSecret = "secret-instance-name-7f3a";
const std::string kPlain = "plain-device-name-5c1e";

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of the CloudError that loading the key from `file` throws; empty when it loads.
std::string failureOfLoad(const fs::path& file) {
  try {
    ValueSealer::loadKey(file);
  } catch (const CloudError& e) {
    return e.what();
  }
  return {};
}

// The endings of the store file, its log and the log's index.
constexpr std::array<const char*, 3> kStoreFileEndings = {"", "-wal", "-shm"};

// The contents of the store file, its log and the log's index; nullopt for one that is not there.
std::vector<std::optional<std::string>> storeFiles(const fs::path& file) {
  std::vector<std::optional<std::string>> files;
  for (const char* suffix : kStoreFileEndings) {
    const fs::path path = file.string() + suffix;
    files.push_back(fs::exists(path) ? std::optional(contents(path)) : std::nullopt);
  }
  return files;
}

constexpr const char* kLogDamageVariable = "WAYFERRY_STORE_TEST_LOG_DAMAGE";
constexpr const char* kLogFileVariable = "WAYFERRY_STORE_TEST_LOG_FILE";

// The second process of damageInTheLog: it commits the damage to the log and is killed before the
// log is folded into the file.
TEST(StoreFileChild, DamagesTheLogAndIsKilled) {
  const char* damage = std::getenv(kLogDamageVariable);
  if (!damage) GTEST_SKIP() << "runs only as the child of the damaged-log cases";
  sqlite3* db = nullptr;
  if (sqlite3_open(std::getenv(kLogFileVariable), &db) != SQLITE_OK) std::_Exit(2);
  if (sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr) != SQLITE_OK) std::_Exit(3);
  if (sqlite3_exec(db, damage, nullptr, nullptr, nullptr) != SQLITE_OK) std::_Exit(4);
  ::raise(SIGKILL);
}

// Commits `damage` to the log of the store `file` in a second process killed with SIGKILL right
// after, so the damage is in the log only.
void damageInTheLog(const fs::path& file, const std::string& damage) {
  std::vector<std::string> env = {std::string(kLogDamageVariable) + "=" + damage,
                                  std::string(kLogFileVariable) + "=" + file.string()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=StoreFileChild.DamagesTheLogAndIsKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0) << "posix_spawn failed";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child did not die by SIGKILL after its writes (exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
      << ")";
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
    return {folder_.path() / storeName_, folder_.path() / key, ""};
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
  // containing `words`, and leaves it, its log and the log's index as they were.
  void expectRefused(const fs::path& file, const std::string& words) {
    const auto before = storeFiles(file);
    try {
      auto cloud = SqliteEngine::open("iCloud.test", options());
      run(cloud->fetchRecord(RecordID{"device|_remotepairing._tcp", kZone}));
      ADD_FAILURE() << "opened " << file;
    } catch (const CloudError& e) {
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
    const auto after = storeFiles(file);
    for (std::size_t i = 0; i < before.size(); ++i) {
      const auto size = [](const std::optional<std::string>& f) { return f ? std::to_string(f->size()) : "no"; };
      EXPECT_TRUE(after[i] == before[i]) << file.string() << kStoreFileEndings[i] << " changed: " << size(before[i])
                                         << " bytes before, " << size(after[i]) << " after";
    }
  }

  TestLoop loop_;
  testing::TempFolder folder_;
  std::string storeName_ = "store.sqlite";
};

TEST_F(StoreFileTest, DefaultFileAndKeyLiveInTheUsersFoldersForTheOwnerOnly) {
  ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
  ::unsetenv(PostgresEngine::kSettingVariable);
  auto cloud = openContainer("iCloud.app.wayferry");
  run(cloud->privateCloudDatabase()->modifyRecordZones({kZone}, {}));
  run(cloud->privateCloudDatabase()->recordZoneChanges(kZone, std::nullopt));  // the key is made here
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

TEST_F(StoreFileTest, EncryptedValuesAreNeverInTheFile) {
  seed(options());
  const auto file = folder_.path() / "store.sqlite";
  const auto raw = contents(file) + contents(file.string() + "-wal");
  EXPECT_NE(raw.find(kPlain), std::string::npos);
  EXPECT_EQ(raw.find(kSecret), std::string::npos);

  // The key is made once and kept: a second client reads the value back.
  auto same = SqliteEngine::open("iCloud.test", options());
  const RecordID id{"device|_remotepairing._tcp", kZone};
  EXPECT_EQ(valueOf(run(same->fetchRecord(id)).encryptedValue("instanceName")), Value::string(kSecret));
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
    sqlite3_exec(db, "PRAGMA user_version = 3", nullptr, nullptr, nullptr);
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

// A store of ours that lacks a table or column its schema version needs is refused before
// anything is written to it: not brought up to date first, and no side file is left beside it.
// The same when the damage is still in the log of a writer that was killed: the log is not
// folded into the file, and the file, the log and its index stay as they were.
TEST_F(StoreFileTest, AStoreOfOursMissingPartsOfItsSchemaIsRefusedBeforeAnyWrite) {
  storeName_ = "a store #1?%20.sqlite";  // characters that a URI of the file must escape
  const auto file = folder_.path() / storeName_;
  struct Case {
    const char* damage;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"DROP TABLE sealing; DROP TABLE records; PRAGMA user_version = 1", "it has no table \u201Crecords\u201D"},
      {"DROP TABLE sealing", "it has no table \u201Csealing\u201D"},
      {"ALTER TABLE records DROP COLUMN fields", "its table \u201Crecords\u201D has no column \u201Cfields\u201D"},
      {"DROP TABLE zones; CREATE TABLE zones (owner TEXT, name TEXT, incarnation INTEGER, last_position INTEGER, "
       "deleted INTEGER)",
       "the column \u201Cowner\u201D of its table \u201Czones\u201D is not in its key"},
      {"DROP TABLE sealing; CREATE TABLE sealing (id INTEGER PRIMARY KEY); PRAGMA user_version = 1",
       "its table \u201Csealing\u201D has no column \u201Ckey_check\u201D"},
  };
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) names.insert(entry.path().filename().string());
    return names;
  };
  for (const bool inLog : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(inLog ? "in the log: " : "in the file: ") + c.damage);
      seed(options());
      if (inLog) {
        ASSERT_NO_FATAL_FAILURE(damageInTheLog(file, c.damage));
        ASSERT_EQ(entries(), (std::set<std::string>{"key", storeName_, storeName_ + "-shm", storeName_ + "-wal"}));
      } else {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, c.damage, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
        ASSERT_EQ(entries(), (std::set<std::string>{"key", storeName_}));
      }
      const auto before = entries();
      expectRefused(file, "is damaged (" + c.words + "); it was left untouched.");
      EXPECT_EQ(entries(), before);
      for (const char* suffix : kStoreFileEndings) fs::remove(file.string() + suffix);
    }
  }

  // A log whose index is gone (copied without it, say) cannot be read without making the index
  // anew, but it is still not folded into the file.
  seed(options());
  ASSERT_NO_FATAL_FAILURE(damageInTheLog(file, cases[1].damage));
  fs::remove(file.string() + "-shm");
  const auto before = storeFiles(file);
  EXPECT_THROW(run(SqliteEngine::open("iCloud.test", options())->fetchRecord(RecordID{"device|_remotepairing._tcp", kZone})),
               CloudError);
  const auto after = storeFiles(file);
  EXPECT_TRUE(after[0] == before[0]) << "the file changed";
  EXPECT_TRUE(after[1] == before[1]) << "the log changed";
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

  sql("UPDATE " + schema + ".meta SET value = '3' WHERE key = 'schema_version'");
  auto newer = PostgresEngine::open("iCloud.test", {connection, schema, folder.path() / "key"});
  try {
    loop.run(newer->userRecordID());
    ADD_FAILURE() << "a newer schema was used";
  } catch (const CloudError& e) {
    EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
  }
  EXPECT_EQ(sql("SELECT value FROM " + schema + ".meta WHERE key = 'schema_version'"), "3");
  sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  PQfinish(conn);
}


// --- Keys, ownership and positions on the stores that keep files or a server ------------------

// One store, its first machine (the default client and key file), and the calls that need a key.
class KeyedStoreTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    std::string why;
    store_ = testing::openTestStore(GetParam(), why);
    if (!store_) GTEST_SKIP() << why;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return loop_.run(std::move(task));
  }

  static Record secretRecord(const std::string& name) {
    Record record("DeviceService", RecordID{name, kZone});
    record.setValue("deviceName", Value::string(kPlain));
    record.setEncryptedValue("instanceName", Value::string(kSecret));
    return record;
  }

  // The code of the CloudError that fetching `id` throws; 0 when it succeeds.
  int codeOfFetch(Database& db, const RecordID& id) {
    try {
      run(db.fetchRecord(id));
    } catch (const CloudError& e) {
      return e.codeNumber();
    }
    return 0;
  }

  // The text of the CloudError that `call` throws; empty when it succeeds.
  static std::string failureOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const CloudError& e) {
      return e.what();
    }
    return {};
  }

  TestLoop loop_;
  std::unique_ptr<testing::TestStore> store_;
  testing::TempFolder folder_;
};

TEST_P(KeyedStoreTest, AMissingOrOtherKeyIsRefusedWithAdviceAndNeverSealsAnything) {
  enum class SecondKey { missing, other, copied };
  struct Case {
    const char* name;
    bool firstMachineSeals;  // the first machine saves a sealed value (else it only reads)
    bool firstMachineUses;   // the first machine uses the store at all (else the store is fresh)
    bool forgetCheck;        // the store predates key checks
    SecondKey key;
    const char* refusal;     // words of the second machine's error, or nullptr when it works
    bool copyRightKeyAfter;
  };
  const std::vector<Case> cases = {
      {"missing key, sealed values present", true, true, false, SecondKey::missing, "has no Wayferry encryption key", false},
      {"missing key, key in use but nothing sealed yet", false, true, false, SecondKey::missing,
       "has no Wayferry encryption key", false},
      {"wrong key", true, true, false, SecondKey::other, "is not the key that sealed", false},
      {"right key copied after a wrong one", true, true, false, SecondKey::other, "is not the key that sealed", true},
      {"right key copied after none", true, true, false, SecondKey::missing, "has no Wayferry encryption key", true},
      {"copied key", true, true, false, SecondKey::copied, nullptr, false},
      {"fresh store", false, false, false, SecondKey::missing, nullptr, false},
      {"store from before key checks, wrong key", true, true, true, SecondKey::other, "is not the key that sealed", false},
      {"store from before key checks, copied key", true, true, true, SecondKey::copied, nullptr, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    store_ = testing::openTestStore(GetParam(), why);  // a new store per case
    ASSERT_TRUE(store_) << why;
    const RecordID id{"device-" + std::to_string(++round), kZone};
    auto first = store_->client();
    if (c.firstMachineUses) {
      run(first->modifyRecordZones({kZone}, {}));
      if (c.firstMachineSeals) run(first->saveRecord(secretRecord(id.recordName)));
      run(first->recordZoneChanges(kZone, std::nullopt));
    }
    if (c.forgetCheck) {  // back to schema 1, which had no key check
      store_->sql(GetParam() == "sqlite" ? "DROP TABLE sealing; PRAGMA user_version = 1"
                                         : "DELETE FROM meta WHERE key = 'key_check'; "
                                           "UPDATE meta SET value = '1' WHERE key = 'schema_version'");
    }

    const auto secondKey = folder_.path() / ("second-" + std::to_string(round)) / "cloud.key";
    fs::create_directories(secondKey.parent_path());
    if (c.key == SecondKey::other) ValueSealer::createKey(secondKey);
    if (c.key == SecondKey::copied) fs::copy_file(store_->keyFile(), secondKey);
    auto second = store_->client(secondKey);
    run(second->modifyRecordZones({kZone}, {}));  // needs no key

    const auto read = [&] { run(second->recordZoneChanges(kZone, std::nullopt)); };
    if (c.refusal) {
      for (const auto& call : std::vector<std::function<void()>>{
               read, [&] { run(second->fetchRecord(id)); }, [&] { run(second->saveRecord(secretRecord("intruder"))); }}) {
        const auto text = failureOf(call);
        SCOPED_TRACE(text);
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        EXPECT_NE(text.find("Copy cloud.key from the machine that made it to " + secondKey.string()), std::string::npos)
            << text;
      }
      if (c.key == SecondKey::missing) {
        EXPECT_FALSE(fs::exists(secondKey)) << "a key was made";
      }
      // Nothing was sealed with the wrong key: the first machine reads everything.
      EXPECT_EQ(codeOfFetch(*first, RecordID{"intruder", kZone}), static_cast<int>(ErrorCode::unknownItem));
    }
    if (c.copyRightKeyAfter) {
      fs::copy_file(store_->keyFile(), secondKey, fs::copy_options::overwrite_existing);
      ::chmod(secondKey.c_str(), 0600);
    }
    if (!c.refusal || c.copyRightKeyAfter) {
      EXPECT_EQ(failureOf(read), "");
      if (c.firstMachineSeals) {
        EXPECT_EQ(valueOf(run(second->fetchRecord(id)).encryptedValue("instanceName")), Value::string(kSecret));
      }
      run(second->saveRecord(secretRecord("from-second")));
      // What the second machine sealed, the first opens.
      if (c.firstMachineUses) {
        auto fromSecond = run(first->fetchRecord(RecordID{"from-second", kZone}));
        EXPECT_TRUE(fromSecond.unopenedValues().empty());
        EXPECT_EQ(valueOf(fromSecond.encryptedValue("instanceName")), Value::string(kSecret));
      }
      EXPECT_EQ(mode(secondKey), 0600);
      EXPECT_EQ(fs::file_size(secondKey), 32u);
    }
  }
}


TEST_P(KeyedStoreTest, PositionsAreWholeNumbersAndRunningOutIsAnError) {
  auto client = store_->client();
  run(client->modifyRecordZones({kZone}, {}));
  for (const char* name : {"a", "b", "c"}) run(client->saveRecord(secretRecord(name)));

  // The last position: a save fails instead of wrapping, and the zone reads as before.
  store_->sql("UPDATE zones SET last_position = 9223372036854775807");
  const auto text = failureOf([&] { run(client->saveRecord(secretRecord("d"))); });
  EXPECT_NE(text.find("every change position"), std::string::npos) << text;
  EXPECT_EQ(codeOfFetch(*client, RecordID{"d", kZone}), static_cast<int>(ErrorCode::unknownItem));

  if (GetParam() != "sqlite") return;  // PostgreSQL's columns hold only integers
  // Text where SQLite expects a position: an error, not a read that starts over for ever.
  store_->sql("UPDATE records SET position = 'later' WHERE name IN ('a', 'b')");
  client->setPageSize(1);
  std::optional<ChangeToken> token;
  std::string failure;
  for (int page = 0; page < 50 && failure.empty(); ++page) {
    failure = failureOf([&] {
      auto next = run(client->recordZoneChanges(kZone, token));
      token = next.changeToken;
      if (!next.moreComing) throw CloudError(ErrorCode::internalError, "ended without noticing");
    });
  }
  EXPECT_NE(failure.find("damaged"), std::string::npos) << failure;
}

INSTANTIATE_TEST_SUITE_P(Engines, KeyedStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_F(StoreFileTest, AFifoAtTheKeyOrStorePathIsRefusedWithoutWaiting) {
  const auto key = folder_.path() / "cloud.key";
  const auto file = folder_.path() / "store.sqlite";
  for (const auto& fifo : {key, file}) {
    SCOPED_TRACE(fifo.string());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] {
      if (fifo == key) return failureOfLoad(fifo);
      try {
        SqliteEngine::open("iCloud.test", options());
      } catch (const CloudError& e) {
        return std::string(e.what());
      }
      return std::string();
    });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Release the reader that waits for a writer, so the test ends.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "opening waited on a FIFO";
    }
    EXPECT_NE(reading.get().find("not a regular file"), std::string::npos);
    fs::remove(fifo);
  }
}

// Run as root only (it hands files to another user).
TEST_F(StoreFileTest, FilesAndFoldersOfAnotherUserOrWritableByOthersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t nobody = 65534;
  seed(options());
  const auto key = folder_.path() / "key";
  const auto file = folder_.path() / "store.sqlite";
  const auto opening = [&] {
    try {
      auto cloud = SqliteEngine::open("iCloud.test", options());
      run(cloud->recordZoneChanges(kZone, std::nullopt));
    } catch (const CloudError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  ASSERT_EQ(opening(), "");
  struct Case {
    const char* name;
    fs::path path;
    uid_t owner;
    int mode;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"key file of another user", key, nobody, 0600, "belongs to another user"},
      {"store file of another user, writable by all", file, nobody, 0666, "belongs to another user"},
      {"folder of another user, writable by all", folder_.path(), nobody, 0777, "belongs to another user"},
      {"own folder writable by others", folder_.path(), 0, 0777, ""},  // ours: tightened to 0700
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), static_cast<mode_t>(c.mode)), 0);
    const auto text = opening();
    if (c.words[0]) {
      EXPECT_NE(text.find(c.words), std::string::npos) << text;
      EXPECT_NE(text.find(c.path.string()), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    ::chown(c.path.c_str(), before.st_uid, static_cast<gid_t>(-1));
    ::chmod(c.path.c_str(), before.st_mode & 07777);
  }
  EXPECT_EQ(mode(folder_.path()), 0700);
}

TEST_F(StoreFileTest, AnExistingZoneNeedsNoWriteLockThatAnotherWriterHolds) {
  seed(options());
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((folder_.path() / "store.sqlite").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto cloud = SqliteEngine::open("iCloud.test", options());
  const auto start = std::chrono::steady_clock::now();
  auto result = run(cloud->modifyRecordZones({kZone}, {}));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.saved.size(), 1u);
  EXPECT_TRUE(result.saved[0].second.ok());
  EXPECT_LT(waited, std::chrono::seconds(2));
  // Reads go on meanwhile too.
  EXPECT_EQ(run(cloud->recordZoneChanges(kZone, std::nullopt)).modifications.size(), 1u);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

}  // namespace
}  // namespace wayferry::cloud
