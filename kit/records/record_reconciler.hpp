#pragma once
// Decides, from the records advertised now and the records that should be advertised, which
// advertisements to add, replace, withdraw and leave alone. Pure: no store, network or clock.

#include <functional>
#include <string>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/records/device_service_record.hpp"

namespace wayferry {

// Every list is sorted ascending by record ID; a record ID occurs in at most one list.
struct ReconcilePlan {
  std::vector<DeviceServiceRecord> toAdvertise;  // desired, not advertised yet
  std::vector<DeviceServiceRecord> toUpdate;     // advertised, advertisement changes (the new record)
  std::vector<std::string> toWithdraw;           // advertised, no longer desired
  std::vector<std::string> unchanged;            // advertised, advertises the same thing

  // Nothing to add, update or withdraw; `unchanged` does not count.
  bool isEmpty() const noexcept { return toAdvertise.empty() && toUpdate.empty() && toWithdraw.empty(); }

  friend bool operator==(const ReconcilePlan&, const ReconcilePlan&) = default;
};

class RecordReconciler {
public:
  RecordReconciler() = delete;

  // Desired records at least `policy.expireAfter` old are dropped; of several desired records with
  // one record ID the newer one counts. Current records are taken as they are (the later one of a
  // duplicated record ID). Only `expireAfter` of the policy is used.
  static ReconcilePlan plan(const std::vector<DeviceServiceRecord>& current,
                            const std::vector<DeviceServiceRecord>& desired, Date now,
                            const RecordLifetimePolicy& policy);
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::ReconcilePlan> {
  size_t operator()(const wayferry::ReconcilePlan& plan) const noexcept;
};
