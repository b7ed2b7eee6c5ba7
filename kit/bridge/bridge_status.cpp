#include "kit/bridge/bridge_status.hpp"

#include <functional>

#include "kit/records/device_service_record.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

std::string_view message(BridgeDiagnosis diagnosis) noexcept {
  switch (diagnosis) {
    case BridgeDiagnosis::prerequisitesMet:
      return "Fresh metadata and tunnel candidates are present. A CoreDevice connection has not yet been verified.";
    case BridgeDiagnosis::noRecords:
      return "No device records yet. Open Wayferry on the iPhone or iPad and let it capture the device's services.";
    case BridgeDiagnosis::allRecordsExpired:
      return "All records have expired. Re-open Wayferry on the device to capture fresh values.";
    case BridgeDiagnosis::recordsStale:
      return "Records are getting stale. If Xcode reports the tunnel as unavailable, refresh from the device.";
    case BridgeDiagnosis::missingTunnelPorts:
      return "No tunnel ports discovered. Xcode will report the tunnel as disconnected until the device app scans "
             "its listening ports.";
    case BridgeDiagnosis::missingRemotePairing:
      return "No RemotePairing record captured. Xcode will report the tunnel as unavailable.";
  }
  return {};
}

BridgeDiagnosis evaluateDiagnosis(const std::vector<DeviceServiceRecord>& records, Date now,
                                  TimeInterval staleAfter, TimeInterval expireAfter) {
  // 1. Nothing captured.
  if (records.empty()) return BridgeDiagnosis::noRecords;

  // 2. The live records, in list order.
  std::vector<const DeviceServiceRecord*> live;
  for (const auto& record : records) {
    if (now - record.capturedAt < expireAfter) live.push_back(&record);
  }
  if (live.empty()) return BridgeDiagnosis::allRecordsExpired;

  // 3-4. Only the first live RemotePairing record is judged for tunnel ports.
  const DeviceServiceRecord* remotePairing = nullptr;
  for (const auto* record : live) {
    if (record->serviceType == CoreDeviceServiceType::remotePairing) {
      remotePairing = record;
      break;
    }
  }
  if (remotePairing == nullptr) return BridgeDiagnosis::missingRemotePairing;
  if (remotePairing->observedTunnelPorts.empty()) return BridgeDiagnosis::missingTunnelPorts;

  // 5-6. Staleness comes last.
  for (const auto* record : live) {
    if (now - record->capturedAt >= staleAfter) return BridgeDiagnosis::recordsStale;
  }
  return BridgeDiagnosis::prerequisitesMet;
}

BridgeError::BridgeError(Case errorCase, std::string recordID, std::string reason)
    : Error(std::move(reason)), case_(errorCase), recordID_(std::move(recordID)) {}

BridgeError BridgeError::advertiseFailed(std::string recordID, std::string reason) {
  return BridgeError(Case::advertiseFailed, std::move(recordID), std::move(reason));
}

BridgeError BridgeError::forwardingFailed(std::string reason) {
  return BridgeError(Case::forwardingFailed, {}, std::move(reason));
}

BridgeError BridgeError::unsupportedHost(std::string reason) {
  return BridgeError(Case::unsupportedHost, {}, std::move(reason));
}

}  // namespace wayferry

size_t std::hash<wayferry::BridgeStatus>::operator()(const wayferry::BridgeStatus& status) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, status.isRunning);
  hashCombineValue(seed, status.advertisedSlots.size());
  for (const auto& slot : status.advertisedSlots) hashCombineValue(seed, slot);
  hashCombineValue(seed, status.forwardedPorts.size());
  for (auto port : status.forwardedPorts) hashCombineValue(seed, port);
  hashCombineValue(seed, static_cast<int>(status.diagnosis));
  hashCombineValue(seed, status.lastRefresh.has_value());
  if (status.lastRefresh) hashCombineValue(seed, *status.lastRefresh);
  hashCombineValue(seed, status.lastError.has_value());
  if (status.lastError) hashCombineValue(seed, *status.lastError);
  return seed;
}
