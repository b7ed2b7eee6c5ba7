// Discovery on the fake DNS-SD backend: which reports become events, in which order.
#include "kit/probes/bonjour_discovery.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "kit/core/testing/test_loop.hpp"
#include "platform/dnssd/fake_backend.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using dnssd::BrowserState;
using dnssd::BrowseResult;
using Kind = DiscoveryEvent::Kind;

struct Collected {
  std::mutex mutex;
  std::vector<DiscoveryEvent> events;
  bool ended = false;
};

asio::awaitable<void> collect(AsyncStream<DiscoveryEvent> stream, std::shared_ptr<Collected> out) {
  for (;;) {
    auto event = co_await stream.next();
    std::lock_guard lock(out->mutex);
    if (!event) {
      out->ended = true;
      co_return;
    }
    out->events.push_back(std::move(*event));
  }
}

class DiscoveryTest : public ::testing::Test {
protected:
  void SetUp() override {
    service = BonjourDiscoveryService::create(backend, loop.executor());
    testing::spawnTask(loop.executor(), collect(std::move(service->events()), collected));
  }
  void TearDown() override {
    if (service) loop.run(service->stopAll());
  }

  // Runs the loop until every report the fake has posted went through the service and its events
  // reached the collector.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop.run(service->generation());
      if (loop.threadCount() > 1) std::this_thread::sleep_for(2ms);
      loop.context().poll();
    }
  }
  std::vector<DiscoveryEvent> take() {
    settle();
    std::lock_guard lock(collected->mutex);
    return std::exchange(collected->events, {});
  }
  void start(std::vector<BonjourServiceType> types) { loop.run(service->start(std::move(types))); }

  testing::TestLoop loop;
  std::shared_ptr<dnssd::FakeBackend> backend = std::make_shared<dnssd::FakeBackend>();
  std::shared_ptr<BonjourDiscoveryService> service;
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  const BonjourServiceType pairing{"_remotepairing._tcp"};
  const BonjourServiceType mobile{"_apple-mobdev2._tcp"};
};

std::vector<std::string> names(const DiscoveryEvent& event) {
  std::vector<std::string> result;
  for (const auto& service : event.services) result.push_back(service.instanceName);
  return result;
}

TEST_F(DiscoveryTest, OneBrowserPerTypeWhoseStatesBecomeEvents) {
  start({pairing, mobile, pairing});
  EXPECT_TRUE(take().empty()) << "start emits nothing itself";
  const auto browses = backend->browses();
  ASSERT_EQ(browses.size(), 2u);
  EXPECT_EQ(browses[0].type, "_remotepairing._tcp");
  EXPECT_EQ(browses[0].domain, "");
  EXPECT_TRUE(browses[0].bound);
  EXPECT_EQ(browses[1].type, "_apple-mobdev2._tcp");

  backend->browserState(0, BrowserState::ready);
  backend->browserState(1, BrowserState::waiting, dnssd::error::policyDenied);
  backend->browserState(0, BrowserState::setup);
  backend->browserState(1, BrowserState::waiting, dnssd::error::timeout);
  backend->browserState(1, BrowserState::failed, dnssd::error::serviceNotRunning);
  const auto events = take();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Kind::browserReady);
  EXPECT_EQ(events[0].serviceType, pairing);
  EXPECT_EQ(events[1].kind, Kind::waiting);
  EXPECT_EQ(events[1].serviceType, mobile);
  EXPECT_EQ(events[1].waitReason, BrowserWaitReason::localNetworkDenied());
  EXPECT_EQ(events[2].kind, Kind::browserStateChanged);
  EXPECT_EQ(events[2].text, "setup");
  EXPECT_EQ(events[3].waitReason, BrowserWaitReason::other("DNS-SD error Timeout (-65568)"));
  EXPECT_EQ(events[4].kind, Kind::failed);
  EXPECT_EQ(events[4].text, "DNS-SD error ServiceNotRunning (-65563)");

  // A failed browser stays: starting its type again changes nothing.
  start({mobile});
  EXPECT_EQ(backend->browses().size(), 2u);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(loop.run(service->activeServiceTypes()), (std::vector<BonjourServiceType>{mobile, pairing}));
}

