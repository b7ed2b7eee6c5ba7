// The SRV resolver on the fake DNS-SD backend and virtual time.
#include "kit/probes/service_endpoint_resolver.hpp"

#include <gtest/gtest.h>

#include "kit/core/testing/test_loop.hpp"
#include "platform/dnssd/fake_backend.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using Resolution = ServiceEndpointResolver::Resolution;
using Outcome = std::optional<Resolution>;

class ResolverTest : public ::testing::Test {
protected:
  // Starts a resolve and waits until its query runs with its time-out armed, or it has ended.
  std::shared_ptr<OneShot<Outcome>> begin(double timeout = 5.0) {
    const auto timersBefore = time->pendingTimers();
    auto shot = testing::spawnTask(loop.executor(), resolver->resolve("Ana", "_remotepairing._tcp", "local.", timeout));
    loop.waitFor([&] { return shot->isResumed() || time->pendingTimers() > timersBefore; }, 5s);
    return shot;
  }
  Outcome outcome(const std::shared_ptr<OneShot<Outcome>>& shot) {
    loop.waitFor([&] { return shot->isResumed(); }, 5s);
    return loop.run(shot->wait());
  }
  // Lets the time-out fire and its job run on the resolver's strand.
  void expire(TimeSource::Duration by) {
    time->advance(by);
    loop.waitFor([&] { return time->pendingTimers() == 0; }, 5s);
    for (int i = 0; i < 3; ++i) loop.context().poll();
  }

  testing::TestLoop loop;
  std::shared_ptr<dnssd::FakeBackend> backend = std::make_shared<dnssd::FakeBackend>();
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  std::shared_ptr<ServiceEndpointResolver> resolver = ServiceEndpointResolver::create(backend, loop.executor(), time);
};

TEST_F(ResolverTest, FirstReplyDecidesAndTheStateLivesUntilItsTimeout) {
  struct Case {
    std::optional<std::string> host;
    std::uint16_t port;
    Outcome expected;
  };
  const Case cases[] = {
      {"Ana-iPhone.local.", 62078, Resolution{"Ana-iPhone.local", 62078}},
      {"Ana-iPhone.local...", 49152, Resolution{"Ana-iPhone.local", 49152}},
      {"...", 0, Resolution{"", 0}},
      {std::nullopt, 1, std::nullopt},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    auto shot = begin();
    ASSERT_EQ(backend->resolves().size(), index + 1);
    EXPECT_EQ(time->pendingTimers(), 1u);
    backend->replyToResolve(index, dnssd::ResolveReply{dnssd::error::noError, c.host, c.port});
    EXPECT_EQ(outcome(shot), c.expected);
    EXPECT_TRUE(backend->resolves()[index].released) << "the query ends at its first outcome";
    EXPECT_EQ(time->pendingTimers(), 1u) << "the time-out still holds the state";
    expire(5s);
    ++index;
  }
  const auto query = backend->resolves()[0];
  EXPECT_EQ(query.interfaceIndex, dnssd::interfaceIndexAny);
  EXPECT_EQ(query.name, "Ana");
  EXPECT_EQ(query.type, "_remotepairing._tcp");
  EXPECT_EQ(query.domain, "local.");
  EXPECT_TRUE(query.bound);
}

TEST_F(ResolverTest, AnErrorReplyFinishesAtOnceAndTheLaterTimeoutChangesNothing) {
  auto shot = begin();
  backend->replyToResolve(0, dnssd::ResolveReply{dnssd::error::noSuchRecord, "Ana.local.", 1});
  EXPECT_EQ(outcome(shot), std::nullopt);
  expire(5s);
  EXPECT_EQ(backend->liveReferences(), 0u);
}

TEST_F(ResolverTest, TheTimeoutGivesNothingAndALateReplyIsIgnored) {
  auto shot = begin(0.5);
  time->advance(400ms);
  loop.context().poll();
  EXPECT_FALSE(shot->isResumed());
  expire(100ms);
  EXPECT_EQ(outcome(shot), std::nullopt);
  backend->replyToResolve(0, dnssd::ResolveReply{dnssd::error::noError, "Ana.local.", 1});
  EXPECT_EQ(backend->repliesRefused(), 1u);
}

TEST_F(ResolverTest, AQueryThatCannotStartGivesNothingWithoutATimeout) {
  backend->scriptResolve({dnssd::error::serviceNotRunning});
  EXPECT_EQ(outcome(begin()), std::nullopt);
  EXPECT_EQ(time->pendingTimers(), 0u);
  backend->scriptResolve({dnssd::error::noError, true});
  EXPECT_EQ(outcome(begin()), std::nullopt);
  EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(ResolverTest, ConcurrentResolvesEachGetTheirOwnAnswer) {
  auto first = begin();
  auto second = begin();
  ASSERT_EQ(backend->resolves().size(), 2u);
  backend->replyToResolve(1, dnssd::ResolveReply{dnssd::error::noError, "Two.local.", 2});
  backend->replyToResolve(0, dnssd::ResolveReply{dnssd::error::noError, "One.local.", 1});
  EXPECT_EQ(outcome(first), (Resolution{"One.local", 1}));
  EXPECT_EQ(outcome(second), (Resolution{"Two.local", 2}));
  expire(5s);
}

}  // namespace
}  // namespace wayferry
