#include "kit/core/async_lock.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using testing::eventually;
using testing::spawnTask;
using testing::TestLoop;

// Arrival log shared by tasks that may run on different threads.
struct Log {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

asio::awaitable<void> enterAndLeave(AsyncLock& lock, Log& log, std::string name) {
  co_await lock.acquire();
  log.add(name);
  // Hold the lock across a wait, as real operations do.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  lock.release();
}

// Each waiter runs on its own strand, so the hand-overs cross strands (and threads when the loop
// has several).
asio::awaitable<void> waitersServedInArrivalOrder(AsyncLock& lock, Log& log) {
  auto executor = co_await asio::this_coro::executor;
  co_await lock.acquire();
  std::vector<std::shared_ptr<OneShot<void>>> tasks;
  for (std::string name : {"first", "second", "third"}) {
    const auto queued = lock.waiterCount();
    tasks.push_back(spawnTask(asio::make_strand(executor), enterAndLeave(lock, log, name)));
    co_await eventually([&] { return lock.waiterCount() == queued + 1; });
  }
  EXPECT_TRUE(log.snapshot().empty());
  lock.release();
  for (auto& task : tasks) co_await task->wait();
  EXPECT_FALSE(lock.isHeld());
}

TEST(AsyncLockTest, WaitersAreServedInArrivalOrder) {
  TestLoop loop;
  AsyncLock lock;
  Log log;
  loop.run(waitersServedInArrivalOrder(lock, log));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"first", "second", "third"}));
}

asio::awaitable<void> holdUntil(AsyncLock& lock, Log& log, std::string name, std::shared_ptr<OneShot<void>> letGo) {
  co_await lock.acquire();
  log.add(name);
  co_await letGo->wait();
  lock.release();
}

asio::awaitable<void> releaseHandsOverWithoutBarging(AsyncLock& lock, Log& log) {
  auto executor = co_await asio::this_coro::executor;
  co_await lock.acquire();
  auto letGo = OneShot<void>::create();
  auto waiter = spawnTask(asio::make_strand(executor), holdUntil(lock, log, "waiter", letGo));
  co_await eventually([&] { return lock.waiterCount() == 1; });

  lock.release();
  // The lock went straight to the waiter: it never becomes free, so a newcomer queues behind it
  // whether or not the waiter has resumed yet.
  EXPECT_TRUE(lock.isHeld());
  auto newcomer = spawnTask(asio::make_strand(executor), enterAndLeave(lock, log, "newcomer"));
  co_await eventually([&] { return lock.waiterCount() == 1 && !log.snapshot().empty(); });
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"waiter"});
  letGo->resume();
  co_await waiter->wait();
  co_await newcomer->wait();
  EXPECT_FALSE(lock.isHeld());
}

TEST(AsyncLockTest, ReleaseHandsTheLockToTheOldestWaiterWithNoBarging) {
  TestLoop loop;
  AsyncLock lock;
  Log log;
  loop.run(releaseHandsOverWithoutBarging(lock, log));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"waiter", "newcomer"}));
}

asio::awaitable<void> throwWhileHolding(AsyncLock& lock, std::shared_ptr<OneShot<void>> letGo) {
  auto guard = co_await lock.scoped();
  co_await letGo->wait();
  throw std::runtime_error("failed inside the section");
}

asio::awaitable<void> exceptionReleases(AsyncLock& lock, Log& log) {
  auto executor = co_await asio::this_coro::executor;
  auto letGo = OneShot<void>::create();
  auto failing = spawnTask(asio::make_strand(executor), throwWhileHolding(lock, letGo));
  co_await eventually([&] { return lock.isHeld(); });
  auto next = spawnTask(asio::make_strand(executor), enterAndLeave(lock, log, "next"));
  co_await eventually([&] { return lock.waiterCount() == 1; });
  letGo->resume();
  EXPECT_THROW(co_await failing->wait(), std::runtime_error);
  co_await next->wait();
  EXPECT_FALSE(lock.isHeld());
}

TEST(AsyncLockTest, ExceptionInsideTheHeldSectionReleasesTheLock) {
  TestLoop loop;
  AsyncLock lock;
  Log log;
  loop.run(exceptionReleases(lock, log));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"next"}));
}

asio::awaitable<void> earlyRelease(AsyncLock& lock) {
  {
    auto guard = co_await lock.scoped();
    EXPECT_TRUE(guard.ownsLock());
    guard.release();
    EXPECT_FALSE(lock.isHeld());
    // Someone else takes it; leaving the scope must not release their hold.
    co_await lock.acquire();
  }
  EXPECT_TRUE(lock.isHeld());
  lock.release();
}

TEST(AsyncLockTest, GuardReleasedEarlyDoesNotReleaseAgain) {
  TestLoop loop;
  AsyncLock lock;
  loop.run(earlyRelease(lock));
  EXPECT_FALSE(lock.isHeld());
  EXPECT_THROW(lock.release(), std::logic_error);
}

// Many tasks on their own strands take turns on plain (non-atomic) state with waits inside the
// section; overlapping sections show up as a broken invariant (and as races under TSan).
struct Shared {
  int inside = 0;
  int total = 0;
};

asio::awaitable<void> hammer(AsyncLock& lock, Shared& shared, int rounds) {
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await lock.scoped();
    EXPECT_EQ(shared.inside++, 0);
    co_await asio::post(executor, asio::use_awaitable);
    ++shared.total;
    EXPECT_EQ(--shared.inside, 0);
  }
}

asio::awaitable<void> manyTasks(AsyncLock& lock, Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<OneShot<void>>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(spawnTask(asio::make_strand(executor), hammer(lock, shared, 50)));
  for (auto& task : tasks) co_await task->wait();
}

TEST(AsyncLockTest, SectionsNeverOverlapAcrossStrands) {
  TestLoop loop;
  AsyncLock lock;
  Shared shared;
  loop.run(manyTasks(lock, shared));
  EXPECT_EQ(shared.total, 8 * 50);
  EXPECT_FALSE(lock.isHeld());
}

}  // namespace
}  // namespace wayferry