TEST_F(DiscoveryTest, ResultListsAreFilteredSortedAndCarryTXTByKey) {
  start({pairing});
  backend->browserState(0, BrowserState::ready);
  backend->browserResults(
      0, {BrowseResult{"b", "_remotepairing._tcp.local.", "local.", std::nullopt, {"wifi"}},
          BrowseResult{"x", "_apple-mobdev2._tcp", "local.", std::nullopt, {"wifi"}},
          BrowseResult{"a", "_remotepairing._tcp", "local", std::vector<std::string>{"b=2", "a=1", "a=3", "flag", "=v"},
                       {"loopback", "wiredEthernet"}},
          BrowseResult{"B", "_remotepairing._tcp", "local.", std::vector<std::string>{}, {}}});
  backend->browserResults(0, {});
  auto events = take();
  ASSERT_EQ(events.size(), 3u);
  ASSERT_EQ(events[1].kind, Kind::results);
  EXPECT_EQ(names(events[1]), (std::vector<std::string>{"B", "a", "b"}));
  const auto& a = events[1].services[1];
  EXPECT_EQ(a.serviceType, pairing);
  EXPECT_EQ(a.domain, "local") << "the domain is kept as reported";
  EXPECT_EQ(a.txt, (TXTRecord{{"a", "1"}, {"b", "2"}, {"flag", ""}}));
  EXPECT_EQ(a.interfaceTypes, (std::vector<std::string>{"loopback", "wiredEthernet"}));
  EXPECT_TRUE(events[1].services[2].txt.isEmpty());
  EXPECT_EQ(events[2].kind, Kind::results);
  EXPECT_TRUE(events[2].services.empty()) << "an empty list is published too";
}

// Unicode order: scalar values after canonical normalisation. A decomposed "e" + U+0301 is the
// precomposed U+00E9, which comes after "f" (byte order put it before); ASCII keeps byte order.
TEST_F(DiscoveryTest, NamesAndTXTKeysSortInUnicodeOrder) {
  const std::string decomposed = "e\xCC\x81" "clair", precomposed = "\xC3\xA9" "cole";
  start({pairing});
  backend->browserState(0, BrowserState::ready);
  backend->browserResults(
      0, {BrowseResult{decomposed, "_remotepairing._tcp", "local.",
                       std::vector<std::string>{"e\xCC\x81t\xC3\xA9=1", "f=2", "Z=3", "\xC3\xA9" "a=4"}, {"wifi"}},
          BrowseResult{"f-first", "_remotepairing._tcp", "local.", std::nullopt, {"wifi"}},
          BrowseResult{precomposed, "_remotepairing._tcp", "local.", std::nullopt, {"wifi"}},
          BrowseResult{"Zed", "_remotepairing._tcp", "local.", std::nullopt, {"wifi"}}});
  auto events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(names(events[1]), (std::vector<std::string>{"Zed", "f-first", decomposed, precomposed}));
  EXPECT_EQ(events[1].services[2].txt,
            (TXTRecord{{"Z", "3"}, {"f", "2"}, {"\xC3\xA9" "a", "4"}, {"e\xCC\x81t\xC3\xA9", "1"}}));
}

