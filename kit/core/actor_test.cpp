#include "kit/core/actor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using testing::spawnTask;
using testing::TestLoop;

// A counter whose plain state is only safe because every operation runs on its strand; each
// operation waits halfway, so other calls interleave only at that point.
class Counter : public Actor, public std::enable_shared_from_this<Counter> {
public:
  using Actor::Actor;

  asio::awaitable<int> add(int amount) { return onStrand(addBody(shared_from_this(), amount)); }
  asio::awaitable<int> failing() { return onStrand(failingBody(shared_from_this())); }

private:
  static asio::awaitable<int> addBody(std::shared_ptr<Counter> self, int amount) {
    EXPECT_TRUE(self->runningOnStrand());
    const int before = self->value_;
    self->value_ = before + amount;
    co_await asio::post(self->strand_, asio::use_awaitable);
    co_return self->value_;
  }
  static asio::awaitable<int> failingBody(std::shared_ptr<Counter> self) {
    co_await asio::post(self->strand_, asio::use_awaitable);
    throw std::runtime_error("counter failed");
  }

  int value_ = 0;
};

// Callers on their own strands: each resumes back on its own strand with the body's outcome.
asio::awaitable<int> callFrom(Strand caller, std::shared_ptr<Counter> counter) {
  int last = 0;
  for (int i = 0; i < 100; ++i) {
    last = co_await counter->add(1);
    EXPECT_TRUE(caller.running_in_this_thread());
  }
  EXPECT_THROW(co_await counter->failing(), std::runtime_error);
  EXPECT_TRUE(caller.running_in_this_thread());
  co_return last;
}

asio::awaitable<int> manyCallers(std::shared_ptr<Counter> counter) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<OneShot<int>>> callers;
  for (int i = 0; i < 6; ++i) {
    auto strand = makeStrand(executor);
    callers.push_back(spawnTask(strand, callFrom(strand, counter)));
  }
  int highest = 0;
  for (auto& caller : callers) highest = std::max(highest, co_await caller->wait());
  co_return highest;
}

TEST(ActorTest, OperationsRunOnTheStrandAndReturnToTheCallersExecutor) {
  TestLoop loop;
  auto counter = std::make_shared<Counter>(loop.executor());
  EXPECT_EQ(loop.run(manyCallers(counter)), 600);
}

asio::awaitable<void> waitForever(std::shared_ptr<OneShot<void>> shot) { co_await shot->wait(); }

TEST(TestLoopTest, TaskThatNeverFinishesFailsInsteadOfHanging) {
  TestLoop loop;
  auto never = OneShot<void>::create();
  EXPECT_THROW(loop.run(waitForever(never), std::chrono::milliseconds(100)), testing::TestTimeout);
  // The waiter holds the shot; resuming it hands the suspended task to the stopped loop, which
  // destroys it.
  never->resume();
}

#if defined(__SANITIZE_THREAD__)
TEST(TestLoopTest, ThreadSanitizerRunsUseSeveralThreads) {
  TestLoop loop;
  EXPECT_GT(loop.threadCount(), 1);
}
#endif

}  // namespace
}  // namespace wayferry
