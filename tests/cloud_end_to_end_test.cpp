// The cloud road end to end on the test network: two cloud repositories on one store stand for the
// device side and the Mac side. The device side saves the two records of one device; the Mac
// side's repository feeds a running bridge controller with the real DNS-SD advertiser (on the test
// network's Avahi daemon) and the real port forwarder, whose ports reach echo servers inside the
// device's namespace. The scenario runs once per store engine that can run here.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/bridge/bridge_controller.hpp"
#include "kit/bridge/dnssd_proxy_advertiser.hpp"
#include "kit/bridge/forwarding/network_port_forwarder.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "kit/sync/cloudkit_repository.hpp"
#include "platform/cloud/testing/stores.hpp"
#include "platform/dnssd/avahi_backend.hpp"
#include "platform/dnssd/testing/testnet_support.hpp"
#include "tests/echo_support.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using namespace echo;

class CloudEndToEndTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    WAYFERRY_REQUIRE_TESTNET(net);
    network = net;
    std::string why;
    store = cloud::testing::openTestStore(GetParam(), why);
    if (!store) {
      if (testnet::requiredByCI() && GetParam() != "postgres") FAIL() << why;
      GTEST_SKIP() << GetParam() << " store not available: " << why;
    }
    backend = std::make_shared<avahi::AvahiBackend>();
    ASSERT_TRUE(backend->waitUntilConnected(5s));
    suffix = testnet::uniqueSuffix();
    // Three ports chosen by the device's namespace, each served by a TCP and a UDP echo there.
    echoes.start(loop.context(), network.netnsPath, network.deviceAddress);
    ports = echoes.ports();
    deviceSide = CloudKitDeviceServiceRepository::create(loop.executor(), store->client());
    macSide = CloudKitDeviceServiceRepository::create(loop.executor(), store->client());
  }

  void TearDown() override { echoes.close(); }

  DeviceServiceRecord pairingRecord() const {
    DeviceServiceRecord pairing;
    pairing.deviceID = "CLOUD-" + suffix;
    pairing.deviceName = "Test Phone";
    pairing.serviceType = CoreDeviceServiceType::remotePairing;
    pairing.instanceName = "Pairing " + suffix;
    pairing.txt = TXTRecord({{"identifier", "ID-" + suffix}, {"authTag", "tag"}});
    pairing.hostName = "Cloud-Phone-" + suffix + ".local.";
    pairing.port = ports[0];
    pairing.observedTunnelPorts = {ports[2]};
    pairing.capturedAt = capturedAt;
    pairing.protocolVersion = 1;
    return pairing;
  }

  DeviceServiceRecord mobileRecord() const {
    DeviceServiceRecord mobile = pairingRecord();
    mobile.serviceType = CoreDeviceServiceType::mobileDevice2;
    mobile.instanceName = "Mobile " + suffix;
    mobile.txt = TXTRecord({{"flag", std::nullopt}});
    mobile.port = ports[1];
    mobile.observedTunnelPorts = {};
    return mobile;
  }

  std::shared_ptr<BridgeController> makeController() {
    advertiser = DNSSDProxyAdvertiser::create(loop.executor(), "TOKEN-" + suffix, backend,
                                              std::make_shared<RealTimeSource>(loop.executor()));
    forwarder = NetworkPortForwarder::make(loop.executor(), std::make_shared<RealTimeSource>(loop.executor()));
    const std::string mac = network.macAddress, device = network.deviceAddress, deviceID = pairingRecord().deviceID;
    return BridgeController::create(
        loop.executor(), macSide, advertiser, forwarder, [mac] { return mac; },
        [device] { return std::optional<std::string>(device); },
        [deviceID] { return std::optional<std::string>(deviceID); }, RecordLifetimePolicy::standard, systemClock());
  }

  bool advertised(const std::string& type, const std::string& name, std::uint16_t port) {
    const auto found = testnet::browse(type, name);
    return found.size() == 1 && found[0].address == network.macAddress && found[0].port == port &&
           found[0].host == "Cloud-Phone-" + suffix + ".local";
  }

  testing::TestLoop loop{1};
  testnet::TestNetwork network;
  std::unique_ptr<cloud::testing::TestStore> store;
  std::shared_ptr<avahi::AvahiBackend> backend;
  std::shared_ptr<DNSSDProxyAdvertiser> advertiser;
  std::shared_ptr<NetworkPortForwarder> forwarder;
  std::shared_ptr<CloudKitDeviceServiceRepository> deviceSide;
  std::shared_ptr<CloudKitDeviceServiceRepository> macSide;
  DeviceEchoes echoes;
  std::vector<std::uint16_t> ports;
  std::string suffix;
  const Date capturedAt = Date::now();
};