TEST_F(DiscoveryTest, RepublishOnlyForReadyBrowsers) {
  start({pairing, mobile});
  backend->browserState(0, BrowserState::ready);
  backend->browserResults(0, {BrowseResult{"one", "_remotepairing._tcp", "local.", std::nullopt, {}}});
  backend->browserResults(1, {BrowseResult{"two", "_apple-mobdev2._tcp", "local.", std::nullopt, {}}});
  backend->browserState(1, BrowserState::waiting, dnssd::error::policyDenied);
  take();

  loop.run(service->republishResults());
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::results);
  EXPECT_EQ(events[0].serviceType, pairing);
  EXPECT_EQ(names(events[0]), std::vector<std::string>{"one"});

  backend->browserState(1, BrowserState::ready);
  backend->browserResults(0, {});
  take();
  loop.run(service->republishResults());
  events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].serviceType, mobile);  // in type order
  EXPECT_EQ(names(events[0]), std::vector<std::string>{"two"});
  EXPECT_TRUE(events[1].services.empty());
}

TEST_F(DiscoveryTest, StopAnnouncesAnEmptyListOnlyForBrowsedTypesAndStopAllNothing) {
  start({pairing, mobile});
  loop.run(service->stop({BonjourServiceType("_ssh._tcp"), pairing}));
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::results);
  EXPECT_EQ(events[0].serviceType, pairing);
  EXPECT_TRUE(events[0].services.empty());
  EXPECT_TRUE(backend->browses()[0].released);
  EXPECT_EQ(loop.run(service->activeServiceTypes()), std::vector<BonjourServiceType>{mobile});

  // The stopped browser's reports go nowhere; a new browser of the type is heard.
  backend->browserState(0, BrowserState::ready);
  start({pairing});
  ASSERT_EQ(backend->browses().size(), 3u);
  backend->browserState(2, BrowserState::ready);
  events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::browserReady);

  loop.run(service->stopAll());
  backend->browserState(1, BrowserState::cancelled);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(backend->liveReferences(), 0u);
  EXPECT_TRUE(loop.run(service->activeServiceTypes()).empty());
  EXPECT_EQ(loop.run(service->generation()), 0);
}

TEST_F(DiscoveryTest, RestartReplacesEveryBrowserUnderANewGeneration) {
  loop.run(service->restart());
  EXPECT_EQ(loop.run(service->generation()), 1);
  EXPECT_TRUE(backend->browses().empty());

  start({pairing, mobile});
  loop.run(service->restart());
  EXPECT_EQ(loop.run(service->generation()), 2);
  const auto browses = backend->browses();
  ASSERT_EQ(browses.size(), 4u);
  EXPECT_TRUE(browses[0].released && browses[1].released);
  EXPECT_EQ(browses[2].type, "_apple-mobdev2._tcp");  // in type order
  EXPECT_EQ(browses[3].type, "_remotepairing._tcp");
  EXPECT_EQ(backend->liveReferences(), 2u);
  backend->browserState(0, BrowserState::ready);  // the old browser: refused
  backend->browserState(3, BrowserState::ready);
  const auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].serviceType, pairing);
  EXPECT_TRUE(take().empty());
}

TEST_F(DiscoveryTest, ABrowserThatCannotStartReportsItsFailureAndStaysUntilRestart) {
  backend->scriptBrowse({dnssd::error::serviceNotRunning});
  start({pairing});
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::failed);
  EXPECT_EQ(events[0].text, "DNS-SD error ServiceNotRunning (-65563)");
  start({pairing});
  EXPECT_TRUE(backend->browses().empty());
  EXPECT_EQ(loop.run(service->activeServiceTypes()), std::vector<BonjourServiceType>{pairing});

  loop.run(service->restart());
  ASSERT_EQ(backend->browses().size(), 1u);
  backend->browserState(0, BrowserState::ready);
  events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::browserReady);
}

TEST_F(DiscoveryTest, DestroyingTheServiceEndsTheStream) {
  start({pairing});
  backend->browserState(0, BrowserState::ready);
  settle();
  loop.run(service->stopAll());
  service.reset();
  loop.waitFor([&] {
    std::lock_guard lock(collected->mutex);
    return collected->ended;
  }, 5s);
  std::lock_guard lock(collected->mutex);
  EXPECT_EQ(collected->events.size(), 1u) << "buffered events are still delivered";
}

}  // namespace
}  // namespace wayferry
