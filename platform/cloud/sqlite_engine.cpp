#include "platform/cloud/sqlite_engine.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "kit/core/uuid.hpp"
#include "platform/cloud/files.hpp"

namespace wayferry::cloud {
namespace {

// "WFCS" in the header's application ID field marks a store of ours.
constexpr std::uint32_t kApplicationID = 0x57464353;
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema = R"sql(
CREATE TABLE store (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  store_id TEXT NOT NULL,
  last_incarnation INTEGER NOT NULL
);
CREATE TABLE zones (
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  incarnation INTEGER NOT NULL,
  last_position INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  PRIMARY KEY (owner, name)
) WITHOUT ROWID;
CREATE TABLE records (
  owner TEXT NOT NULL,
  zone TEXT NOT NULL,
  name TEXT NOT NULL,
  record_type TEXT NOT NULL,
  change_tag TEXT NOT NULL,
  position INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  fields BLOB NOT NULL,
  PRIMARY KEY (owner, zone, name)
);
CREATE INDEX records_by_position ON records (owner, zone, position);
CREATE TABLE sealing (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  key_check BLOB NOT NULL
);
)sql";

// What schema 1 lacks.
constexpr const char* kUpgradeFrom1 = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS sealing (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  key_check BLOB NOT NULL
);
PRAGMA user_version = 2;
COMMIT;
)sql";

// The tables and columns the engine uses, and the schema version that brought each table.
struct ColumnUse {
  const char* name;
  bool inKey;  // part of the table's primary key
};
struct TableUse {
  const char* name;
  int since;
  std::vector<ColumnUse> columns;
};
const std::vector<TableUse>& tablesUsed() {
  static const std::vector<TableUse> tables = {
      {"store", 1, {{"id", true}, {"store_id", false}, {"last_incarnation", false}}},
      {"zones",
       1,
       {{"owner", true}, {"name", true}, {"incarnation", false}, {"last_position", false}, {"deleted", false}}},
      {"records",
       1,
       {{"owner", true}, {"zone", true}, {"name", true}, {"record_type", false}, {"change_tag", false},
        {"position", false}, {"deleted", false}, {"fields", false}}},
      {"sealing", 2, {{"id", true}, {"key_check", false}}},
  };
  return tables;
}

std::string inQuotes(const std::string& s) { return "\u201C" + s + "\u201D"; }

// The refusals of a file that is left as it was, told apart from the errors met while reading it.
class Refusal : public CloudError {
public:
  using CloudError::CloudError;
};
Refusal notOurStore(const std::filesystem::path& file, const std::string& why) {
  return Refusal(ErrorCode::internalError,
                 "The file " + file.string() + " is not a Wayferry cloud store (" + why + "); it was left untouched.");
}
Refusal damagedStore(const std::filesystem::path& file, const std::string& what) {
  return Refusal(ErrorCode::internalError,
                 "The cloud store " + file.string() + " is damaged (" + what + "); it was left untouched.");
}
Refusal newerStore(const std::filesystem::path& file, std::int64_t version, int readable) {
  return Refusal(ErrorCode::internalError,
                 "The cloud store " + file.string() + " was written by a newer version of Wayferry (schema " +
                     std::to_string(version) + "; this version reads schema " + std::to_string(readable) +
                     "). It was left untouched; update Wayferry to use it.");
}

// `path` as a file: URI, so that parameters can follow it.
std::string fileURI(const std::filesystem::path& path) {
  const std::string text = path.string();
  std::string uri = text.starts_with('/') ? "file://" : "file:";
  for (const unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      constexpr const char* kHex = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

std::string loginUser() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && pw->pw_name[0]) return std::string("_") + pw->pw_name;
  return "_uid" + std::to_string(::getuid());
}

bool validIdentifier(const std::string& id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return id[0] != '.';
}

