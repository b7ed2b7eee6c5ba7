#pragma once
// How device service records and host status records are stored as cloud records: the neutral
// field form (`EncodedRecordFields`), the field keys, and the two coders.
//
// Record type "DeviceService", named by the record's ID: five plain fields (deviceID, deviceName,
// serviceType, capturedAt, revision), two encrypted fields that are always there (instanceName,
// txtData) and eight optional encrypted fields, written only when present (observedTunnelPorts
// only when not empty).
//
// Record type "HostStatus", named "host|" + host ID: a plain envelope (hostID, capturedAt,
// revision) and the encrypted JSON of the whole record ("hostStatusData"). A reader accepts the
// record only when the envelope agrees with the JSON.
//
// Everything here is a plain value or a static function, safe on any thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/core/date.hpp"
#include "kit/core/error.hpp"
#include "kit/records/device_service_record.hpp"
#include "kit/records/host_status_record.hpp"

namespace wayferry {

// One cloud field value.
class RecordFieldValue {
public:
  using Bytes = std::vector<std::uint8_t>;
  using IntList = std::vector<std::int64_t>;
  // Case numbers, in this order (they are also the hash's case numbers).
  enum class Kind : std::uint8_t { string, integer, date, data, intList };

  static RecordFieldValue string(std::string value) { return RecordFieldValue(Payload(std::in_place_index<0>, std::move(value))); }
  static RecordFieldValue integer(std::int64_t value) { return RecordFieldValue(Payload(std::in_place_index<1>, value)); }
  static RecordFieldValue date(Date value) { return RecordFieldValue(Payload(std::in_place_index<2>, value)); }
  static RecordFieldValue data(Bytes value) { return RecordFieldValue(Payload(std::in_place_index<3>, std::move(value))); }
  static RecordFieldValue intList(IntList value) { return RecordFieldValue(Payload(std::in_place_index<4>, std::move(value))); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }

  // The payload of the matching case; nullptr for any other case.
  const std::string* asString() const noexcept { return std::get_if<0>(&payload_); }
  const std::int64_t* asInteger() const noexcept { return std::get_if<1>(&payload_); }
  const Date* asDate() const noexcept { return std::get_if<2>(&payload_); }
  const Bytes* asData() const noexcept { return std::get_if<3>(&payload_); }
  const IntList* asIntList() const noexcept { return std::get_if<4>(&payload_); }

  friend bool operator==(const RecordFieldValue&, const RecordFieldValue&) = default;

private:
  using Payload = std::variant<std::string, std::int64_t, Date, Bytes, IntList>;
  explicit RecordFieldValue(Payload payload) : payload_(std::move(payload)) {}

  friend struct std::hash<RecordFieldValue>;
  Payload payload_;
};

using RecordFieldMap = std::map<std::string, RecordFieldValue>;

// One cloud record in neutral form. A key absent from a map is an absent field.
struct EncodedRecordFields {
  std::string recordName;
  RecordFieldMap plain;
  RecordFieldMap encrypted;

  friend bool operator==(const EncodedRecordFields&, const EncodedRecordFields&) = default;
};

// Why a cloud record does not decode.
class RecordCodingError : public Error {
public:
  enum class Kind : std::uint8_t { missingField, invalidField };

  // A required field is absent or holds a value of another kind.
  static RecordCodingError missingField(std::string key);
  // A field is present but unusable; `detail` says why.
  static RecordCodingError invalidField(std::string key, std::string detail);

  Kind kind() const noexcept { return kind_; }
  const std::string& key() const noexcept { return key_; }
  // Empty for missingField.
  const std::string& detail() const noexcept { return detail_; }

