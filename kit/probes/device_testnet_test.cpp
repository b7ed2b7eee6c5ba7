// Discovery and resolution on the Avahi daemon of the test network, against services that Avahi's
// own command-line publisher advertises.
#include <gtest/gtest.h>

#include <mutex>

#include "kit/core/testing/test_loop.hpp"
#include "kit/probes/bonjour_discovery.hpp"
#include "kit/probes/service_endpoint_resolver.hpp"
#include "platform/dnssd/avahi_backend.hpp"
#include "platform/dnssd/testing/testnet_support.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using Kind = DiscoveryEvent::Kind;

struct Collected {
  std::mutex mutex;
  std::vector<DiscoveryEvent> events;
};

asio::awaitable<void> collect(AsyncStream<DiscoveryEvent> stream, std::shared_ptr<Collected> out) {
  while (auto event = co_await stream.next()) {
    std::lock_guard lock(out->mutex);
    out->events.push_back(std::move(*event));
  }
}

class DeviceProbesOnTestnet : public ::testing::Test {
protected:
  void SetUp() override {
    WAYFERRY_REQUIRE_TESTNET(net);
    network = net;
    backend = std::make_shared<avahi::AvahiBackend>();
    ASSERT_TRUE(backend->waitUntilConnected(5s)) << "no connection to the test network's Avahi daemon";
    suffix = testnet::uniqueSuffix();
    discovery = BonjourDiscoveryService::create(backend, loop.executor());
    testing::spawnTask(loop.executor(), collect(std::move(discovery->events()), collected));
  }
  void TearDown() override {
    if (discovery) loop.run(discovery->stopAll());
  }

  // Waits for an event that `match` accepts, among those not yet consumed; returns it.
  std::optional<DiscoveryEvent> waitForEvent(const std::function<bool(const DiscoveryEvent&)>& match,
                                             std::chrono::milliseconds limit = 10s) {
    std::optional<DiscoveryEvent> found;
    try {
      loop.waitFor([&] {
        std::lock_guard lock(collected->mutex);
        auto& events = collected->events;
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (!match(events[i])) continue;
          found = events[i];
          events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
        return false;
      }, limit);
    } catch (const testing::TestTimeout&) {
    }
    return found;
  }

  static const DiscoveredService* named(const DiscoveryEvent& event, const std::string& name) {
    for (const auto& service : event.services) {
      if (service.instanceName == name) return &service;
    }
    return nullptr;
  }

  std::unique_ptr<testnet::BackgroundProcess> publish(const std::string& name, const std::string& host) {
    return std::make_unique<testnet::BackgroundProcess>(std::vector<std::string>{
        "avahi-publish", "-s", "-H", host, name, "_remotepairing._tcp", "49152", "b=2", "a=1", "flag"});
  }

  testing::TestLoop loop;
  testnet::TestNetwork network;
  std::shared_ptr<avahi::AvahiBackend> backend;
  std::shared_ptr<BonjourDiscoveryService> discovery;
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  std::string suffix;
  const BonjourServiceType pairing{"_remotepairing._tcp"};
};

TEST_F(DeviceProbesOnTestnet, PublishedServiceIsDiscoveredWithTXTResolvedAndReportedGone) {
  const std::string name = "Device Probe " + suffix;
  const std::string host = "Dev-" + suffix + ".local";
  auto publisher = publish(name, host);
  loop.run(discovery->start({pairing}));
  ASSERT_TRUE(waitForEvent([&](const auto& e) { return e.kind == Kind::browserReady && e.serviceType == pairing; }));

  const auto found = waitForEvent([&](const auto& e) {
    const auto* service = named(e, name);
    return e.kind == Kind::results && service && !service->txt.isEmpty();
  });
  ASSERT_TRUE(found) << "the published service was not discovered with its TXT record";
  const auto& service = *named(*found, name);
  EXPECT_EQ(service.serviceType, pairing);
  EXPECT_EQ(service.txt, (TXTRecord{{"a", "1"}, {"b", "2"}, {"flag", ""}}));
  EXPECT_EQ(service.interfaceTypes, std::vector<std::string>{"wiredEthernet"}) << "seen on " << network.interfaceName;
  EXPECT_FALSE(service.isLoopback());

  auto time = std::make_shared<RealTimeSource>(loop.executor());
  auto resolver = ServiceEndpointResolver::create(backend, loop.executor(), time);
  const auto resolution = loop.run(resolver->resolve(name, "_remotepairing._tcp", service.domain, 5.0));
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->host, host);
  EXPECT_EQ(resolution->port, 49152);
  EXPECT_FALSE(loop.run(resolver->resolve("Nobody " + suffix, "_remotepairing._tcp", "local", 1.0)));

  publisher.reset();
  EXPECT_TRUE(waitForEvent([&](const auto& e) { return e.kind == Kind::results && !named(e, name); }))
      << "the withdrawn service was not reported gone";
}

TEST_F(DeviceProbesOnTestnet, DaemonRestartFailsTheBrowserAndARestartRecovers) {
  const std::string name = "Restart Probe " + suffix;
  loop.run(discovery->start({pairing}));
  ASSERT_TRUE(waitForEvent([&](const auto& e) { return e.kind == Kind::browserReady; }));

  ASSERT_EQ(testnet::run({network.script, "restart-avahi"}, 20s).exitCode, 0);
  const auto failed = waitForEvent([&](const auto& e) { return e.kind == Kind::failed; });
  ASSERT_TRUE(failed) << "the browser did not report the daemon's loss";
  EXPECT_EQ(failed->serviceType, pairing);
  EXPECT_EQ(failed->text, "DNS-SD error ServiceNotRunning (-65563)");
  EXPECT_EQ(loop.run(discovery->activeServiceTypes()), std::vector<BonjourServiceType>{pairing})
      << "a failed browser stays until restart";

  ASSERT_TRUE(backend->waitUntilConnected(10s));
  auto publisher = publish(name, "Restart-" + suffix + ".local");
  loop.run(discovery->restart());
  EXPECT_TRUE(waitForEvent([&](const auto& e) { return e.kind == Kind::browserReady; }));
  EXPECT_TRUE(waitForEvent([&](const auto& e) { return e.kind == Kind::results && named(e, name); }))
      << "the fresh browser did not find a service published after the restart";
}

}  // namespace
}  // namespace wayferry