// A use of one prepared statement (kept by the engine), reset when it goes out of scope.
class Statement {
public:
  Statement(sqlite3* db, const char* sql) : db_(db), owned_(true) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  explicit Statement(sqlite3_stmt* cached) : db_(nullptr), stmt_(cached) {}
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, const Bytes& b) {
    sqlite3_bind_blob(stmt_, i, b.empty() ? "" : static_cast<const void*>(b.data()), static_cast<int>(b.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  // Whether the column holds an integer (not text or a real that would read as one).
  bool holdsInteger(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }
  std::string text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  Bytes blob(int col) const {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    return p ? Bytes(p, p + sqlite3_column_bytes(stmt_, col)) : Bytes();
  }

private:
  [[maybe_unused]] sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;
};

}  // namespace

// BEGIN on construction, ROLLBACK unless committed.
class SqliteEngine::Transaction {
public:
  Transaction(SqliteEngine& engine, bool write) : engine_(engine) {
    engine_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  ~Transaction() {
    if (!done_) sqlite3_exec(engine_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    engine_.exec("COMMIT");
    done_ = true;
  }

private:
  SqliteEngine& engine_;
  bool done_ = false;
};

std::filesystem::path SqliteEngine::defaultFile(const std::string& identifier) {
  return userFolder("XDG_DATA_HOME", ".local/share") / (identifier + ".cloud.sqlite");
}

std::shared_ptr<EngineContainer> SqliteEngine::open(const std::string& identifier, Options options) {
  if (!validIdentifier(identifier))
    throw CloudError::withCode(ErrorCode::invalidArguments, "the container identifier " + inQuotes(identifier) +
                                                                " may hold only letters, digits, '.', '-' and '_'");
  auto file = options.file.empty() ? defaultFile(identifier) : options.file;
  auto keyFile = options.keyFile.empty() ? ValueSealer::defaultKeyFile() : options.keyFile;
  auto engine = std::make_shared<SqliteEngine>(std::move(file), options.user.empty() ? loginUser() : options.user);
  return EngineContainer::create(identifier, std::move(engine), std::move(keyFile));
}

SqliteEngine::SqliteEngine(std::filesystem::path file, std::string user) : file_(std::move(file)), user_(std::move(user)) {
  makePrivateFolder(file_.parent_path());
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0) checkHeader();
}

void SqliteEngine::ensureOpen() {
  if (db_) return;
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT)
      throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " could not be opened: " +
                                                     systemText(errno) + ".");
    create();
  }
  try {
    openExisting();
  } catch (...) {
    disconnect();  // the next call tries again
    throw;
  }
}

std::string SqliteEngine::storeID() {
  std::lock_guard lock(mutex_);
  ensureOpen();
  return storeID_;
}

SqliteEngine::~SqliteEngine() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* SqliteEngine::prepared(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) fail("be used", rc);
  statements_.emplace(sql, stmt);
  return stmt;
}

void SqliteEngine::fail(const std::string& doing, int code) const {
  const int primary = code & 0xFF;
  const std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
    throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " is damaged: " + detail + " (" +
                                                   std::to_string(code) + ").");
  throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " could not " + doing + ": " + detail +
                                                 " (" + std::to_string(code) + ").");
}

void SqliteEngine::damaged(const std::string& what) const {
  throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " is damaged: " + what + ".");
}

void SqliteEngine::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail("be used", rc);
}

// Made complete under a temporary name and linked into place, so the path only ever names a whole
// store, and of two processes making it at once one wins and both open the same file.
void SqliteEngine::create() {
  const auto temp = file_.string() + ".new-" + std::to_string(::getpid()) + "-" + newUUIDString();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  auto cleanup = [&] {
    sqlite3_close_v2(db);
    ::unlink(temp.c_str());
    ::unlink((temp + "-journal").c_str());
    ::unlink((temp + "-wal").c_str());
    ::unlink((temp + "-shm").c_str());
  };
  if (rc == SQLITE_OK && ::chmod(temp.c_str(), 0600) != 0) rc = SQLITE_CANTOPEN;
  const std::string setup = "PRAGMA application_id = " + std::to_string(kApplicationID) +
                            "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; BEGIN;" + kSchema +
                            "INSERT INTO store (id, store_id, last_incarnation) VALUES (1, '" + newUUIDString() +
                            "', 0); COMMIT; PRAGMA journal_mode = WAL;";
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    cleanup();
    throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " could not be made: " + detail + ".");
  }
  sqlite3_close_v2(db);
  db = nullptr;
  const int linked = ::link(temp.c_str(), file_.c_str());
  const int linkErrno = errno;
  cleanup();
  if (linked != 0 && linkErrno != EEXIST)
    throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " could not be made: " +
                                                   systemText(linkErrno) + ".");
}

