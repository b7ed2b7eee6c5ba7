#pragma once
// A one-shot continuation: one coroutine waits for an outcome that one of several racing parties
// (a platform callback, a time-out, a cancellation) supplies.
//
// The first `resume`/`fail` wins and returns true; every later one is ignored and returns false.
// Resumption may come from any thread, before or after the wait starts; the waiter always resumes
// on its own executor. At most one `wait` per shot (a second throws std::logic_error).
//
//   auto shot = OneShot<int>::create();
//   platform.start([shot](int v) { shot->resume(v); });
//   auto timer = failAfter(*time, 5s, shot, TimeoutError());   // see time_source.hpp
//   int v = co_await shot->wait(token);                         // a stop throws CancellationError
//
// Hold shots by shared_ptr (create()) so that late resumers stay safe after the waiter is gone.
// A shot that is never resumed keeps its suspended waiter (and whatever the waiter holds) alive.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "kit/core/async_wakeup.hpp"
#include "kit/core/cancellation.hpp"

namespace wayferry {

template <typename T = void>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
  struct Private {};

public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit OneShot(Private) {}
  static std::shared_ptr<OneShot> create() { return std::make_shared<OneShot>(Private{}); }

  // Resumes the waiter with a value. True only for the first resumption of any kind.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  bool resume(Value value) {
    return settle(std::move(value));
  }
  template <typename U = T>
    requires std::is_void_v<U>
  bool resume() {
    return settle(std::monostate{});
  }

  // Resumes the waiter with an error, which `wait` throws. True only for the first resumption.
  bool fail(std::exception_ptr error) { return settle(std::move(error)); }
  template <typename E>
    requires std::is_base_of_v<std::exception, E>
  bool fail(E error) {
    return settle(std::make_exception_ptr(std::move(error)));
  }

  bool isResumed() const {
    std::lock_guard lock(mutex_);
    return outcome_.has_value();
  }

  // Waits for the outcome and returns its value or throws its error.
  asio::awaitable<T> wait() { return waitFor({}); }

  // As wait(); a stop request on `token` (also one made before the call) resumes the shot with
  // CancellationError unless something resumed it first.
  asio::awaitable<T> wait(std::stop_token token) { return waitFor(std::move(token)); }

private:
  using Outcome = std::variant<Value, std::exception_ptr>;

  struct FailOnStop {
    std::shared_ptr<OneShot> shot;
    void operator()() const { shot->fail(CancellationError()); }
  };

  bool settle(Outcome outcome) {
    detail::Wakeup waiter;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return false;
      outcome_.emplace(std::move(outcome));
      waiter = std::move(waiter_);
    }
    waiter.wake();
    return true;
  }

  asio::awaitable<T> waitFor(std::stop_token token) {
    {
      std::lock_guard lock(mutex_);
      if (waited_) throw std::logic_error("OneShot waited on twice");
      waited_ = true;
    }
    auto self = this->shared_from_this();
    std::optional<std::stop_callback<FailOnStop>> onStop;
    if (token.stop_possible()) onStop.emplace(token, FailOnStop{self});
    auto park = [self](detail::Wakeup wakeup) {
      std::unique_lock lock(self->mutex_);
      if (self->outcome_) {
        lock.unlock();
        wakeup.wake();
      } else {
        self->waiter_ = std::move(wakeup);
      }
    };
    co_await detail::suspend(std::move(park));
    onStop.reset();
    std::optional<Outcome> outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = std::move(outcome_);
    }
    if (auto* error = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*error);
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<Value>(*outcome));
  }

  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;
  bool waited_ = false;
  detail::Wakeup waiter_;
};

}  // namespace wayferry
