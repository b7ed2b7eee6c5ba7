#include "kit/core/time_source.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using testing::advanceWhenPending;
using testing::spawnTask;
using testing::TestLoop;

TEST(VirtualTimeTest, FiresDueTimersInDeadlineOrderAtTheirOwnDeadline) {
  VirtualTime time;
  const auto start = time.now();
  std::vector<std::pair<std::string, TimeSource::Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, time.now() - start); };
  };
  auto c = time.schedule(3s, record("c"));
  auto a = time.schedule(1s, record("a"));
  auto tie = time.schedule(3s, record("c-tie"));
  auto late = time.schedule(10s, record("late"));
  auto cancelled = time.schedule(2s, record("cancelled"));
  cancelled.cancel();
  {
    auto dropped = time.schedule(2s, record("dropped"));
  }
  // An action that schedules a timer inside the window: it fires in the same advance.
  TimerHandle chained;
  auto chain = time.schedule(2s, [&] {
    fired.emplace_back("chain", time.now() - start);
    chained = time.schedule(500ms, record("chained"));
  });

  time.advance(4s);
  const std::vector<std::pair<std::string, TimeSource::Duration>> expected{
      {"a", 1s}, {"chain", 2s}, {"chained", 2500ms}, {"c", 3s}, {"c-tie", 3s}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(time.now() - start, 4s);
  EXPECT_EQ(time.pendingTimers(), 1u);
  EXPECT_EQ(time.nextDeadline(), std::optional<TimeSource::Duration>(6s));
}

TEST(VirtualTimeTest, ZeroDelayFiresAtOnceAndHandlesOutliveTheClock) {
  int fired = 0;
  TimerHandle survivor;
  {
    auto time = std::make_shared<VirtualTime>();
    auto now = time->schedule(0s, [&] { ++fired; });
    EXPECT_EQ(fired, 1);
    survivor = time->schedule(1s, [&] { ++fired; });
  }
  survivor.cancel();  // the clock is gone: cancelling is harmless
  EXPECT_EQ(fired, 1);
}

// Sleepers on one strand resume in deadline order, whatever order they went to sleep in.
asio::awaitable<void> sleepAndLog(std::shared_ptr<VirtualTime> time, TimeSource::Duration delay, std::string name,
                                  std::vector<std::string>& log) {
  co_await time->sleep(delay);
  log.push_back(name);
}

asio::awaitable<void> sleepers(std::shared_ptr<VirtualTime> time, std::vector<std::string>& log) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<OneShot<void>>> tasks;
  tasks.push_back(spawnTask(strand, sleepAndLog(time, 30s, "30 s", log)));
  tasks.push_back(spawnTask(strand, sleepAndLog(time, 10s, "10 s", log)));
  tasks.push_back(spawnTask(strand, sleepAndLog(time, 20s, "20 s", log)));
  tasks.push_back(spawnTask(strand, sleepAndLog(time, 60s, "60 s", log)));
  co_await advanceWhenPending(*time, 4, 30s);
  for (int i = 0; i < 3; ++i) co_await tasks[i]->wait();
  EXPECT_FALSE(tasks[3]->isResumed());
  co_await advanceWhenPending(*time, 1, 30s);
  co_await tasks[3]->wait();
}

TEST(VirtualTimeTest, SleepersResumeInDeadlineOrder) {
  TestLoop loop;
  auto time = std::make_shared<VirtualTime>();
  std::vector<std::string> log;
  loop.run(sleepers(time, log));
  const std::vector<std::string> expected{"10 s", "20 s", "30 s", "60 s"};
  EXPECT_EQ(log, expected);
}

asio::awaitable<void> cancelledSleep(std::shared_ptr<TimeSource> time) {
  auto executor = co_await asio::this_coro::executor;
  std::stop_source source;
  auto sleeper = spawnTask(executor, time->sleep(1h, source.get_token()));
  source.request_stop();
  EXPECT_THROW(co_await sleeper->wait(), CancellationError);
  // An already stopped token fails before sleeping.
  EXPECT_THROW(co_await time->sleep(1h, source.get_token()), CancellationError);
}

TEST(TimeSourceTest, StopEndsASleepWithCancellationError) {
  TestLoop loop;
  auto virtualTime = std::make_shared<VirtualTime>();
  loop.run(cancelledSleep(virtualTime));
  EXPECT_EQ(virtualTime->pendingTimers(), 0u);
  loop.run(cancelledSleep(std::make_shared<RealTimeSource>(loop.executor())), 5s);
}

asio::awaitable<TimeSource::Duration> realSleep(std::shared_ptr<RealTimeSource> time) {
  const auto before = time->now();
  co_await time->sleep(20ms);
  co_return time->now() - before;
}

TEST(TimeSourceTest, RealSourceSleepsAtLeastTheDelayAndCancelledTimersNeverFire) {
  TestLoop loop;
  auto time = std::make_shared<RealTimeSource>(loop.executor());
  EXPECT_GE(loop.run(realSleep(time)), 20ms);

  std::mutex mutex;
  bool cancelledFired = false;
  auto cancelled = time->schedule(10ms, [&] {
    std::lock_guard lock(mutex);
    cancelledFired = true;
  });
  cancelled.cancel();
  EXPECT_GE(loop.run(realSleep(time)), 20ms);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(cancelledFired);
}

TEST(TimeSourceTest, CancelledRealTimerNoLongerKeepsItsContextBusy) {
  asio::io_context context;
  RealTimeSource time(context.get_executor());
  auto timer = time.schedule(1h, [] {});
  timer.cancel();
  context.run_for(5s);
  EXPECT_TRUE(context.stopped());  // ran out of work instead of waiting for the hour
}

}  // namespace
}  // namespace wayferry
