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
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/bridge/bridge_controller.hpp"
#include "kit/bridge/dnssd_proxy_advertiser.hpp"
#include "kit/bridge/forwarding/network_port_forwarder.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "kit/records/in_memory_repository.hpp"
#include "platform/dnssd/avahi_backend.hpp"
#include "platform/dnssd/testing/testnet_support.hpp"
#include "tests/echo_support.hpp"

namespace wayferry {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace echo;

// What a switch-off in the middle of a pass saw.
struct SwitchOff {
  bool passWaited = false;    // the ports were forwarded and the advertisements not all active yet
  bool offAtOnce = false;     // the status said "not running" before the stop had finished
  std::chrono::steady_clock::duration took{};
};

// Starts the bridge and switches it off once its first pass forwards the ports and waits on the
// DNS-SD registrations (the daemon takes about a second to confirm a name).
asio::awaitable<SwitchOff> switchOffDuringPass(std::shared_ptr<BridgeController> controller,
                                               std::shared_ptr<DNSSDProxyAdvertiser> advertiser,
                                               std::shared_ptr<NetworkPortForwarder> forwarder, std::size_t records) {
  const auto executor = co_await asio::this_coro::executor;
  SwitchOff seen;
  auto started = testing::spawnTask(executor, controller->start());
  for (int i = 0; i < 500; ++i) {
    if (!(co_await forwarder->activePorts()).empty()) {
      seen.passWaited = (co_await advertiser->activeAdvertisements()).size() < records;
      break;
    }
    asio::steady_timer pause(executor, 10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  const auto begun = std::chrono::steady_clock::now();
  auto stopped = testing::spawnTask(executor, controller->stop());
  seen.offAtOnce = !(co_await controller->status()).isRunning && !stopped->isResumed();
  co_await stopped->wait();
  seen.took = std::chrono::steady_clock::now() - begun;
  co_await started->wait();
  co_return seen;
}

class BridgeEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    WAYFERRY_REQUIRE_TESTNET(net);
    network = net;
    backend = std::make_shared<avahi::AvahiBackend>();
    ASSERT_TRUE(backend->waitUntilConnected(5s));
    suffix = testnet::uniqueSuffix();
    // Three ports chosen by the device's namespace, each served by a TCP and a UDP echo there.
    echoes.start(loop.context(), network.netnsPath, network.deviceAddress);
    ports = echoes.ports();
  }

  void TearDown() override { echoes.close(); }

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
    return makeController(std::make_shared<std::string>(network.macAddress));
  }

  // The Mac's LAN address is read from `localIP` at every pass.
  std::shared_ptr<BridgeController> makeController(std::shared_ptr<std::string> localIP) {
    const auto records = deviceRecords();
    advertiser = DNSSDProxyAdvertiser::create(loop.executor(), "TOKEN-" + suffix, backend,
                                              std::make_shared<RealTimeSource>(loop.executor()));
    forwarder = NetworkPortForwarder::make(loop.executor(), std::make_shared<RealTimeSource>(loop.executor()));
    const std::string device = network.deviceAddress, deviceID = records[0].deviceID;
    return BridgeController::create(
        loop.executor(), InMemoryDeviceServiceRepository::create(loop.executor(), records), advertiser, forwarder,
        [localIP] { return *localIP; }, [device] { return std::optional<std::string>(device); },
        [deviceID] { return std::optional<std::string>(deviceID); }, RecordLifetimePolicy::standard, systemClock());
  }

  // Both services are browsable, each resolving to the Mac's address at its record's port.
  bool bothAdvertised() { return bothAdvertisedAt(network.macAddress); }