// Judges the file by its header before SQLite may write anything: ours, and not newer.
void SqliteEngine::checkHeader() const {
  const auto notOurs = [&](const std::string& why) { return notOurStore(file_, why); };
  {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
      throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " could not be opened: " +
                                                     systemText(errno) + ".");
    struct stat st {};
    std::array<unsigned char, 100> header{};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t n = regular ? ::read(fd, header.data(), header.size()) : -1;
    ::close(fd);
    if (!regular) throw notOurs("not a regular file");
    if (n != static_cast<ssize_t>(header.size()) || std::memcmp(header.data(), "SQLite format 3", 16) != 0)
      throw notOurs("not an SQLite database");
    const auto be32 = [&](std::size_t at) {
      return (std::uint32_t(header[at]) << 24) | (std::uint32_t(header[at + 1]) << 16) |
             (std::uint32_t(header[at + 2]) << 8) | std::uint32_t(header[at + 3]);
    };
    if (be32(68) != kApplicationID) throw notOurs("another application's database");
    const auto version = be32(60);
    if (version > static_cast<std::uint32_t>(kSchemaVersion)) throw newerStore(file_, version, kSchemaVersion);
    if (version < 1) throw notOurs("no schema version");
    if (st.st_uid != ::geteuid())
      throw CloudError(ErrorCode::internalError, "The cloud store " + file_.string() + " belongs to another user (uid " +
                                                     std::to_string(st.st_uid) +
                                                     "); Wayferry uses only a store of your own (chown it to yourself, "
                                                     "or remove it).");
    if ((st.st_mode & 077) != 0) ::chmod(file_.c_str(), 0600);
  }
}

void SqliteEngine::openExisting() {
  // 1. The header, again: the file may have changed since `open`.
  checkHeader();

  // 2. A log beside the file may hold changes the file does not have yet. Its contents are judged
  // first through a connection that can write none of the three files: a writable one would
  // rebuild the log's index, and closing it would fold the log into the file and remove both.
  // When the log cannot be read that way (its index is missing, say), the writable connection
  // below judges, and a refusal closes it without folding the log in.
  const auto beside = [&](const char* suffix) {
    struct stat st {};
    return ::lstat((file_.string() + suffix).c_str(), &st) == 0;
  };
  const bool logged = beside("-wal");
  if (logged && beside("-shm")) {
    try {
      connect(true);
      checkContents();
    } catch (const Refusal&) {
      disconnect();
      throw;
    } catch (const CloudError&) {
    }
    disconnect();
  }

  // 3. The connection the engine uses, judging again what may have changed meanwhile.
  connect(false);
  std::int64_t version = 0;
  try {
    version = checkContents();
  } catch (...) {
    // Without a log before, the one this connection made is empty and goes when it closes.
    if (logged) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    throw;
  }
  exec("PRAGMA synchronous = NORMAL");
  // 4. Bring an older schema up to date.
  if (version < kSchemaVersion) exec(kUpgradeFrom1);
}

