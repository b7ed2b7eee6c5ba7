#include "kit/records/device_service_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace wayferry {
namespace {

DeviceServiceRecord sample() {
  DeviceServiceRecord record("A1", "Ada's iPhone", "00008110-000A", CoreDeviceServiceType::remotePairing,
                             "C0FFEE", TXTRecord({{"identifier", "C0FFEE"}, {"authTag", "tag1"}, {"ver", "2"}}),
                             "ada-iphone.local.", 49152, {50001, 50002}, "net-1", Date(700000000.5), 3);
  record.protocolVersion = 1;
  record.buildIdentity = "1.0 (1) unidentified";
  record.sessionID = "S1";
  return record;
}

TEST(CoreDeviceServiceType, RawValuesTitlesAndParsing) {
  ASSERT_EQ(CoreDeviceServiceType::allCases.size(), 2u);
  EXPECT_EQ(CoreDeviceServiceType(CoreDeviceServiceType::allCases[0]), CoreDeviceServiceType::remotePairing);
  EXPECT_EQ(CoreDeviceServiceType(CoreDeviceServiceType::remotePairing).rawValue(), "_remotepairing._tcp");
  EXPECT_EQ(CoreDeviceServiceType(CoreDeviceServiceType::mobileDevice2).rawValue(), "_apple-mobdev2._tcp");
  EXPECT_EQ(CoreDeviceServiceType(CoreDeviceServiceType::mobileDevice2).title(), "Mobile Device (WiFi)");
  EXPECT_EQ(CoreDeviceServiceType::fromRawValue("_apple-mobdev2._tcp"), CoreDeviceServiceType::mobileDevice2);
  EXPECT_EQ(CoreDeviceServiceType::fromRawValue("_apple-mobdev2._tcp."), std::nullopt);

  struct Case {
    const char* text;
    std::optional<CoreDeviceServiceType> expected;
  };
  const std::vector<Case> cases = {
      {"_remotepairing._tcp", CoreDeviceServiceType::remotePairing},
      {"_remotepairing._tcp.", CoreDeviceServiceType::remotePairing},
      {"_remotepairing._tcp.local.", CoreDeviceServiceType::remotePairing},
      {"_apple-mobdev2._tcp..", CoreDeviceServiceType::mobileDevice2},
      {"_apple-mobdev2._tcp.local", CoreDeviceServiceType::mobileDevice2},
      {"_REMOTEPAIRING._tcp", std::nullopt},
      {"_remotepairing._tcp.local.local.", std::nullopt},
      {"_remotepairing._tcp.local..", CoreDeviceServiceType::remotePairing},
      {"_remotepairing._tcp..local", std::nullopt},  // dots before ".local" stay
      {"", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CoreDeviceServiceType::fromServiceType(c.text), c.expected);
  }
}

TEST(DeviceServiceRecord, IdentityAndTwelveFieldInitialiser) {
  const DeviceServiceRecord plain("A1", "n", std::nullopt, CoreDeviceServiceType::mobileDevice2, "i", {}, std::nullopt,
                                  std::nullopt, {}, std::nullopt, Date(0), 0);
  EXPECT_EQ(plain.id(), "A1|_apple-mobdev2._tcp");
  EXPECT_EQ(DeviceServiceRecord::recordID("A1", CoreDeviceServiceType::remotePairing), "A1|_remotepairing._tcp");
  EXPECT_EQ(DeviceServiceRecord::recordID("a|b", CoreDeviceServiceType::remotePairing), "a|b|_remotepairing._tcp");
  EXPECT_EQ(plain.protocolVersion, std::nullopt);
  EXPECT_EQ(plain.buildIdentity, std::nullopt);
  EXPECT_EQ(plain.sessionID, std::nullopt);
}

TEST(DeviceServiceRecord, EqualityVersusTheTwoDifferenceTests) {
  struct Case {
    const char* name;
    std::function<void(DeviceServiceRecord&)> change;
    bool advertisement;
    bool material;
  };
  const std::vector<Case> cases = {
      {"tunnel port order", [](auto& r) { r.observedTunnelPorts = {50002, 50001}; }, false, false},
      {"tunnel port repeated", [](auto& r) { r.observedTunnelPorts = {50001, 50002, 50001}; }, false, false},
      {"tunnel port set", [](auto& r) { r.observedTunnelPorts = {50001}; }, true, true},
      {"revision", [](auto& r) { r.revision += 1; }, false, false},
      {"capture date", [](auto& r) { r.capturedAt = r.capturedAt + 1; }, false, false},
      {"device name", [](auto& r) { r.deviceName = "Other"; }, false, false},
      {"device UDID", [](auto& r) { r.deviceUDID = std::nullopt; }, false, false},
      {"device id", [](auto& r) { r.deviceID = "B2"; }, false, false},
      {"service type", [](auto& r) { r.serviceType = CoreDeviceServiceType::mobileDevice2; }, false, false},
      {"session id", [](auto& r) { r.sessionID = "S2"; }, false, true},
      {"session id from nil", [](auto& r) { r.sessionID = std::nullopt; }, false, true},
      {"protocol version", [](auto& r) { r.protocolVersion = std::nullopt; }, false, true},
      {"build identity", [](auto& r) { r.buildIdentity = "2.0 (1) unidentified"; }, false, true},
      {"instance name", [](auto& r) { r.instanceName = "BEEF"; }, true, true},
      {"txt value", [](auto& r) { r.txt.entries[1].value = "tag2"; }, true, true},
      {"txt order", [](auto& r) { std::swap(r.txt.entries[0], r.txt.entries[1]); }, true, true},
      {"host name to nil", [](auto& r) { r.hostName = std::nullopt; }, true, true},
      {"port to nil", [](auto& r) { r.port = std::nullopt; }, true, true},
      {"port", [](auto& r) { r.port = 49153; }, true, true},
      {"network session to nil", [](auto& r) { r.networkSession = std::nullopt; }, true, true},
  };
  const DeviceServiceRecord base = sample();
  EXPECT_EQ(base, sample());
  EXPECT_EQ(std::hash<DeviceServiceRecord>{}(base), std::hash<DeviceServiceRecord>{}(sample()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceServiceRecord changed = base;
    c.change(changed);
    EXPECT_NE(changed, base);
    EXPECT_EQ(changed.advertisementDiffers(base), c.advertisement);
    EXPECT_EQ(base.advertisementDiffers(changed), c.advertisement);
    EXPECT_EQ(changed.materiallyDiffers(base), c.material);
    EXPECT_EQ(base.materiallyDiffers(changed), c.material);
  }
}

TEST(DeviceServiceRecord, NewerRule) {
  DeviceServiceRecord first = sample();
  DeviceServiceRecord second = sample();
  second.instanceName = "other";

  // Full tie: the first argument, even with other content.
  EXPECT_EQ(&DeviceServiceRecord::newer(first, second), &first);
  EXPECT_EQ(&DeviceServiceRecord::newer(second, first), &second);

  // Equal dates: larger revision.
  second.revision = first.revision + 1;
  EXPECT_EQ(&DeviceServiceRecord::newer(first, second), &second);
  EXPECT_EQ(&DeviceServiceRecord::newer(second, first), &second);

  // Later capture wins over a larger revision.
  first.capturedAt = second.capturedAt + 0.001;
  second.revision = 1000;
  EXPECT_EQ(&DeviceServiceRecord::newer(first, second), &first);
  EXPECT_EQ(&DeviceServiceRecord::newer(second, first), &first);
}

TEST(DeviceServiceRecord, FreshnessAtTheThresholds) {
  DeviceServiceRecord record = sample();
  const Date captured = record.capturedAt;
  const auto& policy = RecordLifetimePolicy::standard;
  EXPECT_EQ(policy.staleAfter, 300);
  EXPECT_EQ(policy.expireAfter, 1800);
  struct Case {
    TimeInterval age;
    Freshness expected;
  };
  const std::vector<Case> cases = {
      {-10, Freshness::fresh},   {0, Freshness::fresh},       {299.999, Freshness::fresh},
      {300, Freshness::stale},   {1799.999, Freshness::stale}, {1800, Freshness::expired},
      {1e9, Freshness::expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(record.freshness(captured + c.age, policy), c.expected);
  }
  const RecordLifetimePolicy tight(1, 2);
  EXPECT_EQ(record.freshness(captured + 1, tight), Freshness::stale);
  EXPECT_EQ(record.freshness(captured + 2, tight), Freshness::expired);
  EXPECT_NE(tight, policy);
}

TEST(RecordLifetimePolicyDeathTest, InvalidThresholdsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RecordLifetimePolicy(0, 10), "staleAfter");
  EXPECT_DEATH(RecordLifetimePolicy(10, 10), "staleAfter");
  EXPECT_DEATH(RecordLifetimePolicy(20, 10), "staleAfter");
  EXPECT_DEATH(RecordLifetimePolicy(std::numeric_limits<double>::quiet_NaN(), 10), "staleAfter");
}

TEST(Freshness, RawValues) {
  for (const char* raw : {"fresh", "stale", "expired"}) {
    const auto value = Freshness::fromRawValue(raw);
    ASSERT_TRUE(value.has_value()) << raw;
    EXPECT_EQ(value->rawValue(), raw);
  }
  EXPECT_EQ(Freshness::fromRawValue("Fresh"), std::nullopt);
}

TEST(DeviceServiceRecord, TXTShortcutsLookUpCaseInsensitively) {
  DeviceServiceRecord record = sample();
  record.txt = TXTRecord({{"IDENTIFIER", "X"}, {"AuthTag", std::nullopt}, {"authtag", "late"}});
  EXPECT_EQ(record.txtIdentifier(), "X");
  EXPECT_EQ(record.txtAuthTag(), std::nullopt);
  record.txt = TXTRecord({{"identifier", std::nullopt}, {"identifier", "Y"}});
  EXPECT_EQ(record.txtIdentifier(), std::nullopt);
}

TEST(DeviceServiceRecordJSON, RoundTripsAndLeavesOutNilOptionals) {
  const DeviceServiceRecord full = sample();
  EXPECT_EQ(DeviceServiceRecord::fromJSON(parseJSON(dumpJSON(full.toJSON()))), full);
  const Json json = full.toJSON();
  EXPECT_EQ(json.at("serviceType"), "_remotepairing._tcp");
  EXPECT_EQ(json.at("capturedAt"), 700000000.5);
  EXPECT_EQ(json.at("txt").at("entries").size(), 3u);

  const DeviceServiceRecord bare("D", "n", std::nullopt, CoreDeviceServiceType::mobileDevice2, "i", {}, std::nullopt,
                                 std::nullopt, {}, std::nullopt, Date(1), 0);
  const Json bareJSON = bare.toJSON();
  std::vector<std::string> keys;
  for (const auto& [key, value] : bareJSON.items()) keys.push_back(key);
  // Present keys come out in field order.
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceID", "deviceName", "serviceType", "instanceName", "txt",
                                            "observedTunnelPorts", "capturedAt", "revision"}));
  EXPECT_EQ(DeviceServiceRecord::fromJSON(bareJSON), bare);

  Json withNulls = bareJSON;
  withNulls["port"] = nullptr;
  withNulls["sessionID"] = nullptr;
  EXPECT_EQ(DeviceServiceRecord::fromJSON(withNulls), bare);
}

