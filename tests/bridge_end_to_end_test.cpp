// The bridge end to end on the test network: the controller with the real DNS-SD advertiser (on the
// test network's Avahi daemon), the real port forwarder and an in-memory repository holding both
// records of one device, whose ports are served by echo servers inside the device's namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <set>

#include "kit/bridge/bridge_controller.hpp"
#include "kit/bridge/dnssd_proxy_advertiser.hpp"
#include "kit/bridge/network_port_forwarder.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "kit/records/in_memory_repository.hpp"
#include "platform/dnssd/avahi_backend.hpp"
#include "platform/dnssd/testnet_support.hpp"
#include "tests/echo_support.hpp"

namespace wayferry {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace echo;

class BridgeEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    WAYFERRY_REQUIRE_TESTNET(net);
    network = net;
    backend = std::make_shared<avahi::AvahiBackend>();
    ASSERT_TRUE(backend->waitUntilConnected(5s));
    suffix = testnet::uniqueSuffix();
    startDeviceEchoes();
  }

  void TearDown() override {
    for (auto& acceptor : deviceAcceptors) acceptor->close();
    for (auto& socket : deviceDatagrams) socket->close();
  }

  // Three ports chosen by the device's namespace, each served by a TCP and a UDP echo there.
  void startDeviceEchoes() {
    for (int i = 0; i < 3; ++i) {
      auto acceptor = std::make_shared<tcp::acceptor>(loop.context());
      acceptor->assign(tcp::v4(), testnet::socketInNamespace(network.netnsPath, AF_INET, SOCK_STREAM));
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind({asio::ip::make_address(network.deviceAddress), 0});
      acceptor->listen();
      const auto port = acceptor->local_endpoint().port();
      auto datagrams = std::make_shared<udp::socket>(loop.context());
      datagrams->assign(udp::v4(), testnet::socketInNamespace(network.netnsPath, AF_INET, SOCK_DGRAM));
      datagrams->bind({asio::ip::make_address(network.deviceAddress), port});
      asio::co_spawn(loop.executor(), tcpEcho(acceptor), asio::detached);
      asio::co_spawn(loop.executor(), udpEcho(datagrams), asio::detached);
      deviceAcceptors.push_back(acceptor);
      deviceDatagrams.push_back(datagrams);
      ports.push_back(port);
    }
  }

  std::vector<DeviceServiceRecord> deviceRecords() const {
    DeviceServiceRecord pairing;
    pairing.deviceID = "E2E-" + suffix;
    pairing.deviceName = "Test Phone";
    pairing.serviceType = CoreDeviceServiceType::remotePairing;
    pairing.instanceName = "Pairing " + suffix;
    pairing.txt = TXTRecord({{"identifier", "ID-" + suffix}, {"authTag", "tag"}});
    pairing.hostName = "E2E-Phone-" + suffix + ".local.";
    pairing.port = ports[0];
    pairing.observedTunnelPorts = {ports[2]};
    pairing.capturedAt = Date::now();
    pairing.protocolVersion = 1;
    DeviceServiceRecord mobile = pairing;
    mobile.serviceType = CoreDeviceServiceType::mobileDevice2;
    mobile.instanceName = "Mobile " + suffix;
    mobile.txt = TXTRecord({{"flag", std::nullopt}});
    mobile.port = ports[1];
    mobile.observedTunnelPorts = {};
    return {pairing, mobile};
  }

  std::shared_ptr<BridgeController> makeController() {
    const auto records = deviceRecords();
    advertiser = DNSSDProxyAdvertiser::create(loop.executor(), "TOKEN-" + suffix, backend,
                                              std::make_shared<RealTimeSource>(loop.executor()));
    forwarder = NetworkPortForwarder::make(loop.executor(), std::make_shared<RealTimeSource>(loop.executor()));
    const std::string mac = network.macAddress, device = network.deviceAddress, deviceID = records[0].deviceID;
    return BridgeController::create(
        loop.executor(), InMemoryDeviceServiceRepository::create(loop.executor(), records), advertiser, forwarder,
        [mac] { return mac; }, [device] { return std::optional<std::string>(device); },
        [deviceID] { return std::optional<std::string>(deviceID); }, RecordLifetimePolicy::standard, systemClock());
  }

  // Both services are browsable, each resolving to the Mac's address at its record's port.
  bool bothAdvertised() {
    const auto pairing = testnet::browse("_remotepairing._tcp", "Pairing " + suffix);
    const auto mobile = testnet::browse("_apple-mobdev2._tcp", "Mobile " + suffix);
    return pairing.size() == 1 && mobile.size() == 1 && pairing[0].address == network.macAddress &&
           mobile[0].address == network.macAddress && pairing[0].port == ports[0] && mobile[0].port == ports[1] &&
           pairing[0].host == "E2E-Phone-" + suffix + ".local";
  }

  bool noneAdvertised() {
    return testnet::browse("_remotepairing._tcp", "Pairing " + suffix).empty() &&
           testnet::browse("_apple-mobdev2._tcp", "Mobile " + suffix).empty();
  }

  std::vector<std::string> recordIDs() const {
    std::vector<std::string> ids;
    for (const auto& record : deviceRecords()) ids.push_back(record.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  testing::TestLoop loop{1};
  testnet::TestNetwork network;
  std::shared_ptr<avahi::AvahiBackend> backend;
  std::shared_ptr<DNSSDProxyAdvertiser> advertiser;
  std::shared_ptr<NetworkPortForwarder> forwarder;
  std::vector<std::shared_ptr<tcp::acceptor>> deviceAcceptors;
  std::vector<std::shared_ptr<udp::socket>> deviceDatagrams;
  std::vector<std::uint16_t> ports;
  std::string suffix;
};

TEST_F(BridgeEndToEndTest, StartedBridgeAdvertisesAndForwardsTheDeviceUntilStopped) {
  auto controller = makeController();
  loop.run(controller->start(), 30s);
  const auto status = loop.run(controller->status());
  EXPECT_TRUE(status.isRunning);
  EXPECT_EQ(status.lastError, std::nullopt);
  EXPECT_EQ(status.advertisedSlots, recordIDs());
  std::vector<std::int64_t> sortedPorts(ports.begin(), ports.end());
  std::sort(sortedPorts.begin(), sortedPorts.end());
  EXPECT_EQ(status.forwardedPorts, sortedPorts);

  EXPECT_TRUE(bothAdvertised());
  EXPECT_EQ(testnet::resolveHost("E2E-Phone-" + suffix + ".local"), network.macAddress);
  for (const auto port : ports) {
    SCOPED_TRACE("port " + std::to_string(port));
    const std::string payload = "hello " + std::to_string(port);
    EXPECT_EQ(loop.run(tcpRoundTrip(network.macAddress, port, payload), 10s), payload);
    EXPECT_EQ(loop.run(udpRoundTrip(network.macAddress, port, "datagram " + payload), 10s), "datagram " + payload);
  }

  loop.run(controller->stop(), 30s);
  const auto stopped = loop.run(controller->status());
  EXPECT_FALSE(stopped.isRunning);
  EXPECT_TRUE(stopped.advertisedSlots.empty());
  EXPECT_TRUE(stopped.forwardedPorts.empty());
  EXPECT_TRUE(testnet::eventually([&] { return noneAdvertised(); }));
  EXPECT_TRUE(
      testnet::eventually([&] { return !testnet::resolveHost("E2E-Phone-" + suffix + ".local", testnet::goneLimit); }));
  for (const auto port : ports) EXPECT_TRUE(portIsFree(loop.context(), network.macAddress, port)) << port;
}

TEST_F(BridgeEndToEndTest, AdvertisementsLostInADaemonRestartReturnWithTheNextPass) {
  auto controller = makeController();
  loop.run(controller->start(), 30s);
  ASSERT_EQ(loop.run(controller->status()).advertisedSlots, recordIDs());

  ASSERT_EQ(testnet::run({network.script, "restart-avahi"}, 20s).exitCode, 0);
  EXPECT_TRUE(testnet::eventually([&] { return loop.run(advertiser->activeAdvertisements()).empty(); }));
  ASSERT_TRUE(backend->waitUntilConnected(10s));

  loop.run(controller->refresh(), 30s);
  const auto status = loop.run(controller->status());
  EXPECT_EQ(status.lastError, std::nullopt);
  EXPECT_EQ(status.advertisedSlots, recordIDs());
  EXPECT_TRUE(bothAdvertised());

  loop.run(controller->stop(), 30s);
}

}  // namespace
}  // namespace wayferry