  friend bool operator==(const RecordCodingError& a, const RecordCodingError& b) noexcept {
    return a.kind_ == b.kind_ && a.key_ == b.key_ && a.detail_ == b.detail_;
  }

private:
  RecordCodingError(Kind kind, std::string key, std::string detail, std::string description);
  Kind kind_;
  std::string key_;
  std::string detail_;
};

// The device record type and its keys, in declaration order.
namespace RecordField {
inline constexpr std::string_view deviceRecordType = "DeviceService";
inline constexpr std::string_view deviceID = "deviceID";
inline constexpr std::string_view deviceName = "deviceName";
inline constexpr std::string_view serviceType = "serviceType";
inline constexpr std::string_view capturedAt = "capturedAt";
inline constexpr std::string_view revision = "revision";
inline constexpr std::string_view instanceName = "instanceName";
inline constexpr std::string_view txtData = "txtData";
inline constexpr std::string_view hostName = "hostName";
inline constexpr std::string_view port = "port";
inline constexpr std::string_view observedTunnelPorts = "observedTunnelPorts";
inline constexpr std::string_view networkSession = "networkSession";
inline constexpr std::string_view deviceUDID = "deviceUDID";
inline constexpr std::string_view protocolVersion = "protocolVersion";
inline constexpr std::string_view buildIdentity = "buildIdentity";
inline constexpr std::string_view sessionID = "sessionID";

inline constexpr std::array<std::string_view, 5> devicePlainKeys{deviceID, deviceName, serviceType, capturedAt,
                                                                 revision};
// Every encrypted key of a device record: the two required ones, then the optional ones.
inline constexpr std::array<std::string_view, 10> deviceEncryptedKeys{
    instanceName, txtData, hostName, port, observedTunnelPorts, networkSession, deviceUDID, protocolVersion,
    buildIdentity, sessionID};
// The optional encrypted keys, which a write clears when the new encoding lacks them.
inline constexpr std::array<std::string_view, 8> deviceOptionalKeys{
    hostName, port, observedTunnelPorts, networkSession, deviceUDID, protocolVersion, buildIdentity, sessionID};
}  // namespace RecordField

class DeviceServiceRecordCoder {
public:
  DeviceServiceRecordCoder() = delete;

  // Throws TXTRecord::EncodeError (an entry over 255 bytes).
  static EncodedRecordFields encode(const DeviceServiceRecord& record);
  // Reads `plain` and `encrypted` only; throws RecordCodingError at the first failing check.
  static DeviceServiceRecord decode(const EncodedRecordFields& fields);
  // As decode, and the record name must be the decoded record's ID, else
  // invalidField("deviceID", "Device slot mismatch"). Every reader of stored records uses this
  // one: a record filed under another name would outlive the deletion of that name.
  static DeviceServiceRecord decodeInSlot(const EncodedRecordFields& fields);
};

class HostStatusRecordCoder {
public:
  HostStatusRecordCoder() = delete;

  static constexpr std::string_view recordType = "HostStatus";
  static constexpr std::string_view hostStatusData = "hostStatusData";
  static constexpr std::string_view hostID = "hostID";
  static constexpr std::string_view capturedAt = "capturedAt";
  static constexpr std::string_view revision = "revision";
  static constexpr std::array<std::string_view, 3> plainKeys{hostID, capturedAt, revision};
  static constexpr std::array<std::string_view, 1> encryptedKeys{hostStatusData};

  // Throws the JSON writer's EncodingError (a date that is not finite).
  static EncodedRecordFields encode(const HostStatusRecord& record);
  // Ignores the record name. Throws RecordCodingError, or DecodingError for JSON that does not
  // read as a host status record.
  static HostStatusRecord decode(const EncodedRecordFields& fields);
  // As decode, and the record name must be "host|" + the decoded host ID, else
  // invalidField("hostID", "Host slot mismatch").
  static HostStatusRecord decodeInSlot(const EncodedRecordFields& fields);

  struct Merge {
    HostStatusRecord record;  // the record to keep
    bool write;               // whether to write it over the server copy
  };
  // Settles a local record against the server's fields, when there are any, by the newer rule.
  // Never throws: a server copy that does not decode is overwritten by the local record unchanged.
  // The Mac is the only writer of its own host status, so a server copy dated after `now` (written
  // before the Mac's clock was set back) does not stand either: the local record is written one
  // revision above it, so that a status the Mac saves is never silently dropped.
  static Merge merge(const HostStatusRecord& local, const std::optional<EncodedRecordFields>& server, Date now);
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::RecordFieldValue> {
  size_t operator()(const wayferry::RecordFieldValue& value) const noexcept;
};

template <>
struct std::hash<wayferry::EncodedRecordFields> {
  size_t operator()(const wayferry::EncodedRecordFields& fields) const noexcept;
};
