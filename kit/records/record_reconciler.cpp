#include "kit/records/record_reconciler.hpp"

#include <map>

#include "kit/records/hashing.hpp"

namespace wayferry {

ReconcilePlan RecordReconciler::plan(const std::vector<DeviceServiceRecord>& current,
                                     const std::vector<DeviceServiceRecord>& desired, Date now,
                                     const RecordLifetimePolicy& policy) {
  // 1. Desired records by ID: expired ones dropped, duplicates settled by the newer rule with the
  //    record already kept as the first argument. std::map keeps keys in plain byte order.
  std::map<std::string, DeviceServiceRecord> wanted;
  for (const DeviceServiceRecord& record : desired) {
    if (now - record.capturedAt >= policy.expireAfter) continue;
    std::string key = record.id();
    auto it = wanted.find(key);
    if (it == wanted.end()) {
      wanted.emplace(std::move(key), record);
    } else if (&DeviceServiceRecord::newer(it->second, record) == &record) {
      it->second = record;
    }
  }

  // 2. Current records by ID; a later duplicate replaces an earlier one. No age filter.
  std::map<std::string, const DeviceServiceRecord*> advertised;
  for (const DeviceServiceRecord& record : current) advertised[record.id()] = &record;

  // 3-5. Walk both maps in key order, so every list comes out sorted.
  ReconcilePlan plan;
  for (const auto& [key, record] : wanted) {
    const auto it = advertised.find(key);
    if (it == advertised.end()) {
      plan.toAdvertise.push_back(record);
    } else if (it->second->advertisementDiffers(record)) {
      plan.toUpdate.push_back(record);
    } else {
      plan.unchanged.push_back(key);
    }
  }
  for (const auto& [key, record] : advertised) {
    if (!wanted.contains(key)) plan.toWithdraw.push_back(key);
  }
  return plan;
}

}  // namespace wayferry

size_t std::hash<wayferry::ReconcilePlan>::operator()(const wayferry::ReconcilePlan& plan) const noexcept {
  size_t seed = 0;
  auto combineRecords = [&seed](const std::vector<wayferry::DeviceServiceRecord>& records) {
    wayferry::hashCombineValue(seed, records.size());
    for (const auto& record : records) wayferry::hashCombineValue(seed, record);
  };
  auto combineIDs = [&seed](const std::vector<std::string>& ids) {
    wayferry::hashCombineValue(seed, ids.size());
    for (const auto& id : ids) wayferry::hashCombineValue(seed, id);
  };
  combineRecords(plan.toAdvertise);
  combineRecords(plan.toUpdate);
  combineIDs(plan.toWithdraw);
  combineIDs(plan.unchanged);
  return seed;
}