void SqliteEngine::connect(bool readOnly) {
  const int rc = readOnly ? sqlite3_open_v2((fileURI(file_) + "?readonly_shm=1").c_str(), &db_,
                                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr)
                          : sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail("be opened", rc);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

void SqliteEngine::disconnect() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::int64_t SqliteEngine::checkContents() {
  const auto notOurs = [&](const std::string& why) { return notOurStore(file_, why); };
  // 1. The contents are sound.
  {
    Statement check(db_, "PRAGMA quick_check");
    if (!check.ok()) fail("be read", sqlite3_errcode(db_));
    const int step = check.step();
    if (step != SQLITE_ROW) fail("be read", step);
    if (check.text(0) != "ok")
      throw damagedStore(file_, check.text(0));
  }
  // 2. The schema version. The header may lag behind the log, so it is asked again of SQLite.
  std::int64_t version = 0;
  {
    Statement read(db_, "PRAGMA user_version");
    if (!read.ok() || read.step() != SQLITE_ROW) fail("be read", sqlite3_errcode(db_));
    version = read.integer(0);
  }
  if (version > kSchemaVersion) throw newerStore(file_, version, kSchemaVersion);
  if (version < 1) throw notOurs("no schema version");
  // 3. Every table and column this version relies on.
  checkSchema(version);
  // 4. The store's identity.
  Statement read(db_, "SELECT store_id FROM store WHERE id = 1");
  if (!read.ok()) throw notOurs("its tables are missing");
  const int step = read.step();
  if (step != SQLITE_ROW) {
    if (step == SQLITE_DONE) throw notOurs("its store identity is missing");
    fail("be read", step);
  }
  storeID_ = read.text(0);
  return version;
}

// A table of a later version than the file's may be missing (the upgrade makes it); one that is
// there must already have the columns the engine uses.
void SqliteEngine::checkSchema(std::int64_t version) const {
  const auto damagedUntouched = [&](const std::string& what) { return damagedStore(file_, what); };
  for (const TableUse& table : tablesUsed()) {
    Statement info(db_, "SELECT name, pk FROM pragma_table_info(?1)");
    if (!info.ok()) fail("be read", sqlite3_errcode(db_));
    info.bind(1, std::string(table.name));
    std::map<std::string, bool> inKey;  // the table's columns
    int rc;
    while ((rc = info.step()) == SQLITE_ROW) inKey.emplace(info.text(0), info.integer(1) != 0);
    if (rc != SQLITE_DONE) fail("be read", rc);
    if (inKey.empty()) {
      if (table.since > version) continue;
      throw damagedUntouched("it has no table " + inQuotes(table.name));
    }
    for (const ColumnUse& column : table.columns) {
      const auto found = inKey.find(column.name);
      if (found == inKey.end())
        throw damagedUntouched("its table " + inQuotes(table.name) + " has no column " + inQuotes(column.name));
      if (found->second != column.inKey)
        throw damagedUntouched("the column " + inQuotes(column.name) + " of its table " + inQuotes(table.name) +
                               (column.inKey ? " is not in its key" : " is in its key"));
    }
    const auto keyed = [](const auto& entry) { return entry.second; };
    const auto used = [](const ColumnUse& column) { return column.inKey; };
    if (std::count_if(inKey.begin(), inKey.end(), keyed) != std::count_if(table.columns.begin(), table.columns.end(), used))
      throw damagedUntouched("its table " + inQuotes(table.name) + " has another key");
  }
}

SqliteEngine::ZoneRow SqliteEngine::liveZone(const std::string& owner, const std::string& zone) {
  Statement s(prepared("SELECT incarnation, last_position, deleted FROM zones WHERE owner = ?1 AND name = ?2"));
  s.bind(1, owner).bind(2, zone);
  const int rc = s.step();
  if (rc == SQLITE_DONE) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
  if (rc != SQLITE_ROW) fail("be read", rc);
  if (s.integer(2) != 0) throw CloudError::withCode(ErrorCode::userDeletedZone, inQuotes(zone));
  if (!s.holdsInteger(0) || !s.holdsInteger(1) || s.integer(1) < 0)
    damaged("the zone " + inQuotes(zone) + " has no whole-number position");
  return ZoneRow{s.integer(0), s.integer(1)};
}

std::int64_t SqliteEngine::nextPosition(const std::string& owner, const std::string& zone, const ZoneRow& row) {
  if (row.lastPosition == std::numeric_limits<std::int64_t>::max())
    throw CloudError(ErrorCode::internalError, "The zone " + inQuotes(zone) + " in " + file_.string() +
                                                   " has used every change position; no more changes can be saved.");
  Statement s(prepared("UPDATE zones SET last_position = ?3 WHERE owner = ?1 AND name = ?2"));
  s.bind(1, owner).bind(2, zone).bind(3, row.lastPosition + 1);
  if (const int rc = s.step(); rc != SQLITE_DONE) fail("be written", rc);
  return row.lastPosition + 1;
}

void SqliteEngine::saveZone(const std::string& owner, const std::string& zone) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  const auto exists = [&] {
    Statement s(prepared("SELECT deleted FROM zones WHERE owner = ?1 AND name = ?2"));
    s.bind(1, owner).bind(2, zone);
    const int rc = s.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("be read", rc);
    return rc == SQLITE_ROW && s.integer(0) == 0;
  };
  // 1. A zone that exists needs nothing, and no write lock that another writer may hold.
  if (exists()) return;
  // 2. Otherwise make it under the write lock, unless another client just did.
  Transaction t(*this, true);
  if (exists()) return;
  std::int64_t incarnation = 0;
  {
    Statement s(prepared("UPDATE store SET last_incarnation = last_incarnation + 1 WHERE id = 1 RETURNING last_incarnation"));
      if (const int rc = s.step(); rc != SQLITE_ROW) fail("be written", rc);
    incarnation = s.integer(0);
  }
  {
    Statement s(prepared(
                "INSERT INTO zones (owner, name, incarnation, last_position, deleted) VALUES (?1, ?2, ?3, 0, 0) "
                "ON CONFLICT (owner, name) DO UPDATE SET incarnation = ?3, last_position = 0, deleted = 0"));
      s.bind(1, owner).bind(2, zone).bind(3, incarnation);
    if (const int rc = s.step(); rc != SQLITE_DONE) fail("be written", rc);
  }
  t.commit();
}

