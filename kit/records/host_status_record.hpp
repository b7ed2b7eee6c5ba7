#pragma once
// The host status record: the Mac's published state, read back by the device. Its JSON form is what
// the cloud store carries in its encrypted field.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/date.hpp"
#include "kit/core/json.hpp"
#include "kit/records/revision.hpp"

namespace wayferry {

// Tailscale's condition on the Mac as the Mac last saw it.
class HostTailscaleState {
public:
  enum Value : std::uint8_t { unknown, available, unavailable, stopped, signedOut };

  constexpr HostTailscaleState(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  // The case name, e.g. "signedOut".
  std::string_view rawValue() const noexcept;
  static std::optional<HostTailscaleState> fromRawValue(std::string_view rawValue) noexcept;

  // Keyed form: the raw value as one string. Any other string decodes as `unknown`; a value that
  // is not a string throws DecodingError.
  Json toJSON() const { return std::string(rawValue()); }
  static HostTailscaleState fromJSON(const Json& json);

private:
  Value value_;
};

struct HostStatusRecord {
  std::string hostID;
  std::string launchID;
  std::int64_t protocolVersion = 0;
  std::string buildIdentity;
  Date capturedAt;
  std::int64_t revision = 0;
  bool isRunning = false;
  HostTailscaleState tailscale = HostTailscaleState::unknown;
  std::optional<std::string> deviceID;
  std::optional<std::string> sessionID;
  // Raw value of the Mac's readiness headline while it runs; any text is accepted.
  std::optional<std::string> readiness;
  std::optional<Date> verifiedAt;

  // How long a running status counts as current, in seconds.
  static constexpr TimeInterval liveWindow = 90;
  // How long a verification confirms a connection, in seconds.
  static constexpr TimeInterval verificationWindow = 60;

  // "host|" followed by hostID, unescaped.
  static std::string recordID(std::string_view hostID);
  std::string id() const { return recordID(hostID); }

  // Running and 0 <= now - capturedAt < 90 s.
  bool isLive(Date at) const noexcept;

  // Whether this status confirms a verified working connection for the device `deviceID` in its
  // app session `sessionID`: live, protocol version 1, the same device and session, a verification
  // no later than the status and under 60 s old, and readiness "ready" with Tailscale available or
  // "directlyAvailable".
  bool confirmsReady(const std::optional<std::string>& deviceID, const std::optional<std::string>& sessionID,
                     Date at) const;

  // Later capturedAt wins, then larger revision; on a full tie the first argument.
  static const HostStatusRecord& newer(const HostStatusRecord& first, const HostStatusRecord& second) noexcept;

  // One object keyed by field name; nil optionals left out; dates as seconds since 2001-01-01.
  // fromJSON requires the eight non-optional keys, ignores unknown keys and throws DecodingError.
  Json toJSON() const;
  static HostStatusRecord fromJSON(const Json& json);
  // The compact JSON text, and its reader (which also refuses text that is not JSON).
  std::string jsonText() const { return dumpJSON(toJSON()); }
  static HostStatusRecord fromJSONText(std::string_view text) { return fromJSON(parseJSON(text)); }

  friend bool operator==(const HostStatusRecord&, const HostStatusRecord&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::HostTailscaleState> {
  size_t operator()(wayferry::HostTailscaleState state) const noexcept {
    return std::hash<std::string_view>{}(state.rawValue());
  }
};

template <>
struct std::hash<wayferry::HostStatusRecord> {
  size_t operator()(const wayferry::HostStatusRecord& record) const noexcept;
};
