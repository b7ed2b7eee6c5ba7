#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/dnssd_command_builder.hpp"
#include "kit/bridge/proxy_plan.hpp"
#include "kit/records/device_service_record.hpp"

namespace wayferry {
namespace {

const Date kNow(800'000'000);

DeviceServiceRecord makeRecord(std::string deviceID, CoreDeviceServiceType type, TimeInterval age,
                               std::vector<std::int64_t> tunnelPorts = {}) {
  DeviceServiceRecord record;
  record.deviceID = std::move(deviceID);
  record.serviceType = type;
  record.capturedAt = kNow - age;
  record.observedTunnelPorts = std::move(tunnelPorts);
  return record;
}

// ---- BridgeDiagnosis ----

struct DiagnosisCase {
  const char* name;
  std::vector<DeviceServiceRecord> records;
  BridgeDiagnosis expected;
};

TEST(BridgeDiagnosisTest, FirstMatchingRuleDecides) {
  constexpr auto rp = CoreDeviceServiceType::remotePairing;
  constexpr auto md = CoreDeviceServiceType::mobileDevice2;
  const std::vector<DiagnosisCase> cases = {
      {"empty", {}, BridgeDiagnosis::noRecords},
      {"exactly 1800 s old is expired", {makeRecord("A", rp, 1800, {1})}, BridgeDiagnosis::allRecordsExpired},
      {"just under 1800 s is live but stale", {makeRecord("A", rp, 1799.999, {1})}, BridgeDiagnosis::recordsStale},
      {"exactly 300 s is stale", {makeRecord("A", rp, 300, {1})}, BridgeDiagnosis::recordsStale},
      {"just under 300 s is fresh", {makeRecord("A", rp, 299.999, {1})}, BridgeDiagnosis::prerequisitesMet},
      {"future capture is fresh", {makeRecord("A", rp, -10, {1})}, BridgeDiagnosis::prerequisitesMet},
      {"mobdev2 only, even with tunnel ports", {makeRecord("A", md, 0, {5})}, BridgeDiagnosis::missingRemotePairing},
      {"expired remote pairing does not count",
       {makeRecord("A", rp, 2000, {5}), makeRecord("A", md, 0, {5})},
       BridgeDiagnosis::missingRemotePairing},
      {"tunnel test before staleness",
       {makeRecord("A", md, 600), makeRecord("A", rp, 0)},
       BridgeDiagnosis::missingTunnelPorts},
      {"only the first live remote pairing is tested (first empty)",
       {makeRecord("A", rp, 0), makeRecord("B", rp, 0, {9})},
       BridgeDiagnosis::missingTunnelPorts},
      {"only the first live remote pairing is tested (first has ports)",
       {makeRecord("A", rp, 0, {9}), makeRecord("B", rp, 0)},
       BridgeDiagnosis::prerequisitesMet},
      {"first remote pairing expired, second live one decides",
       {makeRecord("A", rp, 5000), makeRecord("B", rp, 10, {9})},
       BridgeDiagnosis::prerequisitesMet},
      {"any stale live record makes it stale",
       {makeRecord("A", rp, 0, {9}), makeRecord("A", md, 400)},
       BridgeDiagnosis::recordsStale},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateDiagnosis(c.records, kNow, 300, 1800), c.expected) << c.name;
  }
  EXPECT_EQ(evaluateDiagnosis({}, Date(0), 1, 2), BridgeDiagnosis::noRecords);
}

TEST(BridgeDiagnosisTest, Messages) {
  EXPECT_EQ(message(BridgeDiagnosis::prerequisitesMet),
            "Fresh metadata and tunnel candidates are present. A CoreDevice connection has not yet been verified.");
  EXPECT_EQ(message(BridgeDiagnosis::noRecords),
            "No device records yet. Open Wayferry on the iPhone or iPad and let it capture the device's services.");
  EXPECT_EQ(message(BridgeDiagnosis::allRecordsExpired),
            "All records have expired. Re-open Wayferry on the device to capture fresh values.");
  EXPECT_EQ(message(BridgeDiagnosis::recordsStale),
            "Records are getting stale. If Xcode reports the tunnel as unavailable, refresh from the device.");
  EXPECT_EQ(message(BridgeDiagnosis::missingTunnelPorts),
            "No tunnel ports discovered. Xcode will report the tunnel as disconnected until the device app scans its "
            "listening ports.");
  EXPECT_EQ(message(BridgeDiagnosis::missingRemotePairing),
            "No RemotePairing record captured. Xcode will report the tunnel as unavailable.");
}

// ---- BridgeStatus and BridgeError ----

TEST(BridgeStatusTest, DefaultAndEqualityOverEveryField) {
  const BridgeStatus defaults;
  EXPECT_EQ(defaults, (BridgeStatus{false, {}, {}, BridgeDiagnosis::noRecords, std::nullopt, std::nullopt}));

  const BridgeStatus full{true, {"A|x"}, {1, 2}, BridgeDiagnosis::recordsStale, Date(5), "boom"};
  std::vector<BridgeStatus> variants(6, full);
  variants[0].isRunning = false;
  variants[1].advertisedSlots.push_back("B|x");
  variants[2].forwardedPorts = {2, 1};
  variants[3].diagnosis = BridgeDiagnosis::prerequisitesMet;
  variants[4].lastRefresh.reset();
  variants[5].lastError = "";
  std::unordered_set<BridgeStatus> distinct{full};
  for (const auto& variant : variants) {
    EXPECT_NE(variant, full);
    distinct.insert(variant);
  }
  EXPECT_EQ(distinct.size(), 7u);
  EXPECT_EQ(std::hash<BridgeStatus>{}(full), std::hash<BridgeStatus>{}(BridgeStatus(full)));
}

TEST(BridgeErrorTest, DescriptionIsTheReasonAndEqualityNeedsTheSameCase) {
  const auto advertise = BridgeError::advertiseFailed("A|_remotepairing._tcp", "registration refused");
  EXPECT_STREQ(advertise.what(), "registration refused");
  EXPECT_EQ(advertise.recordID(), "A|_remotepairing._tcp");
  EXPECT_NE(advertise, BridgeError::advertiseFailed("B|_remotepairing._tcp", "registration refused"));
  EXPECT_EQ(advertise, BridgeError::advertiseFailed("A|_remotepairing._tcp", "registration refused"));

  EXPECT_NE(BridgeError::forwardingFailed("same"), BridgeError::unsupportedHost("same"));
  EXPECT_EQ(BridgeError::unsupportedHost("x"), BridgeError::unsupportedHost("x"));
  const Error& base = BridgeError::forwardingFailed("listener died");
  EXPECT_STREQ(base.what(), "listener died");
}

// ---- DNSSDCommandBuilder ----

DeviceServiceRecord builderRecord() {
  DeviceServiceRecord record;
  record.deviceID = "D1";
  record.serviceType = CoreDeviceServiceType::remotePairing;
  record.instanceName = "Jo's iPhone";
  record.hostName = "Jos-iPhone.local.";
  record.port = 49152;
  record.txt = TXTRecord({{"identifier", "ABC"}, {"flag", std::nullopt}, {"empty", ""}});
  return record;
}

TEST(DNSSDCommandBuilderTest, BuildsTheProxyRegistration) {
  const std::vector<std::string> base = {"-P",          "Jo's iPhone", "_remotepairing._tcp", "local", "49152",
                                         "Jos-iPhone.local.", "192.0.2.4",  "identifier=ABC",     "flag", "empty="};
  EXPECT_EQ(DNSSDCommandBuilder::arguments(builderRecord(), "192.0.2.4", std::nullopt), base);

  auto withToken = base;
  withToken.push_back("wayferryToken=T0K");
  EXPECT_EQ(DNSSDCommandBuilder::arguments(builderRecord(), "192.0.2.4", "T0K"), withToken);

  const auto emptyToken = DNSSDCommandBuilder::arguments(builderRecord(), "192.0.2.4", "");
  EXPECT_EQ(emptyToken.back(), "wayferryToken=");

  // No TXT entries: exactly seven items before the token; odd ports and a bare dot host pass.
  auto bare = builderRecord();
  bare.txt = TXTRecord();
  bare.port = -3;
  bare.hostName = ".";
  bare.serviceType = CoreDeviceServiceType::mobileDevice2;
  EXPECT_EQ(DNSSDCommandBuilder::arguments(bare, "x", "t"),
            (std::vector<std::string>{"-P", "Jo's iPhone", "_apple-mobdev2._tcp", "local", "-3", ".", "x",
                                      "wayferryToken=t"}));

  // An existing token entry stays among the TXT items and the token item is added again.
  auto owned = builderRecord();
  owned.txt = TXTRecord({{"wayferryToken", "old"}});
  const auto ownedList = DNSSDCommandBuilder::arguments(owned, "x", "new");
  EXPECT_EQ(std::vector<std::string>(ownedList.end() - 2, ownedList.end()),
            (std::vector<std::string>{"wayferryToken=old", "wayferryToken=new"}));
}

TEST(DNSSDCommandBuilderTest, RefusesMissingPortBeforeMissingHostName) {
  struct Case {
    std::optional<std::int64_t> port;
    std::optional<std::string> hostName;
    DNSSDCommandBuilder::BuildError expected;
  };
  const std::string id = "D1|_remotepairing._tcp";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, DNSSDCommandBuilder::BuildError::missingPort(id)},
      {std::nullopt, "host.local.", DNSSDCommandBuilder::BuildError::missingPort(id)},
      {1, std::nullopt, DNSSDCommandBuilder::BuildError::missingHostName(id)},
      {1, "", DNSSDCommandBuilder::BuildError::missingHostName(id)},
  };
  for (const auto& c : cases) {
    auto record = builderRecord();
    record.port = c.port;
    record.hostName = c.hostName;
    try {
      DNSSDCommandBuilder::arguments(record, "192.0.2.4", "t");
      ADD_FAILURE() << "no error";
    } catch (const DNSSDCommandBuilder::BuildError& error) {
      EXPECT_EQ(error, c.expected);
      EXPECT_EQ(error.recordID(), id);
      EXPECT_NE(std::string(error.what()), "");
    }
  }
  EXPECT_NE(DNSSDCommandBuilder::BuildError::missingPort(id), DNSSDCommandBuilder::BuildError::missingHostName(id));
}