void SqliteEngine::deleteZone(const std::string& owner, const std::string& zone) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Transaction t(*this, true);
  try {
    liveZone(owner, zone);
  } catch (const CloudError& e) {
    if (e.code() == ErrorCode::userDeletedZone) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
    throw;
  }
  {
    Statement s(prepared("DELETE FROM records WHERE owner = ?1 AND zone = ?2"));
      s.bind(1, owner).bind(2, zone);
    if (const int rc = s.step(); rc != SQLITE_DONE) fail("be written", rc);
  }
  {
    Statement s(prepared("UPDATE zones SET deleted = 1 WHERE owner = ?1 AND name = ?2"));
      s.bind(1, owner).bind(2, zone);
    if (const int rc = s.step(); rc != SQLITE_DONE) fail("be written", rc);
  }
  t.commit();
}

ZoneChangesSlice SqliteEngine::zoneChanges(const std::string& owner, const std::string& zone,
                                           std::optional<ZonePosition> since, std::size_t limit) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Transaction t(*this, false);  // one snapshot for the zone row and its records
  const auto row = liveZone(owner, zone);
  if (since && since->incarnation != row.incarnation)
    throw CloudError::withCode(ErrorCode::changeTokenExpired, inQuotes(zone));
  const std::int64_t after = since ? since->position : 0;
  const std::int64_t baseline = since ? since->baseline : row.lastPosition;
  Statement s(prepared(
              "SELECT name, record_type, change_tag, position, deleted, fields FROM records "
              "WHERE owner = ?1 AND zone = ?2 AND position > ?3 AND (deleted = 0 OR position > ?4) "
              "ORDER BY position LIMIT ?5"));
  s.bind(1, owner).bind(2, zone).bind(3, after).bind(4, baseline).bind(5, static_cast<std::int64_t>(limit) + 1);
  ZoneChangesSlice slice;
  std::size_t count = 0;
  std::int64_t last = after;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    if (count == limit) {
      slice.moreComing = true;
      break;
    }
    ++count;
    if (!s.holdsInteger(3) || s.integer(3) <= last)
      damaged("a record of the zone " + inQuotes(zone) + " has no whole-number position");
    last = s.integer(3);
    if (s.integer(4) != 0) {
      slice.deleted.push_back(s.text(0));
    } else {
      slice.modified.push_back(StoredRecord{s.text(1), s.text(0), s.text(2), s.blob(5)});
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("be read", rc);
  slice.end = ZonePosition{row.incarnation, slice.moreComing ? last : row.lastPosition, baseline};
  t.commit();
  return slice;
}

StoredRecord SqliteEngine::fetch(const std::string& owner, const std::string& zone, const std::string& name) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Transaction t(*this, false);
  liveZone(owner, zone);
  Statement s(prepared(
              "SELECT record_type, change_tag, fields FROM records "
              "WHERE owner = ?1 AND zone = ?2 AND name = ?3 AND deleted = 0"));
  s.bind(1, owner).bind(2, zone).bind(3, name);
  const int rc = s.step();
  if (rc == SQLITE_DONE) throw CloudError::withCode(ErrorCode::unknownItem, inQuotes(name));
  if (rc != SQLITE_ROW) fail("be read", rc);
  StoredRecord record{s.text(0), name, s.text(1), s.blob(2)};
  t.commit();
  return record;
}

