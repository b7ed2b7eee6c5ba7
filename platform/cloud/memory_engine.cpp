#include "platform/cloud/memory_engine.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "kit/core/uuid.hpp"

namespace wayferry::cloud {
namespace {
std::string inQuotes(const std::string& s) { return "\u201C" + s + "\u201D"; }
}  // namespace

std::int64_t MemoryEngine::nextPosition(Zone& z, const std::string& zone) {
  if (z.lastPosition == std::numeric_limits<std::int64_t>::max())
    throw CloudError(ErrorCode::internalError,
                     "The zone " + inQuotes(zone) + " has used every change position; no more changes can be saved.");
  return ++z.lastPosition;
}

MemoryEngine::MemoryEngine(std::string defaultUser)
    : storeID_(newUUIDString()),
      defaultUser_(std::move(defaultUser)),
      sealer_(std::make_shared<ValueSealer>(ValueSealer::randomKey())) {}

std::shared_ptr<EngineContainer> MemoryEngine::makeContainer(std::string identifier) {
  return makeContainer(std::make_shared<MemoryEngine>(), std::move(identifier));
}

std::shared_ptr<EngineContainer> MemoryEngine::makeContainer(std::shared_ptr<MemoryEngine> engine,
                                                             std::string identifier) {
  auto sealer = engine->sealer_;
  return EngineContainer::create(std::move(identifier), std::move(engine), std::move(sealer));
}

std::shared_ptr<EngineContainer> MemoryEngine::makeContainer(std::shared_ptr<MemoryEngine> engine,
                                                             std::shared_ptr<const ValueSealer> sealer,
                                                             std::string identifier) {
  return EngineContainer::create(std::move(identifier), std::move(engine), std::move(sealer));
}

void MemoryEngine::editStored(const std::string& name, const std::function<void(Bytes&)>& edit) {
  std::lock_guard lock(mutex_);
  for (auto& [key, zone] : zones_) {
    auto it = zone.rows.find(name);
    if (it != zone.rows.end() && !it->second.deleted) edit(it->second.record.fields);
  }
}

std::optional<Bytes> MemoryEngine::keyCheck() {
  std::lock_guard lock(mutex_);
  return keyCheck_;
}

Bytes MemoryEngine::recordKeyCheck(const Bytes& check) {
  std::lock_guard lock(mutex_);
  if (!keyCheck_) keyCheck_ = check;
  return *keyCheck_;
}

std::vector<SampledRecord> MemoryEngine::sampleRecords(std::size_t limit) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::int64_t, SampledRecord>> live;
  for (const auto& [key, zone] : zones_) {
    for (const auto& [name, row] : zone.rows)
      if (!row.deleted) live.push_back({row.position, SampledRecord{key.first, key.second, row.record}});
  }
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SampledRecord> samples;
  for (auto& [position, sample] : live) {
    if (samples.size() == limit) break;
    samples.push_back(std::move(sample));
  }
  return samples;
}

MemoryEngine::Zone& MemoryEngine::liveZone(const std::string& owner, const std::string& zone) {
  auto it = zones_.find({owner, zone});
  if (it == zones_.end()) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
  if (it->second.deleted) throw CloudError::withCode(ErrorCode::userDeletedZone, inQuotes(zone));
  return it->second;
}

void MemoryEngine::saveZone(const std::string& owner, const std::string& zone) {
  std::lock_guard lock(mutex_);
  auto& z = zones_[{owner, zone}];
  if (z.incarnation != 0 && !z.deleted) return;
  z = Zone{};
  z.incarnation = ++lastIncarnation_;
}

void MemoryEngine::deleteZone(const std::string& owner, const std::string& zone) {
  std::lock_guard lock(mutex_);
  auto it = zones_.find({owner, zone});
  if (it == zones_.end() || it->second.deleted) throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone));
  it->second.deleted = true;
  it->second.rows.clear();
}

ZoneChangesSlice MemoryEngine::zoneChanges(const std::string& owner, const std::string& zone,
                                           std::optional<ZonePosition> since, std::size_t limit) {
  std::lock_guard lock(mutex_);
  auto& z = liveZone(owner, zone);
  if (since && since->incarnation != z.incarnation) throw CloudError::withCode(ErrorCode::changeTokenExpired, inQuotes(zone));
  const std::int64_t after = since ? since->position : 0;
  const std::int64_t baseline = since ? since->baseline : z.lastPosition;
  std::vector<const Row*> changed;
  for (const auto& [name, row] : z.rows) {
    if (row.position > after && !(row.deleted && row.position <= baseline)) changed.push_back(&row);
  }
  std::sort(changed.begin(), changed.end(), [](const Row* a, const Row* b) { return a->position < b->position; });
  ZoneChangesSlice slice;
  slice.moreComing = changed.size() > limit;
  if (slice.moreComing) changed.resize(limit);
  for (const Row* row : changed) {
    if (row->deleted) {
      slice.deleted.push_back(row->record.recordName);
    } else {
      slice.modified.push_back(row->record);
    }
  }
  slice.end.incarnation = z.incarnation;
  slice.end.baseline = baseline;
  slice.end.position = slice.moreComing ? changed.back()->position : z.lastPosition;
  return slice;
}

StoredRecord MemoryEngine::fetch(const std::string& owner, const std::string& zone, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& z = liveZone(owner, zone);
  auto it = z.rows.find(name);
  if (it == z.rows.end() || it->second.deleted) throw CloudError::withCode(ErrorCode::unknownItem, inQuotes(name));
  return it->second.record;
}

std::string MemoryEngine::save(const std::string& owner, const std::string& zone, const StoredRecord& record,
                               SaveMode mode) {
  std::lock_guard lock(mutex_);
  auto& z = liveZone(owner, zone);
  auto it = z.rows.find(record.recordName);
  const bool live = it != z.rows.end() && !it->second.deleted;
  if (mode == SaveMode::checkTag) {
    const bool matches = record.changeTag.empty() ? !live : live && it->second.record.changeTag == record.changeTag;
    if (!matches) throw CloudError::withCode(ErrorCode::serverRecordChanged, inQuotes(record.recordName));
  }
  Row row{record, nextPosition(z, zone), false};
  row.record.changeTag = makeChangeTag({z.incarnation, row.position});
  auto tag = row.record.changeTag;
  z.rows.insert_or_assign(record.recordName, std::move(row));
  return tag;
}

void MemoryEngine::remove(const std::string& owner, const std::string& zone, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& z = liveZone(owner, zone);
  auto it = z.rows.find(name);
  if (it == z.rows.end() || it->second.deleted) throw CloudError::withCode(ErrorCode::unknownItem, inQuotes(name));
  it->second.deleted = true;
  it->second.position = nextPosition(z, zone);
  it->second.record.fields.clear();
  it->second.record.changeTag.clear();
}

}  // namespace wayferry::cloud
