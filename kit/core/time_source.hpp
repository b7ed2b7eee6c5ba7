#pragma once
// Monotonic time and timers behind one interface, so that components with time-outs and periodic
// work take a `std::shared_ptr<TimeSource>`: `RealTimeSource` in production, `VirtualTime` in
// tests, where time moves only when the test advances it and nothing ever really sleeps.
//
// `schedule` runs an action once after a delay unless its TimerHandle is cancelled or destroyed
// first. Actions run on the time source's own context (a timer strand of the real source, the
// advancing thread of VirtualTime), so they must only resume, post or set flags.
// `sleep` suspends the calling coroutine; it resumes on its own executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/one_shot.hpp"

namespace wayferry {

namespace detail {
struct ScheduledTimer {
  virtual ~ScheduledTimer() = default;
  virtual void cancel() = 0;
};
}  // namespace detail

// Owns one scheduled action. Cancels it on destruction.
class TimerHandle {
public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::ScheduledTimer> timer) : timer_(std::move(timer)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      cancel();
      timer_ = std::move(other.timer_);
    }
    return *this;
  }
  ~TimerHandle() { cancel(); }

  // The action will not run after this returns, unless it is running already.
  void cancel() {
    if (auto timer = std::move(timer_)) timer->cancel();
  }

private:
  std::shared_ptr<detail::ScheduledTimer> timer_;
};

class TimeSource {
public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TimeSource() = default;

  virtual TimePoint now() const = 0;
  // Runs `action` once, `delay` from now (at once for a delay of zero or less).
  [[nodiscard]] virtual TimerHandle schedule(Duration delay, std::function<void()> action) = 0;

  // Suspends for `delay`. A stop request on `token` ends the wait with CancellationError.
  asio::awaitable<void> sleep(Duration delay, std::stop_token token = {});
};

// Timers on asio::steady_timer, each on its own strand of `executor`.
class RealTimeSource final : public TimeSource {
public:
  explicit RealTimeSource(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  TimerHandle schedule(Duration delay, std::function<void()> action) override;

private:
  asio::any_io_executor executor_;
};

// Manual time for tests. Starts at `start` and moves only with `advance`.
// Thread-safe: timers may be scheduled and cancelled from any thread.
class VirtualTime final : public TimeSource {
public:
  explicit VirtualTime(TimePoint start = TimePoint{});

  TimePoint now() const override;
  TimerHandle schedule(Duration delay, std::function<void()> action) override;

  // Moves time forward by `by`. Every timer whose deadline is reached fires, in deadline order
  // (ties in scheduling order), with now() equal to its deadline while it fires; timers that the
  // fired actions schedule within the window fire too. Then now() is the old now() plus `by`.
  void advance(Duration by);
  // Timers scheduled and neither fired nor cancelled.
  std::size_t pendingTimers() const;
  // Time until the earliest pending timer, if any.
  std::optional<Duration> nextDeadline() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

// Fails `shot` with `error` after `delay` unless something resumes it first. The time-out is armed
// while the returned handle lives.
template <typename T, typename E>
[[nodiscard]] TimerHandle failAfter(TimeSource& time, TimeSource::Duration delay, std::shared_ptr<OneShot<T>> shot,
                                    E error) {
  return time.schedule(delay, [shot = std::move(shot), error = std::move(error)] { shot->fail(error); });
}

}  // namespace wayferry