// ---- ProxyPlan ----

TEST(ProxyPlanTest, BuildsOneAscendingBindingPerPositivePort) {
  using T = ProxyPlan::Transport;
  auto a = makeRecord("A", CoreDeviceServiceType::remotePairing, 0, {32498, 0});
  a.port = 62078;
  auto b = makeRecord("A", CoreDeviceServiceType::mobileDevice2, 0);
  b.port = 49594;
  const ProxyPlan plan({a, b}, "100.100.1.2", "192.168.1.5");
  EXPECT_EQ(plan.ports(), (std::vector<std::int64_t>{32498, 49594, 62078}));
  for (const auto& binding : plan.bindings) EXPECT_EQ(binding.transports, (std::set<T>{T::tcp, T::udp}));
  EXPECT_EQ(plan.remoteHost, "100.100.1.2");
  EXPECT_EQ(plan.localAddress, "192.168.1.5");
  EXPECT_EQ(ProxyPlan({b, a}, "100.100.1.2", "192.168.1.5"), plan);

  // Duplicates merge; 0 and negatives drop; no upper limit; portless records still give tunnel ports.
  auto c = makeRecord("B", CoreDeviceServiceType::remotePairing, 0, {7000, -1, 65536});
  c.port = 7000;
  auto d = makeRecord("C", CoreDeviceServiceType::remotePairing, 0, {7000, 12});
  auto e = makeRecord("D", CoreDeviceServiceType::remotePairing, 0);
  e.port = 0;
  EXPECT_EQ(ProxyPlan({c, d, e}, "h", "l").ports(), (std::vector<std::int64_t>{12, 7000, 65536}));

  const ProxyPlan empty({e, makeRecord("E", CoreDeviceServiceType::mobileDevice2, 0)}, "h", "l");
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(empty.ports().empty());
  EXPECT_TRUE(ProxyPlan(std::vector<DeviceServiceRecord>{}, "h", "l").isEmpty());
}

