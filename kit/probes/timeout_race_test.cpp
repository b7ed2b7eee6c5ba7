#include "kit/probes/timeout_race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "kit/core/cancellation.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using testing::TestLoop;

// What an operation saw: whether it finished its work and whether it was told to stop.
struct Trace {
  std::atomic<bool> finished{false};
  std::atomic<bool> stopped{false};
};

// Sleeps `duration` of virtual time, then yields `value`; a stop ends the sleep early.
template <typename T>
asio::awaitable<T> slow(std::shared_ptr<VirtualTime> time, TimeSource::Duration duration, T value,
                        std::shared_ptr<Trace> trace, std::stop_token stop) {
  try {
    co_await time->sleep(duration, stop);
  } catch (const CancellationError&) {
    trace->stopped = true;
    throw;
  }
  trace->finished = true;
  co_return value;
}

asio::awaitable<int> failing(std::stop_token) {
  throw RepositoryError::unavailable("Device-list command timed out.");
  co_return 0;
}

// Races `slow` against `limit`, advancing virtual time by `advance` once both have started, and
// reports the result and the virtual time at which the race returned.
template <typename T>
asio::awaitable<std::pair<std::optional<T>, TimeSource::Duration>> race(std::shared_ptr<VirtualTime> time, double limit,
                                                                         TimeSource::Duration work, T value,
                                                                         std::shared_ptr<Trace> trace,
                                                                         TimeSource::Duration advance) {
  auto executor = co_await asio::this_coro::executor;
  const auto start = time->now();
  auto operation = [time, work, value, trace](std::stop_token stop) { return slow<T>(time, work, value, trace, stop); };
  auto result = testing::spawnTask(executor, withTimeout(*time, limit, operation));
  if (advance > 0s) co_await testing::advanceWhenPending(*time, 2, advance);
  std::optional<T> outcome = co_await result->wait();
  co_return std::make_pair(std::move(outcome), time->now() - start);
}

TEST(TimeoutRace, FirstOfResultAndTimeLimit) {
  TestLoop loop;
  {  // The operation ends first: its value at 0.1 s, and the timer is gone.
    auto time = std::make_shared<VirtualTime>();
    auto trace = std::make_shared<Trace>();
    const auto [value, at] = loop.run(race<int>(time, 5.0, 100ms, 7, trace, 100ms));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(at, 100ms);
    EXPECT_EQ(time->pendingTimers(), 0u);
  }
  {  // The limit passes first: nothing at 0.5 s; the operation is told to stop, never awaited.
    auto time = std::make_shared<VirtualTime>();
    auto trace = std::make_shared<Trace>();
    const auto [value, at] = loop.run(race<int>(time, 0.5, 2s, 7, trace, 500ms));
    EXPECT_EQ(value, std::nullopt);
    EXPECT_EQ(at, 500ms);
    loop.waitFor([&] { return trace->stopped.load(); }, 5s);
    EXPECT_FALSE(trace->finished);
    EXPECT_EQ(time->pendingTimers(), 0u);
  }
  {  // An operation that yields an empty optional is told apart from the time limit.
    auto time = std::make_shared<VirtualTime>();
    auto trace = std::make_shared<Trace>();
    const auto [value, at] = loop.run(race<std::optional<int>>(time, 5.0, 1s, std::nullopt, trace, 1s));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, std::nullopt);
  }
}

TEST(TimeoutRace, LimitsOfZeroOrLessEndAtOnce) {
  TestLoop loop;
  for (double limit : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(limit);
    auto time = std::make_shared<VirtualTime>();
    auto trace = std::make_shared<Trace>();
    const auto [value, at] = loop.run(race<int>(time, limit, 1s, 7, trace, 0s));
    EXPECT_EQ(value, std::nullopt);
    EXPECT_EQ(at, 0s);
    loop.waitFor([&] { return trace->stopped.load(); }, 5s);
  }
  EXPECT_EQ(detail::timeoutDelay(std::numeric_limits<double>::infinity()),
            std::chrono::duration_cast<TimeSource::Duration>(std::chrono::hours(24 * 365 * 100)));
  EXPECT_EQ(detail::timeoutDelay(1.5), 1500ms);
}

TEST(TimeoutRace, ErrorOfTheOperationReachesTheCaller) {
  TestLoop loop;
  auto time = std::make_shared<VirtualTime>();
  EXPECT_THROW(loop.run(withTimeout(*time, 5.0, failing)), RepositoryError);
  EXPECT_EQ(time->pendingTimers(), 0u);

  // On real time too: a quick operation wins and leaves no timer running.
  RealTimeSource real(loop.executor());
  auto trace = std::make_shared<Trace>();
  auto virtualTime = std::make_shared<VirtualTime>();
  auto instant = [virtualTime, trace](std::stop_token stop) { return slow<int>(virtualTime, 0s, 3, trace, stop); };
  EXPECT_EQ(loop.run(withTimeout(real, 30.0, instant)), 3);
}

}  // namespace
}  // namespace wayferry
