// The app model end to end on the test network: the model with its real bridge (the Avahi
// advertiser and the port forwarder), its cloud repository and a device side's cloud repository on one
// SQLite store in a temporary folder (the device side saves a device's records and reads back the
// Mac's host status), and TCP echo servers inside the device's namespace.
// Only the outside tools (CoreDevice, Tailscale) and the desktop seams are stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "WayferryMac/model/mac_app_model.hpp"
#include "WayferryMac/model/testing/model_doubles.hpp"
#include "kit/bridge/dnssd_proxy_advertiser.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "kit/sync/cloudkit_repository.hpp"
#include "platform/cloud/testing/stores.hpp"
#include "platform/dnssd/avahi_backend.hpp"
#include "platform/dnssd/testing/testnet_support.hpp"

namespace wayferry {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int maxEchoes = 1000;  // every server loop is bounded

asio::awaitable<void> echoSession(tcp::socket socket) {
  std::array<char, 2048> buffer;
  try {
    for (int i = 0; i < maxEchoes; ++i) {
      const auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::use_awaitable);
    }
  } catch (const std::system_error&) {
  }
}

asio::awaitable<void> tcpEcho(std::shared_ptr<tcp::acceptor> acceptor) {
  try {
    for (int i = 0; i < maxEchoes; ++i) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor->get_executor(), echoSession(std::move(socket)), asio::detached);
    }
  } catch (const std::system_error&) {
  }
}

asio::awaitable<std::string> tcpRoundTrip(std::string address, std::uint16_t port, std::string payload) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address(address), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(payload), asio::use_awaitable);
  std::string reply(payload.size(), '\0');
  co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  co_return reply;
}

class ModelEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    WAYFERRY_REQUIRE_TESTNET(net);
    network = net;
    std::string why;
    cloudStore = cloud::testing::openTestStore("sqlite", why);
    ASSERT_TRUE(cloudStore) << why;
    deviceSide = CloudKitDeviceServiceRepository::create(loop.executor(), cloudStore->client());
    macSide = CloudKitDeviceServiceRepository::create(loop.executor(), cloudStore->client());
    backend = std::make_shared<avahi::AvahiBackend>();
    ASSERT_TRUE(backend->waitUntilConnected(5s));
    suffix = testnet::uniqueSuffix();
    for (int i = 0; i < 2; ++i) {
      auto acceptor = std::make_shared<tcp::acceptor>(loop.context());
      acceptor->assign(tcp::v4(), testnet::socketInNamespace(network.netnsPath, AF_INET, SOCK_STREAM));
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind({asio::ip::make_address(network.deviceAddress), 0});
      acceptor->listen();
      ports.push_back(acceptor->local_endpoint().port());
      asio::co_spawn(loop.executor(), tcpEcho(acceptor), asio::detached);
      acceptors.push_back(acceptor);
    }
  }

  void TearDown() override {
    for (auto& acceptor : acceptors) acceptor->close();
  }

  std::vector<DeviceServiceRecord> deviceRecords() const {
    DeviceServiceRecord pairing;
    pairing.deviceID = "MODEL-" + suffix;
    pairing.deviceName = "Pell's iPhone";
    pairing.serviceType = CoreDeviceServiceType::remotePairing;
    pairing.instanceName = "Pairing " + suffix;
    pairing.txt = TXTRecord({{"identifier", "ID-" + suffix}});
    pairing.hostName = "Model-Phone-" + suffix + ".local.";
    pairing.port = ports[0];
    pairing.observedTunnelPorts = {ports[1]};
    pairing.capturedAt = Date::now();
    pairing.protocolVersion = 1;
    pairing.sessionID = "SESSION-" + suffix;
    DeviceServiceRecord mobile = pairing;
    mobile.serviceType = CoreDeviceServiceType::mobileDevice2;
    mobile.instanceName = "Mobile " + suffix;
    mobile.port = ports[1];
    mobile.observedTunnelPorts = {};
    return {pairing, mobile};
  }

  std::shared_ptr<MacAppModel> makeModel() {
    MacAppModelEnvironment environment;
    environment.main = main;
    environment.kit = loop.executor();
    environment.arguments = {"Wayferry"};
    environment.settings = std::make_shared<testing::InMemorySettingsStore>();
    environment.workspace = std::make_shared<testing::RecordingWorkspace>();
    environment.clipboard = std::make_shared<testing::RecordingClipboard>();
    environment.application = std::make_shared<testing::RecordingApplication>();
    environment.coreDevice = std::make_shared<testing::ScriptedCoreDevice>();
    environment.tailscale = std::make_shared<testing::ScriptedTailscale>();
    // The test network's Avahi daemon, once it is connected; the Mac's address on the test link.
    environment.makeAdvertiser = [executor = loop.executor(), backend = backend](std::string token) {
      return DNSSDProxyAdvertiser::create(executor, std::move(token), backend,
                                          std::make_shared<RealTimeSource>(executor));
    };
    environment.localIPProvider = [address = network.macAddress] { return address; };
    return MacAppModel::create(std::move(environment), macSide);
  }

  template <typename F>
  void onMain(F f) {
    auto shot = OneShot<void>::create();
    asio::post(main, [shot, f = std::move(f)]() mutable {
      f();
      shot->resume();
    });
    loop.run(shot->wait());
  }

  bool advertised() {
    const auto pairing = testnet::browse("_remotepairing._tcp", "Pairing " + suffix);
    const auto mobile = testnet::browse("_apple-mobdev2._tcp", "Mobile " + suffix);
    return pairing.size() == 1 && mobile.size() == 1 && pairing[0].address == network.macAddress &&
           pairing[0].port == ports[0] && mobile[0].port == ports[1];
  }

  // The Mac's newest host status as the device side reads it.
  std::optional<HostStatusRecord> hostStatus() {
    loop.run(deviceSide->refresh(), 30s);
    auto statuses = loop.run(deviceSide->hostStatuses(), 30s);
    if (statuses.empty()) return std::nullopt;
    return statuses.back();
  }

  testing::TestLoop loop{1};
  MainExecutor main = makeStrandMainExecutor(loop.executor());
  std::unique_ptr<cloud::testing::TestStore> cloudStore;
  std::shared_ptr<CloudKitDeviceServiceRepository> deviceSide;  // the device app's store
  std::shared_ptr<CloudKitDeviceServiceRepository> macSide;     // the model's
  testnet::TestNetwork network;
  std::shared_ptr<avahi::AvahiBackend> backend;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::uint16_t> ports;
  std::string suffix;
};