TEST_P(CloudEndToEndTest, DeviceRecordsReachTheBridgeAndTheMacStatusReachesTheDevice) {
  // The device side saves its two records.
  const auto pairing = loop.run(deviceSide->save(pairingRecord()), 30s);
  const auto mobile = loop.run(deviceSide->save(mobileRecord()), 30s);
  EXPECT_EQ(pairing, pairingRecord());

  // The Mac side syncs them into a running bridge.
  auto controller = makeController();
  loop.run(macSide->refresh(), 30s);
  loop.run(controller->start(), 30s);
  auto status = loop.run(controller->status());
  EXPECT_EQ(status.lastError, std::nullopt);
  std::vector<std::string> ids{pairing.id(), mobile.id()};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(status.advertisedSlots, ids);
  EXPECT_TRUE(advertised("_remotepairing._tcp", "Pairing " + suffix, ports[0]));
  EXPECT_TRUE(advertised("_apple-mobdev2._tcp", "Mobile " + suffix, ports[1]));
  EXPECT_EQ(testnet::resolveHost("Cloud-Phone-" + suffix + ".local"), network.macAddress);
  for (const auto port : ports) {
    SCOPED_TRACE("port " + std::to_string(port));
    const std::string payload = "cloud " + std::to_string(port);
    EXPECT_EQ(loop.run(tcpRoundTrip(network.macAddress, port, payload), 10s), payload);
    EXPECT_EQ(loop.run(udpRoundTrip(network.macAddress, port, "datagram " + payload), 10s), "datagram " + payload);
  }

  // The device side deletes one record; the Mac side's next sync makes the bridge withdraw it.
  loop.run(deviceSide->remove(mobile.id()), 30s);
  loop.run(macSide->refresh(), 30s);
  EXPECT_TRUE(testnet::eventually(
      [&] { return loop.run(controller->status()).advertisedSlots == std::vector<std::string>{pairing.id()}; }));
  EXPECT_TRUE(testnet::eventually([&] { return testnet::browse("_apple-mobdev2._tcp", "Mobile " + suffix).empty(); }));
  EXPECT_TRUE(advertised("_remotepairing._tcp", "Pairing " + suffix, ports[0]));

  // The Mac side publishes its status; the device side reads it back.
  HostStatusRecord hostStatus;
  hostStatus.hostID = "MAC-" + suffix;
  hostStatus.launchID = "LAUNCH-" + suffix;
  hostStatus.protocolVersion = 1;
  hostStatus.buildIdentity = "0.1 (1)";
  hostStatus.capturedAt = Date::now();
  hostStatus.isRunning = true;
  hostStatus.tailscale = HostTailscaleState::available;
  hostStatus.deviceID = pairing.deviceID;
  hostStatus.readiness = "ready";
  const auto saved = loop.run(macSide->saveHostStatus(hostStatus), 30s);
  EXPECT_EQ(saved, hostStatus);
  loop.run(deviceSide->refresh(), 30s);
  EXPECT_EQ(loop.run(deviceSide->hostStatuses(), 30s), std::vector<HostStatusRecord>{hostStatus});
  EXPECT_FALSE(loop.run(deviceSide->hasUnreadableHostStatus()));

  loop.run(controller->stop(), 30s);
  EXPECT_TRUE(testnet::eventually([&] { return testnet::browse("_remotepairing._tcp", "Pairing " + suffix).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudEndToEndTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace wayferry
