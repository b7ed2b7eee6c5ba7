#include "kit/core/testing/test_loop.hpp"

#include <cstdlib>
#include <string>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace wayferry::testing {

namespace {
constexpr bool kThreadSanitizer =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
}  // namespace

int testThreadCount() {
  if (const char* text = std::getenv("WAYFERRY_TEST_THREADS")) {
    int count = std::atoi(text);
    if (count >= 1 && count <= 64) return count;
  }
  return kThreadSanitizer ? 4 : 1;
}

TestLoop::TestLoop(int threads) : threads_(threads < 1 ? 1 : threads) {
  work_.emplace(asio::make_work_guard(context_));
  if (threads_ > 1) {
    for (int i = 0; i < threads_; ++i) pool_.emplace_back([this] { context_.run(); });
  }
}

TestLoop::~TestLoop() {
  work_.reset();
  context_.stop();
  for (auto& thread : pool_) thread.join();
}

void TestLoop::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      context_.stop();
      throw TestTimeout("test task did not finish within " + std::to_string(limit.count()) + " ms");
    }
    if (threads_ > 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      context_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
  }
}

asio::awaitable<void> eventually(std::function<bool()> condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto executor = co_await asio::this_coro::executor;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw TestTimeout("condition not met within " + std::to_string(limit.count()) + " ms");
    co_await asio::post(executor, asio::use_awaitable);
  }
}

asio::awaitable<void> advanceWhenPending(VirtualTime& time, std::size_t timers, TimeSource::Duration by,
                                         std::chrono::milliseconds limit) {
  std::function<bool()> reached = [&time, timers] { return time.pendingTimers() >= timers; };
  co_await eventually(std::move(reached), limit);
  time.advance(by);
}

}  // namespace wayferry::testing