TEST_F(ModelEndToEndTest, TheChosenDeviceIsReachableThroughTheMacAndItsStatusReachesTheDevice) {
  // The device side saves its records.
  for (const auto& record : deviceRecords()) loop.run(deviceSide->save(record), 30s);
  const std::string deviceID = deviceRecords()[0].deviceID;

  auto model = makeModel();
  loop.run(model->start());
  loop.run(model->sync(), 30s);
  // The sync loop's first sync may still be reading the store, and a second sync waits for none.
  loop.waitFor(
      [&] {
        std::size_t count = 0;
        onMain([&] { count = model->records().size(); });
        return count == 2;
      },
      30s);

  // The user chooses the device, enters its address and turns the bridge on.
  bool canEnable = false;
  onMain([&] {
    model->setDisplayedDeviceID(deviceID);
    model->setRemoteHost(network.deviceAddress);
    canEnable = model->canEnableBridge();
    model->setBridgeSwitchIsOn(true);
  });
  EXPECT_TRUE(canEnable);
  bool running = false;
  loop.waitFor(
      [&] {
        onMain([&] { running = model->bridgeStatus().isRunning && model->bridgeStatus().advertisedSlots.size() == 2; });
        return running;
      },
      30s);

  // An outside client finds the services at the Mac and reaches the device's echo through it.
  EXPECT_TRUE(testnet::eventually([&] { return advertised(); }));
  EXPECT_EQ(testnet::resolveHost("Model-Phone-" + suffix + ".local"), network.macAddress);
  for (const auto port : ports) {
    const std::string payload = "through the Mac " + std::to_string(port);
    EXPECT_EQ(loop.run(tcpRoundTrip(network.macAddress, port, payload), 10s), payload);
  }

  // The device side reads back what the Mac published.
  // A sync publishes the status; one the loops run may still be writing it.
  loop.run(model->sync(), 30s);
  std::optional<HostStatusRecord> status;
  loop.waitFor(
      [&] {
        status = hostStatus();
        return status && status->isRunning;
      },
      30s);
  EXPECT_EQ(status->deviceID, deviceID);
  EXPECT_EQ(status->sessionID, "SESSION-" + suffix);
  ASSERT_TRUE(status->readiness);
  EXPECT_TRUE(MacReadinessHeadline::fromRawValue(*status->readiness).has_value()) << *status->readiness;

  // Quit: the bridge is withdrawn and the device learns that the Mac stopped.
  loop.run(model->quit(), 30s);
  EXPECT_TRUE(testnet::eventually([&] {
    return testnet::browse("_remotepairing._tcp", "Pairing " + suffix).empty() &&
           testnet::browse("_apple-mobdev2._tcp", "Mobile " + suffix).empty();
  }));
  const auto stopped = hostStatus();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->isRunning);
  EXPECT_EQ(stopped->readiness, std::nullopt);
  EXPECT_EQ(stopped->hostID, status->hostID);
}

}  // namespace
}  // namespace wayferry
