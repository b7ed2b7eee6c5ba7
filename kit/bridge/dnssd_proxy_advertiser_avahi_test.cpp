// The advertiser on the test network's Avahi daemon, checked with Avahi's command-line clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/dnssd_proxy_advertiser.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "platform/dnssd/avahi_backend.hpp"
#include "platform/dnssd/testing/testnet_support.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;

class AdvertiserOnAvahiTest : public ::testing::Test {
protected:
  void SetUp() override {
    WAYFERRY_REQUIRE_TESTNET(net);
    network = net;
    backend = std::make_shared<avahi::AvahiBackend>();
    ASSERT_TRUE(backend->waitUntilConnected(5s));
    suffix = testnet::uniqueSuffix();
    token = "TOKEN-" + suffix;
    advertiser = DNSSDProxyAdvertiser::create(loop.executor(), token, backend,
                                              std::make_shared<RealTimeSource>(loop.executor()));
  }

  DeviceServiceRecord makeRecord(const std::string& device, CoreDeviceServiceType type, std::int64_t port) {
    DeviceServiceRecord record;
    record.deviceID = device + "-" + suffix;
    record.deviceName = "Phone";
    record.serviceType = type;
    record.instanceName = "Phone " + device + " " + suffix;
    record.txt = TXTRecord({{"identifier", "ID-" + suffix}, {"authTag", "tag"}, {"flag", std::nullopt}});
    record.hostName = "Phone-" + suffix + ".local.";
    record.port = port;
    return record;
  }

  void advertise(const DeviceServiceRecord& record) {
    loop.run(advertiser->advertise(record, network.macAddress), 10s);
  }
  std::vector<std::string> active() { return loop.run(advertiser->activeAdvertisements()); }
  std::string host() const { return "Phone-" + suffix + ".local"; }

  testing::TestLoop loop;
  testnet::TestNetwork network;
  std::shared_ptr<avahi::AvahiBackend> backend;
  std::shared_ptr<DNSSDProxyAdvertiser> advertiser;
  std::string suffix, token;
};

TEST_F(AdvertiserOnAvahiTest, AdvertisedRecordIsSeenWithItsHostAtTheMacUntilWithdrawn) {
  const auto record = makeRecord("A", CoreDeviceServiceType::remotePairing, 49152);
  advertise(record);
  EXPECT_THAT(active(), ::testing::ElementsAre(record.id()));

  const auto seen = testnet::browse("_remotepairing._tcp", record.instanceName);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].host, host());
  EXPECT_EQ(seen[0].address, network.macAddress);
  EXPECT_EQ(seen[0].port, 49152);
  EXPECT_EQ(seen[0].txt,
            (std::vector<std::string>{"identifier=ID-" + suffix, "authTag=tag", "flag", "wayferryToken=" + token}));
  EXPECT_EQ(testnet::resolveHost(host()), network.macAddress);

  loop.run(advertiser->withdraw(record.id()));
  EXPECT_TRUE(active().empty());
  EXPECT_TRUE(testnet::eventually([&] { return testnet::browse("_remotepairing._tcp", record.instanceName).empty(); }));
  EXPECT_TRUE(testnet::eventually([&] { return !testnet::resolveHost(host(), testnet::goneLimit); }));
}

TEST_F(AdvertiserOnAvahiTest, TwoRecordsShareTheHostRecordUntilBothAreWithdrawn) {
  const auto pairing = makeRecord("B", CoreDeviceServiceType::remotePairing, 49153);
  const auto mobile = makeRecord("B", CoreDeviceServiceType::mobileDevice2, 62078);
  advertise(pairing);
  advertise(mobile);
  EXPECT_EQ(testnet::browse("_apple-mobdev2._tcp", mobile.instanceName).size(), 1u);

  loop.run(advertiser->withdraw(pairing.id()));
  EXPECT_TRUE(
      testnet::eventually([&] { return testnet::browse("_remotepairing._tcp", pairing.instanceName).empty(); }));
  EXPECT_EQ(testnet::resolveHost(host()), network.macAddress);
  const auto remaining = testnet::browse("_apple-mobdev2._tcp", mobile.instanceName);
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0].address, network.macAddress);

  loop.run(advertiser->withdraw(mobile.id()));
  EXPECT_TRUE(testnet::eventually([&] { return !testnet::resolveHost(host(), testnet::goneLimit); }));
}

TEST_F(AdvertiserOnAvahiTest, NameAlreadyPublishedByAnotherProgramFailsWithTheConflictCode) {
  const auto record = makeRecord("C", CoreDeviceServiceType::remotePairing, 49154);
  testnet::BackgroundProcess other({"avahi-publish", "-s", "-H", "Elsewhere-" + suffix + ".local", record.instanceName,
                                    "_remotepairing._tcp", "5000"});
  ASSERT_TRUE(testnet::eventually([&] {
    return testnet::run({"avahi-browse", "-pt", "_remotepairing._tcp"}).output.find(suffix) != std::string::npos;
  }));
  try {
    advertise(record);
    ADD_FAILURE() << "advertise succeeded";
  } catch (const BridgeError& error) {
    EXPECT_EQ(error.recordID(), record.id());
    EXPECT_EQ(error.reason(), "Service SRV/TXT DNS-SD registration failed (-65548).");
  }
  EXPECT_TRUE(active().empty());
  EXPECT_TRUE(testnet::eventually([&] { return !testnet::resolveHost(host(), testnet::goneLimit); }))
      << "the host record stayed";
}

TEST_F(AdvertiserOnAvahiTest, DaemonRestartDropsRegistrationsAndAdvertisingAgainWorks) {
  const auto record = makeRecord("D", CoreDeviceServiceType::remotePairing, 49155);
  advertise(record);
  ASSERT_EQ(testnet::run({network.script, "restart-avahi"}, 20s).exitCode, 0);
  EXPECT_TRUE(testnet::eventually([&] { return active().empty(); }));

  ASSERT_TRUE(backend->waitUntilConnected(10s));
  advertise(record);
  EXPECT_THAT(active(), ::testing::ElementsAre(record.id()));
  const auto seen = testnet::browse("_remotepairing._tcp", record.instanceName);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].address, network.macAddress);
}

}  // namespace
}  // namespace wayferry
