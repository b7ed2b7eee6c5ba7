#include "kit/sync/record_coders.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace wayferry {
namespace {

using V = RecordFieldValue;

DeviceServiceRecord minimalRecord() {
  return DeviceServiceRecord("D1", "Ada's iPhone", std::nullopt, CoreDeviceServiceType::remotePairing, "Ada",
                             TXTRecord{{"identifier", "C0FFEE"}, {"flag", std::nullopt}}, std::nullopt, std::nullopt,
                             {}, std::nullopt, Date(800000000.5), 3);
}

DeviceServiceRecord fullRecord() {
  auto record = minimalRecord();
  record.serviceType = CoreDeviceServiceType::mobileDevice2;
  record.deviceUDID = "00008110-000A";
  record.hostName = "Adas-iPhone.local.";
  record.port = 49152;
  record.observedTunnelPorts = {62078, 49153, 62078};
  record.networkSession = "wifi-1";
  record.protocolVersion = 1;
  record.buildIdentity = "1.2 (7)";
  record.sessionID = "S1";
  return record;
}

HostStatusRecord hostStatus(double capturedAt = 800000000.25, std::int64_t revision = 4) {
  HostStatusRecord r;
  r.hostID = "H1";
  r.launchID = "L1";
  r.protocolVersion = 1;
  r.buildIdentity = "1.2 (7)";
  r.capturedAt = Date(capturedAt);
  r.revision = revision;
  r.isRunning = true;
  r.tailscale = HostTailscaleState::available;
  r.deviceID = "D1";
  r.readiness = "ready";
  return r;
}

std::vector<std::string> keys(const RecordFieldMap& map) {
  std::vector<std::string> result;
  for (const auto& [key, value] : map) result.push_back(key);
  return result;
}

template <typename Decode>
std::optional<RecordCodingError> codingErrorOf(Decode decode) {
  try {
    decode();
  } catch (const RecordCodingError& error) {
    return error;
  }
  return std::nullopt;
}

// --- Device service records -------------------------------------------------------------------

TEST(DeviceServiceRecordCoderTest, RoundTripsWithOnlyThePresentFields) {
  const auto minimal = DeviceServiceRecordCoder::encode(minimalRecord());
  EXPECT_EQ(minimal.recordName, "D1|_remotepairing._tcp");
  EXPECT_EQ(keys(minimal.plain),
            (std::vector<std::string>{"capturedAt", "deviceID", "deviceName", "revision", "serviceType"}));
  EXPECT_EQ(keys(minimal.encrypted), (std::vector<std::string>{"instanceName", "txtData"}));
  EXPECT_EQ(minimal.plain.at("capturedAt"), V::date(Date(800000000.5)));
  EXPECT_EQ(minimal.plain.at("revision"), V::integer(3));
  EXPECT_EQ(minimal.encrypted.at("txtData"), V::data(minimalRecord().txt.wireData()));
  EXPECT_EQ(DeviceServiceRecordCoder::decode(minimal), minimalRecord());

  const auto full = DeviceServiceRecordCoder::encode(fullRecord());
  EXPECT_EQ(full.recordName, "D1|_apple-mobdev2._tcp");
  EXPECT_EQ(full.plain.size(), 5u);
  EXPECT_EQ(full.encrypted.size(), 10u);
  EXPECT_EQ(full.plain.at("serviceType"), V::string("_apple-mobdev2._tcp"));
  EXPECT_EQ(full.encrypted.at("observedTunnelPorts"), V::intList({62078, 49153, 62078}));
  EXPECT_EQ(DeviceServiceRecordCoder::decode(full), fullRecord());

  // An empty text is present; an absent one has no key.
  auto emptyHost = minimalRecord();
  emptyHost.hostName = "";
  const auto encoded = DeviceServiceRecordCoder::encode(emptyHost);
  EXPECT_EQ(encoded.encrypted.at("hostName"), V::string(""));
  EXPECT_EQ(DeviceServiceRecordCoder::decode(encoded).hostName, std::optional<std::string>(""));
}

TEST(DeviceServiceRecordCoderTest, EncodingPassesTheTXTErrorOn) {
  auto record = minimalRecord();
  record.txt = TXTRecord{{"k", std::string(254, 'v')}};
  EXPECT_THROW(DeviceServiceRecordCoder::encode(record), TXTRecord::EncodeError);
}

TEST(DeviceServiceRecordCoderTest, DecodingFailsAtTheFirstFailingCheck) {
  struct Case {
    const char* name;
    std::function<void(EncodedRecordFields&)> change;
    RecordCodingError expected;
  };
  const std::vector<Case> cases = {
      {"device ID and name both missing",
       [](auto& f) {
         f.plain.erase("deviceID");
         f.plain.erase("deviceName");
       },
       RecordCodingError::missingField("deviceID")},
      {"device ID only among the encrypted fields",
       [](auto& f) {
         f.encrypted.insert_or_assign("deviceID", f.plain.at("deviceID"));
         f.plain.erase("deviceID");
       },
       RecordCodingError::missingField("deviceID")},
      {"service type with a trailing dot",
       [](auto& f) { f.plain.insert_or_assign("serviceType", V::string("_remotepairing._tcp.")); },
       RecordCodingError::invalidField("serviceType", "_remotepairing._tcp.")},
      {"service type in another case",
       [](auto& f) { f.plain.insert_or_assign("serviceType", V::string("_RemotePairing._tcp")); },
       RecordCodingError::invalidField("serviceType", "_RemotePairing._tcp")},
      {"service type of another kind", [](auto& f) { f.plain.insert_or_assign("serviceType", V::integer(1)); },
       RecordCodingError::missingField("serviceType")},
      {"capture date as a number", [](auto& f) { f.plain.insert_or_assign("capturedAt", V::integer(800000000)); },
       RecordCodingError::missingField("capturedAt")},
      // Such a date would win the newer rule and count as fresh for ever.
      {"capture date not a number",
       [](auto& f) { f.plain.insert_or_assign("capturedAt", V::date(Date(std::numeric_limits<double>::quiet_NaN()))); },
       RecordCodingError::invalidField("capturedAt", "not a finite date")},
      {"capture date infinitely late",
       [](auto& f) { f.plain.insert_or_assign("capturedAt", V::date(Date(std::numeric_limits<double>::infinity()))); },
       RecordCodingError::invalidField("capturedAt", "not a finite date")},
      {"revision as a text", [](auto& f) { f.plain.insert_or_assign("revision", V::string("3")); },
       RecordCodingError::missingField("revision")},
      {"instance name only among the plain fields",
       [](auto& f) {
         f.plain.insert_or_assign("instanceName", f.encrypted.at("instanceName"));
         f.encrypted.erase("instanceName");
       },
       RecordCodingError::missingField("instanceName")},
      {"TXT data missing", [](auto& f) { f.encrypted.erase("txtData"); }, RecordCodingError::missingField("txtData")},
      {"TXT data truncated", [](auto& f) { f.encrypted.insert_or_assign("txtData", V::data({5})); },
       RecordCodingError::invalidField("txtData", "truncatedEntry(offset: 0)")},
      {"TXT entry with an empty key", [](auto& f) { f.encrypted.insert_or_assign("txtData", V::data({1, 'a', 2, '=', 'b'})); },
       RecordCodingError::invalidField("txtData", "emptyKey(offset: 2)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = DeviceServiceRecordCoder::encode(fullRecord());
    c.change(fields);
    auto error = codingErrorOf([&] { DeviceServiceRecordCoder::decode(fields); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, c.expected);
    EXPECT_NE(std::string(error->what()).find(c.expected.key()), std::string::npos) << error->what();
  }
}

TEST(DeviceServiceRecordCoderTest, OptionalFieldsOfAnotherKindCountAsAbsent) {
  auto fields = DeviceServiceRecordCoder::encode(fullRecord());
  fields.encrypted.insert_or_assign("port", V::string("49152"));
  fields.encrypted.insert_or_assign("protocolVersion", V::date(Date(1)));
  fields.encrypted.insert_or_assign("observedTunnelPorts", V::integer(62078));
  fields.encrypted.insert_or_assign("hostName", V::data({'a'}));
  fields.plain.insert_or_assign("sessionID", V::string("in the wrong map"));
  fields.encrypted.erase("sessionID");
  auto expected = fullRecord();
  expected.port.reset();
  expected.protocolVersion.reset();
  expected.observedTunnelPorts.clear();
  expected.hostName.reset();
  expected.sessionID.reset();
  EXPECT_EQ(DeviceServiceRecordCoder::decode(fields), expected);
}

TEST(DeviceServiceRecordCoderTest, OnlyTheSlotReaderComparesTheRecordName) {
  auto fields = DeviceServiceRecordCoder::encode(fullRecord());
  EXPECT_EQ(DeviceServiceRecordCoder::decodeInSlot(fields), fullRecord());
  fields.recordName = "D2|_apple-mobdev2._tcp";
  EXPECT_EQ(DeviceServiceRecordCoder::decode(fields), fullRecord());
  auto error = codingErrorOf([&] { DeviceServiceRecordCoder::decodeInSlot(fields); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, RecordCodingError::invalidField("deviceID", "Device slot mismatch"));
}

// --- Host status records ----------------------------------------------------------------------

TEST(HostStatusRecordCoderTest, EnvelopeAndEncryptedJSONRoundTrip) {
  const auto fields = HostStatusRecordCoder::encode(hostStatus());
  EXPECT_EQ(fields.recordName, "host|H1");
  EXPECT_EQ(fields.plain, (RecordFieldMap{{"hostID", V::string("H1")},
                                          {"capturedAt", V::date(Date(800000000.25))},
                                          {"revision", V::integer(4)}}));
  const std::string json = hostStatus().jsonText();
  EXPECT_EQ(fields.encrypted, (RecordFieldMap{{"hostStatusData", V::data({json.begin(), json.end()})}}));
  EXPECT_EQ(HostStatusRecordCoder::decode(fields), hostStatus());
  EXPECT_EQ(HostStatusRecordCoder::decodeInSlot(fields), hostStatus());
}

TEST(HostStatusRecordCoderTest, DecodingChecksDataEnvelopeAndSlot) {
  const RecordCodingError envelope =
      RecordCodingError::invalidField("hostStatusData", "Host envelope does not match its encrypted status");
  struct Case {
    const char* name;
    std::function<void(EncodedRecordFields&)> change;
    std::optional<RecordCodingError> expected;  // nullopt: decodes
    bool slotOnly = false;                      // only decodeInSlot fails
  };
  const std::vector<Case> cases = {
      {"capture dates 0.0004 s apart",
       [](auto& f) { f.plain.insert_or_assign("capturedAt", V::date(Date(800000000.25 + 0.0004))); }, std::nullopt},
      {"capture dates 0.001 s apart",
       [](auto& f) { f.plain.insert_or_assign("capturedAt", V::date(Date(800000000.25 - 0.001))); }, envelope},
      {"capture date of another kind", [](auto& f) { f.plain.insert_or_assign("capturedAt", V::integer(800000000)); },
       envelope},
      {"plain host ID missing", [](auto& f) { f.plain.erase("hostID"); }, envelope},
      {"plain host ID differs", [](auto& f) { f.plain.insert_or_assign("hostID", V::string("H2")); }, envelope},
      {"plain revision one higher", [](auto& f) { f.plain.insert_or_assign("revision", V::integer(5)); }, envelope},
      {"plain revision missing", [](auto& f) { f.plain.erase("revision"); }, envelope},
      {"data missing", [](auto& f) { f.encrypted.clear(); }, RecordCodingError::missingField("hostStatusData")},
      {"data as a text", [](auto& f) { f.encrypted.insert_or_assign("hostStatusData", V::string("{}")); },
       RecordCodingError::missingField("hostStatusData")},
      {"data among the plain fields",
       [](auto& f) {
         f.plain.insert_or_assign("hostStatusData", f.encrypted.at("hostStatusData"));
         f.encrypted.clear();
       },
       RecordCodingError::missingField("hostStatusData")},
      {"named for another host", [](auto& f) { f.recordName = "host|H2"; },
       RecordCodingError::invalidField("hostID", "Host slot mismatch"), true},
      {"named without the prefix", [](auto& f) { f.recordName = "H1"; },
       RecordCodingError::invalidField("hostID", "Host slot mismatch"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = HostStatusRecordCoder::encode(hostStatus());
    c.change(fields);
    auto plainError = codingErrorOf([&] { HostStatusRecordCoder::decode(fields); });
    auto slotError = codingErrorOf([&] { HostStatusRecordCoder::decodeInSlot(fields); });
    EXPECT_EQ(slotError, c.expected);
    EXPECT_EQ(plainError, c.slotOnly ? std::nullopt : c.expected);
    if (!c.expected) {
      EXPECT_EQ(HostStatusRecordCoder::decodeInSlot(fields), hostStatus());
    }
  }
}

TEST(HostStatusRecordCoderTest, JSONThatDoesNotReadThrowsTheReadersError) {
  for (const std::string text : {"not json", "{\"hostID\":\"H1\"}", "[]", ""}) {
    SCOPED_TRACE(text);
    auto fields = HostStatusRecordCoder::encode(hostStatus());
    fields.encrypted.insert_or_assign("hostStatusData", V::data({text.begin(), text.end()}));
    EXPECT_THROW(HostStatusRecordCoder::decode(fields), DecodingError);
  }
}

TEST(HostStatusRecordCoderTest, MergeAppliesTheNewerRuleAgainstTheServerCopy) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto withRevision = [](HostStatusRecord r, std::int64_t revision) {
    r.revision = revision;
    return r;
  };
  auto other = hostStatus(100, 5);
  other.launchID = "L0";
  auto unreadable = HostStatusRecordCoder::encode(hostStatus(100, 9));
  unreadable.plain.insert_or_assign("revision", V::integer(10));
  auto misnamed = HostStatusRecordCoder::encode(hostStatus(200, 9));
  misnamed.recordName = "host|H9";
  struct Case {
    const char* name;
    HostStatusRecord local;
    std::optional<EncodedRecordFields> server;
    HostStatusRecord expected;
    bool write;
    Date now = Date(1000);
  };
  const std::vector<Case> cases = {
      {"nothing on the server", hostStatus(100, 0), std::nullopt, hostStatus(100, 0), true},
      {"server capture later", hostStatus(100, 9), HostStatusRecordCoder::encode(hostStatus(101, 0)),
       hostStatus(101, 0), false},
      {"same capture, server revision higher", hostStatus(100, 3), HostStatusRecordCoder::encode(hostStatus(100, 5)),
       hostStatus(100, 5), false},
      {"same capture, local revision higher", hostStatus(100, 5), HostStatusRecordCoder::encode(hostStatus(100, 3)),
       hostStatus(100, 5), true},
      {"local later over revision 12", hostStatus(200, 0), HostStatusRecordCoder::encode(hostStatus(100, 12)),
       hostStatus(200, 13), true},
      {"full tie with other content", hostStatus(100, 5), HostStatusRecordCoder::encode(other), other, false},
      {"identical copy is written one higher", hostStatus(100, 5), HostStatusRecordCoder::encode(hostStatus(100, 5)),
       hostStatus(100, 6), true},
      {"revision saturates", hostStatus(100, kMax), HostStatusRecordCoder::encode(hostStatus(100, kMax)),
       withRevision(hostStatus(100, 0), kMax), true},
      {"unreadable envelope is overwritten unchanged", hostStatus(50, 0), unreadable, hostStatus(50, 0), true},
      {"copy named for another host is overwritten", hostStatus(50, 0), misnamed, hostStatus(50, 0), true},
      // The Mac's clock was set back: its own earlier status is dated after now, and gives way.
      {"server capture later and after now", hostStatus(100, 0), HostStatusRecordCoder::encode(hostStatus(101, 7)),
       hostStatus(100, 8), true, Date(100)},
      {"server capture later and exactly now", hostStatus(100, 0), HostStatusRecordCoder::encode(hostStatus(101, 7)),
       hostStatus(101, 7), false, Date(101)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = HostStatusRecordCoder::merge(c.local, c.server, c.now);
    EXPECT_EQ(merged.record, c.expected);
    EXPECT_EQ(merged.write, c.write);
  }
}

// --- Values -----------------------------------------------------------------------------------

TEST(RecordFieldValueTest, EqualOnlyForTheSameCaseAndPayload) {
  const std::vector<V> values = {V::string("1"), V::string(""),          V::integer(1),    V::integer(2),
                                 V::date(Date(1)), V::date(Date(1.0001)), V::data({1}),     V::data({}),
                                 V::intList({1}), V::intList({1, 2}),     V::intList({2, 1}), V::intList({})};
  for (size_t i = 0; i < values.size(); ++i)
    for (size_t j = 0; j < values.size(); ++j) EXPECT_EQ(values[i] == values[j], i == j) << i << " vs " << j;
  const std::unordered_set<V> set(values.begin(), values.end());
  EXPECT_EQ(set.size(), values.size());
  EXPECT_EQ(std::hash<V>{}(V::intList({1, 2})), std::hash<V>{}(V::intList({1, 2})));

  auto fields = DeviceServiceRecordCoder::encode(fullRecord());
  auto moved = fields;
  moved.encrypted.insert_or_assign("deviceID", moved.plain.at("deviceID"));
  moved.plain.erase("deviceID");
  EXPECT_FALSE(fields == moved);
  const std::unordered_set<EncodedRecordFields> records{fields, moved, fields};
  EXPECT_EQ(records.size(), 2u);
}

}  // namespace
}  // namespace wayferry
