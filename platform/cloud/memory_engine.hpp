#pragma once
// The in-memory engine: the semantics of the stores without a file, for tests. One engine is one
// store; containers made on the same engine are clients of the same store.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/cloud/engine.hpp"

namespace wayferry::cloud {

class MemoryEngine final : public Engine {
public:
  explicit MemoryEngine(std::string defaultUser = "_memoryUser");

  // A container on a new store, or another client of `engine`'s store.
  static std::shared_ptr<EngineContainer> makeContainer(std::string identifier = "iCloud.test");
  static std::shared_ptr<EngineContainer> makeContainer(std::shared_ptr<MemoryEngine> engine,
                                                        std::string identifier = "iCloud.test");
  // A client of `engine`'s store that seals with its own key instead of the store's (a machine
  // with another key).
  static std::shared_ptr<EngineContainer> makeContainer(std::shared_ptr<MemoryEngine> engine,
                                                        std::shared_ptr<const ValueSealer> sealer,
                                                        std::string identifier = "iCloud.test");

  std::string storeID() override { return storeID_; }
  std::string defaultUser() override { return defaultUser_; }
  AccountStatus accountStatus() override { return AccountStatus::available; }
  bool blocks() const override { return false; }

  void saveZone(const std::string& owner, const std::string& zone) override;
  void deleteZone(const std::string& owner, const std::string& zone) override;
  ZoneChangesSlice zoneChanges(const std::string& owner, const std::string& zone, std::optional<ZonePosition> since,
                               std::size_t limit) override;
  StoredRecord fetch(const std::string& owner, const std::string& zone, const std::string& name) override;
  std::string save(const std::string& owner, const std::string& zone, const StoredRecord& record, SaveMode mode) override;
  void remove(const std::string& owner, const std::string& zone, const std::string& name) override;

  // Tests: edits the stored fields of every live record named `name`, in place (no new position).
  void editStored(const std::string& name, const std::function<void(Bytes&)>& edit);

  std::string describe() override { return "the in-memory cloud store"; }
  std::optional<Bytes> keyCheck() override;
  Bytes recordKeyCheck(const Bytes& check) override;
  std::vector<SampledRecord> sampleRecords(std::size_t limit) override;

private:
  struct Row {
    StoredRecord record;
    std::int64_t position = 0;
    bool deleted = false;
  };
  struct Zone {
    std::int64_t incarnation = 0;
    std::int64_t lastPosition = 0;
    bool deleted = false;
    std::map<std::string, Row> rows;
  };

  Zone& liveZone(const std::string& owner, const std::string& zone);
  static std::int64_t nextPosition(Zone& z, const std::string& zone);

  const std::string storeID_;
  const std::string defaultUser_;
  std::shared_ptr<const ValueSealer> sealer_;
  std::mutex mutex_;
  std::int64_t lastIncarnation_ = 0;
  std::optional<Bytes> keyCheck_;
  std::map<std::pair<std::string, std::string>, Zone> zones_;
};

}  // namespace wayferry::cloud
