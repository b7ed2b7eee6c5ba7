#include "kit/records/field_rotation.hpp"

#include <algorithm>

#include "kit/core/unicode.hpp"

namespace wayferry {

std::string_view RotationBehavior::rawValue() const noexcept {
  switch (value_) {
    case rotates: return "rotates";
    case stable: return "stable";
    case unknown: return "unknown";
  }
  return {};
}

std::string_view RotationBehavior::label() const noexcept {
  switch (value_) {
    case rotates: return "Rotates";
    case stable: return "Held steady";
    case unknown: return "Not measured";
  }
  return {};
}

std::string_view RotationBehavior::explanation() const noexcept {
  switch (value_) {
    case rotates:
      return "Observed to change when the device's Wi-Fi session changed. Your Mac needs the current value.";
    case stable:
      return "Held its value across an observed Wi-Fi session change. Wayferry still re-syncs it rather than "
             "assuming it is constant.";
    case unknown:
      return "Wayferry has no hardware observation for this field, so it makes no claim about it.";
  }
  return {};
}

std::optional<RotationBehavior> RotationBehavior::fromRawValue(std::string_view rawValue) noexcept {
  for (Value value : {rotates, stable, unknown}) {
    if (RotationBehavior(value).rawValue() == rawValue) return RotationBehavior(value);
  }
  return std::nullopt;
}

namespace {

// Lower-cased, and cut at the first "#".
std::string normalisedKey(std::string_view key) {
  std::string lowered = unicode::lowercased(key);
  if (const auto hash = lowered.find('#'); hash != std::string::npos) lowered.resize(hash);
  return lowered;
}

bool isVersionConstant(const std::string& key) { return key == "ver" || key == "minver" || key == "flags"; }

}  // namespace

RotationBehavior FieldRotation::behavior(std::string_view key) {
  const std::string normalised = normalisedKey(key);
  if (normalised == "identifier" || normalised == "authtag") return RotationBehavior::rotates;
  if (isVersionConstant(normalised)) return RotationBehavior::stable;
  return RotationBehavior::unknown;
}

std::optional<std::string> FieldRotation::note(std::string_view key, CoreDeviceServiceType serviceType) {
  const std::string normalised = normalisedKey(key);
  if (normalised == "identifier") {
    if (serviceType == CoreDeviceServiceType::remotePairing) {
      return "Same UUID as the service instance name — your Mac must advertise both as one value.";
    }
    return std::nullopt;
  }
  if (normalised == "authtag") return "Session credential. A stale one makes Xcode report the tunnel as unavailable.";
  if (isVersionConstant(normalised)) return "Protocol version constants, not session state.";
  return std::nullopt;
}

std::string FieldRotation::instanceNameNote(CoreDeviceServiceType serviceType) {
  switch (serviceType) {
    case CoreDeviceServiceType::mobileDevice2:
      return "Encodes the Wi-Fi MAC address and link-local address. Turning off Private Wi-Fi Address for a "
             "network pins the MAC half — it does not stop RemotePairing rotating.";
    case CoreDeviceServiceType::remotePairing:
      return "Session state. It rotates independently of any Wi-Fi setting, so there is nothing to pin it to.";
  }
  return {};
}

bool ServiceOrigin::isLoopback(const std::vector<std::string>& interfaceTypes) {
  return std::find(interfaceTypes.begin(), interfaceTypes.end(), "loopback") != interfaceTypes.end();
}

}  // namespace wayferry
