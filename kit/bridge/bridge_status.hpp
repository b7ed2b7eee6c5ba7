#pragma once
// The bridge engine's shared vocabulary: the status the controller publishes, the diagnosis of the
// selected device's records, and the error every part of the engine throws.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/core/error.hpp"

namespace wayferry {

struct DeviceServiceRecord;

// Which prerequisite of a working bridge the selected device's records still lack.
enum class BridgeDiagnosis : int {
  prerequisitesMet = 0,
  noRecords = 1,
  allRecordsExpired = 2,
  recordsStale = 3,
  missingTunnelPorts = 4,
  missingRemotePairing = 5,
};

// The fixed user-facing sentence of each diagnosis.
std::string_view message(BridgeDiagnosis diagnosis) noexcept;

// Diagnoses a device's records (in list order) at `now`. A record is live while its age (now minus
// capturedAt) is below `expireAfter`, and stale from `staleAfter` on; a capture dated in the future
// counts as fresh. The first matching rule decides: no records; none live; no live RemotePairing
// record; the first live RemotePairing record has no tunnel ports; some live record is stale;
// otherwise prerequisites met.
BridgeDiagnosis evaluateDiagnosis(const std::vector<DeviceServiceRecord>& records, Date now,
                                  TimeInterval staleAfter, TimeInterval expireAfter);

// What the bridge controller publishes. Slots and ports are ascending and empty after a teardown.
struct BridgeStatus {
  bool isRunning = false;
  std::vector<std::string> advertisedSlots;   // record IDs the advertiser reported active
  std::vector<std::int64_t> forwardedPorts;   // ports the forwarder reported active
  BridgeDiagnosis diagnosis = BridgeDiagnosis::noRecords;
  std::optional<Date> lastRefresh;            // start date of the last pass that ran to its end
  std::optional<std::string> lastError;       // description of the last pass's failure

  friend bool operator==(const BridgeStatus&, const BridgeStatus&) = default;
};

// The error of the bridge engine. Its description (`what()`) is the reason text alone, also for
// advertiseFailed, whose record ID is carried separately.
class BridgeError : public Error {
public:
  enum class Case { advertiseFailed, forwardingFailed, unsupportedHost };

  static BridgeError advertiseFailed(std::string recordID, std::string reason);
  static BridgeError forwardingFailed(std::string reason);
  static BridgeError unsupportedHost(std::string reason);

  Case errorCase() const noexcept { return case_; }
  // The record ID of an advertiseFailed error; empty for the other cases.
  const std::string& recordID() const noexcept { return recordID_; }
  const std::string& reason() const noexcept { return description(); }

  friend bool operator==(const BridgeError& a, const BridgeError& b) noexcept {
    return a.case_ == b.case_ && a.recordID_ == b.recordID_ && a.reason() == b.reason();
  }

private:
  BridgeError(Case errorCase, std::string recordID, std::string reason);
  Case case_;
  std::string recordID_;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::BridgeStatus> {
  size_t operator()(const wayferry::BridgeStatus& status) const noexcept;
};