TEST(DeviceServiceRecordJSON, RefusesMissingKeysWrongTypesAndBadValues) {
  const Json good = sample().toJSON();
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"missing deviceID", [](Json& j) { j.erase("deviceID"); }},
      {"missing txt", [](Json& j) { j.erase("txt"); }},
      {"missing observedTunnelPorts", [](Json& j) { j.erase("observedTunnelPorts"); }},
      {"missing revision", [](Json& j) { j.erase("revision"); }},
      {"unknown service type", [](Json& j) { j["serviceType"] = "_ssh._tcp"; }},
      {"port as text", [](Json& j) { j["port"] = "80"; }},
      {"tunnel port as text", [](Json& j) { j["observedTunnelPorts"] = Json::array({"1"}); }},
      {"capture date as text", [](Json& j) { j["capturedAt"] = "now"; }},
      {"capture date infinite", [](Json& j) { j["capturedAt"] = std::numeric_limits<double>::infinity(); }},
      {"capture date not a number", [](Json& j) { j["capturedAt"] = std::numeric_limits<double>::quiet_NaN(); }},
      {"bad txt entry", [](Json& j) { j["txt"]["entries"][0].erase("key"); }},
      {"not an object", [](Json& j) { j = Json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = good;
    c.change(json);
    EXPECT_THROW(DeviceServiceRecord::fromJSON(json), DecodingError);
  }
  // A capture date that is not finite cannot be written or read.
  DeviceServiceRecord infinite = sample();
  infinite.capturedAt = Date(std::numeric_limits<double>::infinity());
  EXPECT_THROW(infinite.toJSON(), EncodingError);
}

TEST(Revision, NextRevisionNeverWraps) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(nextRevision(4, 0), 5);
  EXPECT_EQ(nextRevision(4, 9), 9);
  EXPECT_EQ(nextRevision(4, 5), 5);
  EXPECT_EQ(nextRevision(max, 0), max);
  EXPECT_EQ(nextRevision(max - 1, 0), max);
  EXPECT_EQ(nextRevision(0, max), max);
  EXPECT_EQ(nextRevision(-3, -10), -2);
}

}  // namespace
}  // namespace wayferry
