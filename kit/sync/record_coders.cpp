#include "kit/sync/record_coders.hpp"

#include <cmath>
#include <span>

#include "kit/records/hashing.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {

// MARK: RecordCodingError

RecordCodingError::RecordCodingError(Kind kind, std::string key, std::string detail, std::string description)
    : Error(std::move(description)), kind_(kind), key_(std::move(key)), detail_(std::move(detail)) {}

RecordCodingError RecordCodingError::missingField(std::string key) {
  auto description = "A cloud record has no usable \"" + key + "\" field.";
  return RecordCodingError(Kind::missingField, std::move(key), {}, std::move(description));
}

RecordCodingError RecordCodingError::invalidField(std::string key, std::string detail) {
  auto description = "A cloud record has an unusable \"" + key + "\" field: " + detail + ".";
  return RecordCodingError(Kind::invalidField, std::move(key), std::move(detail), std::move(description));
}

namespace {

std::string keyText(std::string_view key) { return std::string(key); }

const RecordFieldValue* find(const RecordFieldMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

template <typename T>
const T& required(const RecordFieldMap& map, std::string_view key, const T* (RecordFieldValue::*as)() const noexcept) {
  const RecordFieldValue* value = find(map, key);
  const T* payload = value ? (value->*as)() : nullptr;
  if (!payload) throw RecordCodingError::missingField(keyText(key));
  return *payload;
}

// An optional field: its payload when present with the expected case; any other case is ignored.
template <typename T>
std::optional<T> optional(const RecordFieldMap& map, std::string_view key,
                          const T* (RecordFieldValue::*as)() const noexcept) {
  const RecordFieldValue* value = find(map, key);
  const T* payload = value ? (value->*as)() : nullptr;
  if (!payload) return std::nullopt;
  return *payload;
}

void put(RecordFieldMap& map, std::string_view key, RecordFieldValue value) {
  map.insert_or_assign(std::string(key), std::move(value));
}

}  // namespace

// MARK: DeviceServiceRecordCoder

EncodedRecordFields DeviceServiceRecordCoder::encode(const DeviceServiceRecord& record) {
  namespace F = RecordField;
  EncodedRecordFields fields;
  // 1. The five plain fields.
  put(fields.plain, F::deviceID, RecordFieldValue::string(record.deviceID));
  put(fields.plain, F::deviceName, RecordFieldValue::string(record.deviceName));
  put(fields.plain, F::serviceType, RecordFieldValue::string(std::string(record.serviceType.rawValue())));
  put(fields.plain, F::capturedAt, RecordFieldValue::date(record.capturedAt));
  put(fields.plain, F::revision, RecordFieldValue::integer(record.revision));
  // 2. The TXT wire bytes (an entry over 255 bytes throws here).
  auto txt = record.txt.wireData();
  // 3. The two required encrypted fields.
  put(fields.encrypted, F::instanceName, RecordFieldValue::string(record.instanceName));
  put(fields.encrypted, F::txtData, RecordFieldValue::data(std::move(txt)));
  // 4. The optional encrypted fields that are present.
  if (record.hostName) put(fields.encrypted, F::hostName, RecordFieldValue::string(*record.hostName));
  if (record.port) put(fields.encrypted, F::port, RecordFieldValue::integer(*record.port));
  if (!record.observedTunnelPorts.empty())
    put(fields.encrypted, F::observedTunnelPorts, RecordFieldValue::intList(record.observedTunnelPorts));
  if (record.networkSession) put(fields.encrypted, F::networkSession, RecordFieldValue::string(*record.networkSession));
  if (record.deviceUDID) put(fields.encrypted, F::deviceUDID, RecordFieldValue::string(*record.deviceUDID));
  if (record.protocolVersion)
    put(fields.encrypted, F::protocolVersion, RecordFieldValue::integer(*record.protocolVersion));
  if (record.buildIdentity) put(fields.encrypted, F::buildIdentity, RecordFieldValue::string(*record.buildIdentity));
  if (record.sessionID) put(fields.encrypted, F::sessionID, RecordFieldValue::string(*record.sessionID));
  // 5. Named by the record's ID.
  fields.recordName = record.id();
  return fields;
}

DeviceServiceRecord DeviceServiceRecordCoder::decode(const EncodedRecordFields& fields) {
  namespace F = RecordField;
  using V = RecordFieldValue;
  // 1-3. Identity; the service type must be one of the two raw values exactly.
  const auto& deviceID = required(fields.plain, F::deviceID, &V::asString);
  const auto& deviceName = required(fields.plain, F::deviceName, &V::asString);
  const auto& serviceTypeText = required(fields.plain, F::serviceType, &V::asString);
  const auto serviceType = CoreDeviceServiceType::fromRawValue(serviceTypeText);
  if (!serviceType) throw RecordCodingError::invalidField(keyText(F::serviceType), serviceTypeText);
  // 4-5. Capture date and revision.
  const Date capturedAt = required(fields.plain, F::capturedAt, &V::asDate);
  // A date that is not finite would win the newer rule and stay fresh for ever.
  if (!std::isfinite(capturedAt.secondsSinceReferenceDate))
    throw RecordCodingError::invalidField(keyText(F::capturedAt), "not a finite date");
  const std::int64_t revision = required(fields.plain, F::revision, &V::asInteger);
  // 6-8. Instance name and TXT record.
  const auto& instanceName = required(fields.encrypted, F::instanceName, &V::asString);
  const auto& txtBytes = required(fields.encrypted, F::txtData, &V::asData);
  TXTRecord txt;
  try {
    txt = TXTRecord::fromWireData(std::span<const std::uint8_t>(txtBytes));
  } catch (const TXTRecord::ParseError& error) {
    throw RecordCodingError::invalidField(keyText(F::txtData), error.what());
  }
  // 9. The record with every optional field absent.
  DeviceServiceRecord record(deviceID, deviceName, std::nullopt, *serviceType, instanceName, std::move(txt),
                             std::nullopt, std::nullopt, {}, std::nullopt, capturedAt, revision);
  // 10. Optional fields of the expected case; another case counts as absent.
  record.hostName = optional(fields.encrypted, F::hostName, &V::asString);
  record.port = optional(fields.encrypted, F::port, &V::asInteger);
  record.observedTunnelPorts =
      optional(fields.encrypted, F::observedTunnelPorts, &V::asIntList).value_or(RecordFieldValue::IntList());
  record.networkSession = optional(fields.encrypted, F::networkSession, &V::asString);
  record.deviceUDID = optional(fields.encrypted, F::deviceUDID, &V::asString);
  record.protocolVersion = optional(fields.encrypted, F::protocolVersion, &V::asInteger);
  record.buildIdentity = optional(fields.encrypted, F::buildIdentity, &V::asString);
  record.sessionID = optional(fields.encrypted, F::sessionID, &V::asString);
  return record;
}

DeviceServiceRecord DeviceServiceRecordCoder::decodeInSlot(const EncodedRecordFields& fields) {
  auto record = decode(fields);
  if (fields.recordName != record.id()) throw RecordCodingError::invalidField("deviceID", "Device slot mismatch");
  return record;
}

// MARK: HostStatusRecordCoder

EncodedRecordFields HostStatusRecordCoder::encode(const HostStatusRecord& record) {
  EncodedRecordFields fields;
  fields.recordName = record.id();
  put(fields.plain, hostID, RecordFieldValue::string(record.hostID));
  put(fields.plain, capturedAt, RecordFieldValue::date(record.capturedAt));
  put(fields.plain, revision, RecordFieldValue::integer(record.revision));
  const std::string json = record.jsonText();
  put(fields.encrypted, hostStatusData, RecordFieldValue::data(RecordFieldValue::Bytes(json.begin(), json.end())));
  return fields;
}

HostStatusRecord HostStatusRecordCoder::decode(const EncodedRecordFields& fields) {
  // 1-2. The encrypted JSON is the record.
  const auto& bytes = required(fields.encrypted, hostStatusData, &RecordFieldValue::asData);
  auto record = HostStatusRecord::fromJSONText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // 3. The plain envelope must repeat it.
  const auto mismatch = [] {
    return RecordCodingError::invalidField(keyText(hostStatusData), "Host envelope does not match its encrypted status");
  };
  const RecordFieldValue* envelopeHost = find(fields.plain, hostID);
  if (!envelopeHost || !envelopeHost->asString() || *envelopeHost->asString() != record.hostID) throw mismatch();
  const RecordFieldValue* envelopeDate = find(fields.plain, capturedAt);
  if (!envelopeDate || !envelopeDate->asDate() || !(std::fabs(*envelopeDate->asDate() - record.capturedAt) < 0.001))
    throw mismatch();
  const RecordFieldValue* envelopeRevision = find(fields.plain, revision);
  if (!envelopeRevision || !envelopeRevision->asInteger() || *envelopeRevision->asInteger() != record.revision)
    throw mismatch();
  // 4. The JSON's values, not the envelope's.
  return record;
}

HostStatusRecord HostStatusRecordCoder::decodeInSlot(const EncodedRecordFields& fields) {
  auto record = decode(fields);
  if (fields.recordName != record.id()) throw RecordCodingError::invalidField(keyText(hostID), "Host slot mismatch");
  return record;
}

HostStatusRecordCoder::Merge HostStatusRecordCoder::merge(const HostStatusRecord& local,
                                                          const std::optional<EncodedRecordFields>& server, Date now) {
  // 1. Nothing on the server: write the local record as it is.
  if (!server) return {local, true};
  // 2. A server copy that does not read is overwritten.
  std::optional<HostStatusRecord> serverCopy;
  try {
    serverCopy = decodeInSlot(*server);
  } catch (const std::exception&) {
    return {local, true};
  }
  // 3. The newer rule against the server copy.
  if (auto toWrite = settleSave(&*serverCopy, local)) return {std::move(*toWrite), true};
  // 4. A copy dated in the future stands only until the Mac saves again.
  if (serverCopy->capturedAt > now) {
    HostStatusRecord toWrite = local;
    toWrite.revision = nextRevision(serverCopy->revision, local.revision);
    return {std::move(toWrite), true};
  }
  return {std::move(*serverCopy), false};
}

}  // namespace wayferry

size_t std::hash<wayferry::RecordFieldValue>::operator()(const wayferry::RecordFieldValue& value) const noexcept {
  std::size_t seed = 0;
  wayferry::hashCombine(seed, value.payload_.index());
  std::visit(
      [&seed](const auto& payload) {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, wayferry::RecordFieldValue::Bytes> ||
                      std::is_same_v<T, wayferry::RecordFieldValue::IntList>) {
          wayferry::hashCombine(seed, payload.size());
          for (const auto& element : payload) wayferry::hashCombineValue(seed, element);
        } else {
          wayferry::hashCombineValue(seed, payload);
        }
      },
      value.payload_);
  return seed;
}

size_t std::hash<wayferry::EncodedRecordFields>::operator()(const wayferry::EncodedRecordFields& fields) const noexcept {
  std::size_t seed = 0;
  wayferry::hashCombineValue(seed, fields.recordName);
  for (const auto* map : {&fields.plain, &fields.encrypted}) {
    wayferry::hashCombine(seed, map->size());
    for (const auto& [key, value] : *map) {
      wayferry::hashCombineValue(seed, key);
      wayferry::hashCombineValue(seed, value);
    }
  }
  return seed;
}