TEST(ProxyPlanTest, EqualityAndOrdering) {
  using T = ProxyPlan::Transport;
  const ProxyPlan::Binding tcp5{5, {T::tcp}};
  const ProxyPlan::Binding both5{5, {T::tcp, T::udp}};
  const ProxyPlan::Binding tcp6{6, {T::tcp}};
  EXPECT_NE(tcp5, both5);
  EXPECT_FALSE(tcp5 < both5);
  EXPECT_FALSE(tcp5 > both5);
  EXPECT_TRUE(tcp5 <= both5);
  EXPECT_TRUE(tcp5 >= both5);
  EXPECT_TRUE(both5 < tcp6);
  EXPECT_TRUE(tcp6 > both5);

  // The explicit initializer keeps order and duplicates.
  const ProxyPlan plan("h", {tcp6, tcp5, both5}, "l");
  EXPECT_EQ(plan.ports(), (std::vector<std::int64_t>{6, 5, 5}));
  EXPECT_NE(plan, ProxyPlan("other", {tcp6, tcp5, both5}, "l"));
  EXPECT_NE(plan, ProxyPlan("h", {tcp6, tcp5, both5}, "other"));
  EXPECT_EQ(std::hash<ProxyPlan>{}(plan), std::hash<ProxyPlan>{}(ProxyPlan("h", {tcp6, tcp5, both5}, "l")));

  EXPECT_EQ(rawValue(T::tcp), "tcp");
  EXPECT_EQ(rawValue(T::udp), "udp");
  EXPECT_EQ(transportFromRawValue("udp"), T::udp);
  EXPECT_EQ(transportFromRawValue("TCP"), std::nullopt);
  EXPECT_EQ(transportFromRawValue(""), std::nullopt);
  EXPECT_EQ(ProxyPlan::allTransports, (std::array<T, 2>{T::tcp, T::udp}));
}

}  // namespace
}  // namespace wayferry
