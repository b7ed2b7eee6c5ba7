#pragma once
// Stores for tests: one store per test, opened by engine name, with as many clients as a test wants.

#include <filesystem>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cloud/engine.hpp"

namespace wayferry::cloud {
// Readable values in test failure messages.
void PrintTo(const Value& value, std::ostream* out);
}  // namespace wayferry::cloud

namespace wayferry::cloud::testing {

class TestStore {
public:
  virtual ~TestStore() = default;
  // A new client of this store (a second device of the same account).
  virtual std::shared_ptr<EngineContainer> client() = 0;
  // A client on another machine, whose key is in `keyFile` (or missing there); nullptr for a
  // store without key files (memory).
  virtual std::shared_ptr<EngineContainer> client(const std::filesystem::path& keyFile) = 0;
  // The key file of `client()`; empty for memory.
  virtual std::filesystem::path keyFile() const = 0;
  // Edits the stored fields of the live record `recordName` in place, behind the engine's back (as
  // sqlite3 or psql beside the program would): no new position, no new change tag.
  virtual void tamper(const std::string& recordName, const std::function<void(Bytes&)>& edit) = 0;
  // Runs one SQL statement on the store's database, in its schema (nothing for memory).
  virtual void sql(const std::string& statement) = 0;
};

// "memory", "sqlite" or "postgres". Returns nullptr with `why` set when the engine cannot run
// here (no test server); the caller skips.
std::unique_ptr<TestStore> openTestStore(const std::string& engine, std::string& why);

std::vector<std::string> testEngines();

// The connection string of the test PostgreSQL server (WAYFERRY_TEST_POSTGRES), or empty with
// `why` set when there is none or it cannot be reached.
std::string testServerConnection(std::string& why);

// A temporary folder removed with everything in it when the object goes.
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace wayferry::cloud::testing
