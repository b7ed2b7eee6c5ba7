#include "kit/records/host_status_record.hpp"

#include "kit/records/contract.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

// MARK: HostTailscaleState

std::string_view HostTailscaleState::rawValue() const noexcept {
  switch (value_) {
    case unknown:
      return "unknown";
    case available:
      return "available";
    case unavailable:
      return "unavailable";
    case stopped:
      return "stopped";
    case signedOut:
      return "signedOut";
  }
  return {};
}

std::optional<HostTailscaleState> HostTailscaleState::fromRawValue(std::string_view rawValue) noexcept {
  for (Value value : {unknown, available, unavailable, stopped, signedOut}) {
    if (HostTailscaleState(value).rawValue() == rawValue) return HostTailscaleState(value);
  }
  return std::nullopt;
}

HostTailscaleState HostTailscaleState::fromJSON(const Json& json) {
  return fromRawValue(json::asString(json, "tailscale")).value_or(unknown);
}

// MARK: HostStatusRecord

std::string HostStatusRecord::recordID(std::string_view hostID) { return "host|" + std::string(hostID); }

bool HostStatusRecord::isLive(Date at) const noexcept {
  const TimeInterval age = at - capturedAt;
  return isRunning && age >= 0 && age < liveWindow;
}

bool HostStatusRecord::confirmsReady(const std::optional<std::string>& forDeviceID,
                                     const std::optional<std::string>& forSessionID, Date at) const {
  // 1-2. A running status inside its live window.
  if (!isLive(at)) return false;
  // 3. Written under the same contract.
  if (protocolVersion != WayferryContract::protocolVersion) return false;
  // 4-5. The asking device knows who it is and which session it runs.
  if (!forDeviceID) return false;
  if (!forSessionID || forSessionID->empty()) return false;
  // 6-7. The Mac speaks about that device and that session.
  if (deviceID != forDeviceID) return false;
  if (sessionID != forSessionID) return false;
  // 8. The verification happened no later than the status was made.
  if (!verifiedAt || *verifiedAt > capturedAt) return false;
  // 9-10. The headline confirms, with a recent verification.
  if (!readiness) return false;
  const TimeInterval verificationAge = at - *verifiedAt;
  const bool recent = verificationAge >= 0 && verificationAge < verificationWindow;
  if (*readiness == "ready") return tailscale == HostTailscaleState::available && recent;
  if (*readiness == "directlyAvailable") return recent;
  return false;
}

const HostStatusRecord& HostStatusRecord::newer(const HostStatusRecord& first,
                                                const HostStatusRecord& second) noexcept {
  if (first.capturedAt != second.capturedAt) return second.capturedAt > first.capturedAt ? second : first;
  return second.revision > first.revision ? second : first;
}

Json HostStatusRecord::toJSON() const {
  Json object = Json::object();
  object["hostID"] = hostID;
  object["launchID"] = launchID;
  object["protocolVersion"] = protocolVersion;
  object["buildIdentity"] = buildIdentity;
  object["capturedAt"] = json::fromDate(capturedAt);
  object["revision"] = revision;
  object["isRunning"] = isRunning;
  object["tailscale"] = tailscale.toJSON();
  if (deviceID) object["deviceID"] = *deviceID;
  if (sessionID) object["sessionID"] = *sessionID;
  if (readiness) object["readiness"] = *readiness;
  if (verifiedAt) object["verifiedAt"] = json::fromDate(*verifiedAt);
  return object;
}

HostStatusRecord HostStatusRecord::fromJSON(const Json& json) {
  json::requireObject(json, "host status");
  HostStatusRecord record;
  record.hostID = json::requireString(json, "hostID");
  record.launchID = json::requireString(json, "launchID");
  record.protocolVersion = json::requireInt64(json, "protocolVersion");
  record.buildIdentity = json::requireString(json, "buildIdentity");
  record.capturedAt = json::requireDate(json, "capturedAt");
  record.revision = json::requireInt64(json, "revision");
  record.isRunning = json::requireBool(json, "isRunning");
  record.tailscale = HostTailscaleState::fromJSON(json::require(json, "tailscale"));
  record.deviceID = json::optionalString(json, "deviceID");
  record.sessionID = json::optionalString(json, "sessionID");
  record.readiness = json::optionalString(json, "readiness");
  record.verifiedAt = json::optionalDate(json, "verifiedAt");
  return record;
}

}  // namespace wayferry

size_t std::hash<wayferry::HostStatusRecord>::operator()(const wayferry::HostStatusRecord& r) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, r.hostID);
  hashCombineValue(seed, r.launchID);
  hashCombineValue(seed, r.protocolVersion);
  hashCombineValue(seed, r.buildIdentity);
  hashCombineValue(seed, r.capturedAt);
  hashCombineValue(seed, r.revision);
  hashCombineValue(seed, r.isRunning);
  hashCombineValue(seed, r.tailscale);
  hashCombineValue(seed, r.deviceID);
  hashCombineValue(seed, r.sessionID);
  hashCombineValue(seed, r.readiness);
  hashCombineValue(seed, r.verifiedAt);
  return seed;
}
