#pragma once
// A first-come-first-served lock for coroutines, held across waits.
//
// `acquire()` returns at once when the lock is free; otherwise the caller joins the end of the
// queue and suspends until the lock is handed to it. `release()` hands the lock straight to the
// oldest waiter (the lock never becomes free in between, so nobody can barge in), or frees it when
// nobody waits. A waiter cannot leave the queue: once queued it will hold the lock eventually.
// Every waiter resumes on its own executor, so waiters may run on different strands and threads.
//
//   auto guard = co_await lock.scoped();   // released when `guard` goes out of scope or on
//   ...                                    // guard.release(), whichever comes first
//
// Releasing a lock that is not held throws std::logic_error.

#include <deque>
#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "kit/core/async_wakeup.hpp"

namespace wayferry {

class AsyncLock {
public:
  class Guard;

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Suspends until the caller holds the lock.
  asio::awaitable<void> acquire();
  // Acquires the lock and returns a guard that releases it.
  asio::awaitable<Guard> scoped();
  // Passes the lock to the oldest waiter, or frees it.
  void release();

  bool isHeld() const;
  std::size_t waiterCount() const;

private:
  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<detail::Wakeup> waiters_;
};

class AsyncLock::Guard {
public:
  Guard() = default;
  explicit Guard(AsyncLock& lock) : lock_(&lock) {}
  Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  ~Guard() { release(); }

  // Releases early; later calls and the destructor do nothing.
  void release() {
    if (auto* lock = std::exchange(lock_, nullptr)) lock->release();
  }
  bool ownsLock() const noexcept { return lock_ != nullptr; }

private:
  AsyncLock* lock_ = nullptr;
};

}  // namespace wayferry
