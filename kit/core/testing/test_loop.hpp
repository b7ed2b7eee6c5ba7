#pragma once
// Test driver for coroutines: an io_context run either by the test thread (one thread) or by a
// pool of threads, with a wall-clock limit so that a bug fails the test instead of hanging it.
//
// The thread count comes from WAYFERRY_TEST_THREADS; without it, 4 in a ThreadSanitizer build and
// 1 otherwise. Concurrency tests run the same code with either count.
//
//   TestLoop loop;
//   int v = loop.run(compute());                                // rethrows compute's exception
//
// Declare the TestLoop before the objects that use its executor, so they are destroyed first.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "kit/core/one_shot.hpp"
#include "kit/core/time_source.hpp"

namespace wayferry::testing {

int testThreadCount();

// Thrown when a test's coroutine or condition does not finish within its wall-clock limit.
class TestTimeout : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TestLoop {
public:
  explicit TestLoop(int threads = testThreadCount());
  ~TestLoop();
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  int threadCount() const { return threads_; }

  // Runs `task` on the loop until it finishes and returns its result or rethrows its exception.
  // Throws TestTimeout (after stopping the loop) when it takes longer than `limit`.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto shot = spawn(executor(), std::move(task));
    waitFor([&] { return shot->isResumed(); }, limit);
    return takeResult(std::move(shot));
  }

  // Drives the loop until `done()` holds; throws TestTimeout after `limit`.
  void waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

private:
  template <typename T>
  static T takeResult(std::shared_ptr<OneShot<T>> shot) {
    // The shot is already resumed, so a helper loop finishes the wait at once.
    asio::io_context local;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    std::exception_ptr error;
    asio::co_spawn(local, shot->wait(), [&](std::exception_ptr e, auto... v) {
      error = e;
      if constexpr (sizeof...(v) > 0) value.emplace(std::move(v)...);
    });
    local.run();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  asio::io_context context_;
  int threads_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> pool_;

public:
  // Spawns `task` on `executor` and returns a shot resumed with its outcome.
  template <typename T>
  static std::shared_ptr<OneShot<T>> spawn(asio::any_io_executor executor, asio::awaitable<T> task) {
    auto shot = OneShot<T>::create();
    asio::co_spawn(std::move(executor), std::move(task), [shot](std::exception_ptr error, auto... value) {
      if (error)
        shot->fail(error);
      else if constexpr (sizeof...(value) > 0)
        shot->resume(std::move(value)...);
      else
        shot->resume();
    });
    return shot;
  }
};

// Spawns `task` on `executor`; its outcome is awaited later with `co_await shot->wait()`.
template <typename T>
std::shared_ptr<OneShot<T>> spawnTask(asio::any_io_executor executor, asio::awaitable<T> task) {
  return TestLoop::spawn(std::move(executor), std::move(task));
}

// Yields to the loop until `condition` holds; throws TestTimeout after `limit` of wall-clock time.
asio::awaitable<void> eventually(std::function<bool()> condition,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until at least `timers` timers are pending on `time` (the sleepers have reached their
// sleep), then advances it by `by`.
asio::awaitable<void> advanceWhenPending(VirtualTime& time, std::size_t timers, TimeSource::Duration by,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace wayferry::testing