std::string SqliteEngine::save(const std::string& owner, const std::string& zone, const StoredRecord& record,
                               SaveMode mode) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Transaction t(*this, true);
  const auto row = liveZone(owner, zone);
  if (mode == SaveMode::checkTag) {
    Statement s(prepared("SELECT change_tag FROM records WHERE owner = ?1 AND zone = ?2 AND name = ?3 AND deleted = 0"));
      s.bind(1, owner).bind(2, zone).bind(3, record.recordName);
    const int rc = s.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("be read", rc);
    const bool live = rc == SQLITE_ROW;
    const bool matches = record.changeTag.empty() ? !live : live && s.text(0) == record.changeTag;
    if (!matches) throw CloudError::withCode(ErrorCode::serverRecordChanged, inQuotes(record.recordName));
  }
  const auto position = nextPosition(owner, zone, row);
  const auto tag = makeChangeTag({row.incarnation, position});
  Statement s(prepared(
              "INSERT INTO records (owner, zone, name, record_type, change_tag, position, deleted, fields) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7) ON CONFLICT (owner, zone, name) DO UPDATE SET "
              "record_type = ?4, change_tag = ?5, position = ?6, deleted = 0, fields = ?7"));
  s.bind(1, owner).bind(2, zone).bind(3, record.recordName).bind(4, record.recordType).bind(5, tag).bind(6, position);
  s.bind(7, record.fields);
  if (const int rc = s.step(); rc != SQLITE_DONE) fail("be written", rc);
  t.commit();
  return tag;
}

void SqliteEngine::remove(const std::string& owner, const std::string& zone, const std::string& name) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Transaction t(*this, true);
  const auto row = liveZone(owner, zone);
  {
    Statement s(prepared("SELECT 1 FROM records WHERE owner = ?1 AND zone = ?2 AND name = ?3 AND deleted = 0"));
      s.bind(1, owner).bind(2, zone).bind(3, name);
    const int rc = s.step();
    if (rc == SQLITE_DONE) throw CloudError::withCode(ErrorCode::unknownItem, inQuotes(name));
    if (rc != SQLITE_ROW) fail("be read", rc);
  }
  const auto position = nextPosition(owner, zone, row);
  Statement s(prepared(
              "UPDATE records SET deleted = 1, position = ?4, change_tag = '', fields = x'' "
              "WHERE owner = ?1 AND zone = ?2 AND name = ?3"));
  s.bind(1, owner).bind(2, zone).bind(3, name).bind(4, position);
  if (const int rc = s.step(); rc != SQLITE_DONE) fail("be written", rc);
  t.commit();
}

std::optional<Bytes> SqliteEngine::keyCheck() {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Statement s(prepared("SELECT key_check FROM sealing WHERE id = 1"));
  const int rc = s.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail("be read", rc);
  return s.blob(0);
}

Bytes SqliteEngine::recordKeyCheck(const Bytes& check) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Transaction t(*this, true);
  {
    Statement s(prepared("INSERT INTO sealing (id, key_check) VALUES (1, ?1) ON CONFLICT (id) DO NOTHING"));
    s.bind(1, check);
    if (const int rc = s.step(); rc != SQLITE_DONE) fail("be written", rc);
  }
  Statement s(prepared("SELECT key_check FROM sealing WHERE id = 1"));
  if (const int rc = s.step(); rc != SQLITE_ROW) fail("be read", rc);
  auto held = s.blob(0);
  t.commit();
  return held;
}

std::vector<SampledRecord> SqliteEngine::sampleRecords(std::size_t limit) {
  std::lock_guard lock(mutex_);
  ensureOpen();
  Statement s(prepared("SELECT owner, zone, name, record_type, change_tag, fields FROM records WHERE deleted = 0 "
                       "ORDER BY position LIMIT ?1"));
  s.bind(1, static_cast<std::int64_t>(limit));
  std::vector<SampledRecord> samples;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    samples.push_back(SampledRecord{s.text(0), s.text(1), StoredRecord{s.text(3), s.text(2), s.text(4), s.blob(5)}});
  if (rc != SQLITE_DONE) fail("be read", rc);
  return samples;
}

}  // namespace wayferry::cloud
