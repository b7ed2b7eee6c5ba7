#include "kit/core/time_source.hpp"

#include <atomic>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace wayferry {

asio::awaitable<void> TimeSource::sleep(Duration delay, std::stop_token token) {
  throwIfStopped(token);
  auto shot = OneShot<void>::create();
  auto timer = schedule(delay, [shot] { shot->resume(); });
  co_await shot->wait(std::move(token));
}

// ---------------------------------------------------------------------------------------------
// RealTimeSource

namespace {

class SteadyTimer final : public detail::ScheduledTimer, public std::enable_shared_from_this<SteadyTimer> {
public:
  SteadyTimer(asio::any_io_executor executor, std::function<void()> action)
      : strand_(asio::make_strand(std::move(executor))), timer_(strand_), action_(std::move(action)) {}

  void start(TimeSource::Duration delay) {
    // Arming happens on the strand, like every other touch of the timer.
    asio::post(strand_, [self = shared_from_this(), delay] {
      if (self->cancelled_) return;
      self->timer_.expires_after(delay);
      self->timer_.async_wait([self](std::error_code) {
        // 1. Cancelled (by cancel() or a stale wait): drop the action without running it.
        if (self->cancelled_.exchange(true)) return;
        // 2. Otherwise run it once and let go of it.
        auto action = std::move(self->action_);
        self->action_ = nullptr;
        action();
      });
    });
  }

  void cancel() override {
    if (cancelled_.exchange(true)) return;
    // Wake the pending wait so that the io_context does not keep waiting for the deadline.
    asio::post(strand_, [self = shared_from_this()] {
      self->timer_.cancel();
      self->action_ = nullptr;
    });
  }

private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::function<void()> action_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

TimerHandle RealTimeSource::schedule(Duration delay, std::function<void()> action) {
  auto timer = std::make_shared<SteadyTimer>(executor_, std::move(action));
  timer->start(delay);
  return TimerHandle(timer);
}

// ---------------------------------------------------------------------------------------------
// VirtualTime

struct VirtualTime::State {
  using Key = std::pair<TimePoint, std::uint64_t>;

  mutable std::mutex mutex;
  TimePoint now;
  std::uint64_t nextSequence = 0;
  std::map<Key, std::function<void()>> timers;
};

namespace {

class VirtualTimer final : public detail::ScheduledTimer {
public:
  explicit VirtualTimer(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  void cancel() override {
    if (auto cancel = std::move(cancel_)) cancel();
  }

private:
  std::function<void()> cancel_;
};

}  // namespace

VirtualTime::VirtualTime(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

TimeSource::TimePoint VirtualTime::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

TimerHandle VirtualTime::schedule(Duration delay, std::function<void()> action) {
  if (delay <= Duration::zero()) {
    action();
    return TimerHandle();
  }
  State::Key key;
  {
    std::lock_guard lock(state_->mutex);
    key = {state_->now + delay, state_->nextSequence++};
    state_->timers.emplace(key, std::move(action));
  }
  std::weak_ptr<State> weakState = state_;
  return TimerHandle(std::make_shared<VirtualTimer>([weakState, key] {
    auto state = weakState.lock();
    if (!state) return;
    std::function<void()> dropped;  // destroyed after the mutex is released
    std::lock_guard lock(state->mutex);
    if (auto it = state->timers.find(key); it != state->timers.end()) {
      dropped = std::move(it->second);
      state->timers.erase(it);
    }
  }));
}

void VirtualTime::advance(Duration by) {
  std::unique_lock lock(state_->mutex);
  const TimePoint target = state_->now + by;
  // 1. Fire the earliest timer due by the target, at its own deadline, outside the mutex.
  // 2. Repeat: actions may schedule or cancel timers meanwhile.
  // 3. Settle at the target.
  while (!state_->timers.empty() && state_->timers.begin()->first.first <= target) {
    auto node = state_->timers.extract(state_->timers.begin());
    if (node.key().first > state_->now) state_->now = node.key().first;
    lock.unlock();
    {
      auto action = std::move(node.mapped());
      node = {};
      action();
    }
    lock.lock();
  }
  if (target > state_->now) state_->now = target;
}

std::size_t VirtualTime::pendingTimers() const {
  std::lock_guard lock(state_->mutex);
  return state_->timers.size();
}

std::optional<TimeSource::Duration> VirtualTime::nextDeadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.begin()->first.first - state_->now;
}

}  // namespace wayferry
