#include "kit/core/async_lock.hpp"

#include <stdexcept>

namespace wayferry {

asio::awaitable<void> AsyncLock::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return;
    }
  }
  // The lock may have been freed since the check above, so park decides again under the mutex.
  auto park = [this](detail::Wakeup wakeup) {
    std::unique_lock lock(mutex_);
    if (!held_) {
      held_ = true;
      lock.unlock();
      wakeup.wake();
    } else {
      waiters_.push_back(std::move(wakeup));
    }
  };
  co_await detail::suspend(std::move(park));
}

asio::awaitable<AsyncLock::Guard> AsyncLock::scoped() {
  co_await acquire();
  co_return Guard(*this);
}

void AsyncLock::release() {
  detail::Wakeup next;
  {
    std::lock_guard lock(mutex_);
    if (!held_) throw std::logic_error("AsyncLock released while not held");
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock stays held: it now belongs to the oldest waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next.wake();
}

bool AsyncLock::isHeld() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t AsyncLock::waiterCount() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace wayferry
