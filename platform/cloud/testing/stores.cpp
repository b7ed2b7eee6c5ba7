#include "platform/cloud/testing/stores.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/cloud/memory_engine.hpp"
#include "platform/cloud/sqlite_engine.hpp"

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

}  // namespace

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wayferry-cloud-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> testEngines() { return {"memory", "sqlite"}; }

std::unique_ptr<TestStore> openTestStore(const std::string& engine, std::string& why) {
  if (engine == "memory") return std::make_unique<MemoryStore>();
  if (engine == "sqlite") return std::make_unique<SqliteStore>();
  why = "unknown engine " + engine;
  return nullptr;
}

}  // namespace wayferry::cloud::testing