  bool bothAdvertisedAt(const std::string& macAddress) {
    const auto pairing = testnet::browse("_remotepairing._tcp", "Pairing " + suffix);
    const auto mobile = testnet::browse("_apple-mobdev2._tcp", "Mobile " + suffix);
    return pairing.size() == 1 && mobile.size() == 1 && pairing[0].address == macAddress &&
           mobile[0].address == macAddress && pairing[0].port == ports[0] && mobile[0].port == ports[1] &&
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
  DeviceEchoes echoes;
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

// Moves the Mac's end of the test network from its address to `moved` (same subnet) for the life
// of this object, then puts everything back, also when the test fails: the address, the route to
// the device and the interface's setting for promoting a second address.
class MacAddressMove {
public:
  MacAddressMove(const testnet::TestNetwork& network, std::string moved)
      : network_(network), moved_(std::move(moved)) {
    promote_ = "/proc/sys/net/ipv4/conf/" + network_.interfaceName + "/promote_secondaries";
    std::ifstream(promote_) >> savedPromote_;
    std::ofstream(promote_) << 1;
    ok_ = ip({"addr", "add", moved_ + "/24", "dev", network_.interfaceName}) &&
          ip({"addr", "del", network_.macAddress + "/24", "dev", network_.interfaceName}) &&
          ip({"route", "replace", network_.deviceAddress + "/32", "dev", network_.interfaceName, "src", moved_});
  }
  ~MacAddressMove() {
    ip({"addr", "add", network_.macAddress + "/24", "dev", network_.interfaceName});
    ip({"addr", "del", moved_ + "/24", "dev", network_.interfaceName});
    ip({"route", "replace", network_.deviceAddress + "/32", "dev", network_.interfaceName, "src", network_.macAddress});
    std::ofstream(promote_) << savedPromote_;
  }
  bool ok() const { return ok_; }

private:
  static bool ip(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "ip");
    return testnet::run(arguments).exitCode == 0;
  }
  const testnet::TestNetwork& network_;
  std::string moved_;
  std::string promote_;
  int savedPromote_ = 0;
  bool ok_ = false;
};

// Whether anything listens for TCP on `address` (as `ss` shows this machine's listeners).
bool listensOn(const std::string& address) {
  const auto listeners = testnet::run({"ss", "-Hltn", "src", address});
  return listeners.exitCode != 0 || !listeners.output.empty();
}

// The Mac's LAN address changes while the bridge runs: the next pass moves the host's A record and
// the listeners to the new address, and nothing listens on the old one.
TEST_F(BridgeEndToEndTest, LanAddressChangeMovesRecordAndListeners) {
  testnet::NetworkLock lock;
  ASSERT_TRUE(lock.held());
  auto localIP = std::make_shared<std::string>(network.macAddress);
  auto controller = makeController(localIP);
  loop.run(controller->start(), 30s);
  ASSERT_TRUE(bothAdvertised());
  const std::string moved = "198.18.0.2";
  {
    MacAddressMove move(network, moved);
    ASSERT_TRUE(move.ok());
    *localIP = moved;
    loop.run(controller->refresh(), 30s);
    const auto status = loop.run(controller->status());
    EXPECT_EQ(status.lastError, std::nullopt);
    EXPECT_EQ(status.advertisedSlots, recordIDs());

    EXPECT_TRUE(testnet::eventually([&] { return bothAdvertisedAt(moved); }));
    EXPECT_EQ(testnet::resolveHost("E2E-Phone-" + suffix + ".local"), moved);
    for (const auto port : ports) {
      SCOPED_TRACE("port " + std::to_string(port));
      EXPECT_EQ(loop.run(tcpRoundTrip(moved, port, "moved"), 10s), "moved");
    }
    EXPECT_FALSE(listensOn(network.macAddress));
    EXPECT_TRUE(listensOn(moved));
    loop.run(controller->stop(), 30s);
  }
  EXPECT_FALSE(listensOn(moved));
}

// Another mDNS responder on the link, in the device's namespace, that claims a service name: it
// announces an SRV record for `instance`.`type`.local. with a host and port of its own, every
// quarter of a second until it is destroyed (as the device does when it is back on the Mac's
// network).
class RivalResponder {
public:
  RivalResponder(const testnet::TestNetwork& network, const std::string& instance, const std::string& type,
                 const std::string& host)
      : packet_(announcement(instance, type, host)) {
    fd_ = testnet::socketInNamespace(network.netnsPath, AF_INET, SOCK_DGRAM);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);  // responses must come from the mDNS port
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::system_error(errno, std::generic_category(), "bind");
    in_addr device{};
    ::inet_pton(AF_INET, network.deviceAddress.c_str(), &device);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &device, sizeof device);
    const int ttl = 255;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sender_ = std::thread([this] {
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(5353);
      ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
      // Bounded: at most two minutes of announcements.
      for (int i = 0; i < 480 && !stop_; ++i) {
        ::sendto(fd_, packet_.data(), packet_.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  ~RivalResponder() {
    stop_ = true;
    sender_.join();
    ::close(fd_);
  }

private:
  static void appendName(std::vector<std::uint8_t>& out, const std::vector<std::string>& labels) {
    for (const auto& label : labels) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
  }
  static void append16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  // One answer: the SRV record, class IN with the cache-flush bit (a unique record), TTL 3 s.
  static std::vector<std::uint8_t> announcement(const std::string& instance, const std::string& type,
                                                const std::string& host) {
    std::vector<std::uint8_t> packet;
    for (unsigned field : {0u, 0x8400u, 0u, 1u, 0u, 0u}) append16(packet, field);  // response, authoritative
    std::vector<std::string> name{instance};
    for (std::size_t start = 0; start <= type.size();) {
      const auto dot = std::min(type.find('.', start), type.size());
      name.push_back(type.substr(start, dot - start));
      start = dot + 1;
    }
    name.push_back("local");
    appendName(packet, name);
    append16(packet, 33);
    append16(packet, 0x8001);
    append16(packet, 0);
    append16(packet, 3);
    std::vector<std::uint8_t> data;
    for (unsigned field : {0u, 0u, 9u}) append16(data, field);  // priority, weight, port
    appendName(data, {host, "local"});
    append16(packet, static_cast<unsigned>(data.size()));
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
  }

  std::vector<std::uint8_t> packet_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// Another responder claims an advertised name after it is active: the advertisement is lost, the
// next pass reports the conflict, and the pass after the other one has gone advertises it again.
TEST_F(BridgeEndToEndTest, NameClaimedByAnotherResponderRecoversWhenItLeaves) {
  auto controller = makeController();
  loop.run(controller->start(), 30s);
  ASSERT_TRUE(bothAdvertised());
  const auto pairingID = deviceRecords()[0].id();
  {
    RivalResponder rival(network, "Pairing " + suffix, "_remotepairing._tcp", "Rival-" + suffix);
    EXPECT_TRUE(testnet::eventually(
        [&] {
          const auto active = loop.run(advertiser->activeAdvertisements());
          return std::find(active.begin(), active.end(), pairingID) == active.end();
        },
        20s));
    loop.run(controller->refresh(), 30s);
    const auto status = loop.run(controller->status());
    EXPECT_TRUE(status.isRunning);
    ASSERT_TRUE(status.lastError.has_value());
    EXPECT_THAT(*status.lastError, ::testing::HasSubstr("(-65548)"));
  }
  // The rival's records expire from the daemon's cache within their 3 s.
  EXPECT_TRUE(testnet::eventually(
      [&] {
        loop.run(controller->refresh(), 30s);
        return !loop.run(controller->status()).lastError.has_value();
      },
      30s, 1s));
  const auto status = loop.run(controller->status());
  EXPECT_EQ(status.advertisedSlots, recordIDs());
  EXPECT_TRUE(bothAdvertised());
  loop.run(controller->stop(), 30s);
}

// Switched off while its first pass waits on real registrations and listeners: the bridge says so
// at once, the stop ends within the registration time-out, and nothing stays advertised or
// listening.
TEST_F(BridgeEndToEndTest, SwitchOffDuringAPassLeavesNothingBehind) {
  auto controller = makeController();
  const auto seen = loop.run(switchOffDuringPass(controller, advertiser, forwarder, recordIDs().size()), 30s);
  EXPECT_TRUE(seen.passWaited);
  EXPECT_TRUE(seen.offAtOnce);
  EXPECT_LT(seen.took, 8s);

  const auto status = loop.run(controller->status());
  EXPECT_FALSE(status.isRunning);
  EXPECT_TRUE(status.advertisedSlots.empty());
  EXPECT_TRUE(status.forwardedPorts.empty());
  EXPECT_EQ(status.lastError, std::nullopt);
  EXPECT_TRUE(loop.run(advertiser->activeAdvertisements()).empty());
  EXPECT_TRUE(loop.run(forwarder->activePorts()).empty());
  EXPECT_TRUE(testnet::eventually([&] { return noneAdvertised(); }));
  EXPECT_FALSE(testnet::resolveHost("E2E-Phone-" + suffix + ".local", testnet::goneLimit));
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
