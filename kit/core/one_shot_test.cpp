#include "kit/core/one_shot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/core/actor.hpp"

#include "kit/core/testing/test_loop.hpp"
#include "kit/core/time_source.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using testing::advanceWhenPending;
using testing::eventually;
using testing::spawnTask;
using testing::TestLoop;

class ProbeError : public Error {
public:
  ProbeError() : Error("The probe failed.") {}
};

asio::awaitable<std::string> waitFor(std::shared_ptr<OneShot<std::string>> shot) { co_return co_await shot->wait(); }

TEST(OneShotTest, DeliversAValueOrAnErrorWhetherResumedBeforeOrAfterTheWait) {
  TestLoop loop;
  {
    auto early = OneShot<std::string>::create();
    EXPECT_TRUE(early->resume("early"));
    EXPECT_EQ(loop.run(waitFor(early)), "early");
  }
  {
    auto late = OneShot<std::string>::create();
    auto waiter = spawnTask(loop.executor(), waitFor(late));
    EXPECT_TRUE(late->resume("late"));
    EXPECT_EQ(loop.run(waiter->wait()), "late");
  }
  {
    auto failed = OneShot<std::string>::create();
    EXPECT_TRUE(failed->fail(ProbeError()));
    EXPECT_FALSE(failed->resume("too late"));
    try {
      loop.run(waitFor(failed));
      ADD_FAILURE() << "expected the error";
    } catch (const ProbeError& error) {
      EXPECT_STREQ(error.what(), "The probe failed.");
    }
  }
}

asio::awaitable<void> waitTwice(std::shared_ptr<OneShot<void>> shot) {
  shot->resume();
  co_await shot->wait();
  co_await shot->wait();
}

TEST(OneShotTest, SecondWaitIsRefused) {
  TestLoop loop;
  EXPECT_THROW(loop.run(waitTwice(OneShot<void>::create())), std::logic_error);
}

// Several threads race to resume one shot; exactly one wins, and the waiter sees the winner's value.
asio::awaitable<void> raceResumers(int rounds) {
  auto executor = co_await asio::this_coro::executor;
  for (int round = 0; round < rounds; ++round) {
    auto shot = OneShot<int>::create();
    auto waiter = spawnTask(asio::make_strand(executor), shot->wait());
    std::atomic<int> winners{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> resumers;
    for (int id = 0; id < 4; ++id) {
      resumers.emplace_back([&, id] {
        const bool won = id % 2 == 0 ? shot->resume(id) : shot->fail(std::make_exception_ptr(std::runtime_error("lost")));
        if (won) {
          ++winners;
          winner = id;
        }
      });
    }
    for (auto& thread : resumers) thread.join();
    EXPECT_EQ(winners.load(), 1);
    if (winner % 2 == 0) {
      EXPECT_EQ(co_await waiter->wait(), winner.load());
    } else {
      EXPECT_THROW(co_await waiter->wait(), std::runtime_error);
    }
  }
}

TEST(OneShotTest, ExactlyOneOfRacingResumersWins) {
  TestLoop loop;
  loop.run(raceResumers(200));
}

// The waiter resumes on its own strand even when a foreign thread resumes the shot.
asio::awaitable<bool> waitOnStrand(std::shared_ptr<OneShot<void>> shot, Strand strand) {
  co_await shot->wait();
  co_return strand.running_in_this_thread();
}

asio::awaitable<void> resumeFromForeignThread() {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto shot = OneShot<void>::create();
  auto waiter = spawnTask(strand, waitOnStrand(shot, strand));
  std::thread([shot] { shot->resume(); }).join();
  EXPECT_TRUE(co_await waiter->wait());
}

TEST(OneShotTest, WaiterResumesOnItsOwnExecutor) {
  TestLoop loop;
  loop.run(resumeFromForeignThread());
}

asio::awaitable<void> cancellation() {
  auto executor = co_await asio::this_coro::executor;
  // A stop while waiting wakes the waiter with CancellationError.
  {
    std::stop_source source;
    auto shot = OneShot<int>::create();
    auto waiter = spawnTask(executor, shot->wait(source.get_token()));
    co_await asio::post(executor, asio::use_awaitable);
    source.request_stop();
    EXPECT_THROW(co_await waiter->wait(), CancellationError);
    EXPECT_FALSE(shot->resume(1));
  }
  // A stop requested before the wait starts cancels it too.
  {
    std::stop_source source;
    source.request_stop();
    auto shot = OneShot<int>::create();
    EXPECT_THROW(co_await shot->wait(source.get_token()), CancellationError);
  }
  // A stop after the value arrived changes nothing.
  {
    std::stop_source source;
    auto shot = OneShot<int>::create();
    shot->resume(7);
    source.request_stop();
    EXPECT_EQ(co_await shot->wait(source.get_token()), 7);
  }
}

TEST(OneShotTest, StopTokenCancelsAWaitThatHasNoOutcomeYet) {
  TestLoop loop;
  loop.run(cancellation());
  EXPECT_STREQ(CancellationError().what(), "The operation was cancelled.");
}

asio::awaitable<void> timeouts(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  // Nothing answers: the time-out fails the shot when its moment comes, not before.
  {
    auto shot = OneShot<int>::create();
    auto timer = failAfter(*time, 5s, shot, ProbeError());
    auto waiter = spawnTask(executor, shot->wait());
    time->advance(4999ms);
    EXPECT_FALSE(shot->isResumed());
    time->advance(1ms);
    EXPECT_THROW(co_await waiter->wait(), ProbeError);
  }
  // The callback answers first: the later time-out is ignored.
  {
    auto shot = OneShot<int>::create();
    auto timer = failAfter(*time, 5s, shot, ProbeError());
    EXPECT_TRUE(shot->resume(3));
    time->advance(10s);
    EXPECT_EQ(co_await shot->wait(), 3);
  }
}

TEST(OneShotTest, TimeOutFailsTheShotUnlessSomethingResumedItFirst) {
  TestLoop loop;
  auto time = std::make_shared<VirtualTime>();
  loop.run(timeouts(time));
  EXPECT_EQ(time->pendingTimers(), 0u);
}

}  // namespace
}  // namespace wayferry
