#pragma once
// withTimeout: races an asynchronous operation against a time limit and returns whichever ends
// first, at once: the operation's value, its error, or nothing when the limit passed first. The
// loser is told to stop and never awaited: the operation gets a stop request on its token (and
// whatever it delivers later is ignored), the timer is cancelled.
//
//   auto value = co_await withTimeout(*time, 5.0, [&](std::stop_token stop) { return fetch(stop); });
//
// `operation` is called once with the race's stop token and must return an asio::awaitable of a
// non-void value (call a free or member coroutine; a coroutine lambda with captures is unsafe
// with g++ 12, see actor.hpp). It starts on the caller's executor. The first delivery is kept by a
// one-shot continuation; the caller's own cancellation does not reach the race, which ends only
// when the operation ends or the limit passes.
//
// The limit is in seconds: negative or not-a-number counts as 0 (the timer fires at once, so the
// result is nothing unless the operation had already delivered), and limits beyond 100 years are
// held at 100 years.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "kit/core/one_shot.hpp"
#include "kit/core/time_source.hpp"

namespace wayferry {

namespace detail {

inline TimeSource::Duration timeoutDelay(double seconds) {
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  if (!(seconds > 0)) return TimeSource::Duration::zero();
  return std::chrono::duration_cast<TimeSource::Duration>(std::chrono::duration<double>(std::min(seconds, kLongest)));
}

template <typename T>
asio::awaitable<void> deliverFirst(std::shared_ptr<OneShot<std::optional<T>>> relay, asio::awaitable<T> operation) {
  try {
    T value = co_await std::move(operation);
    relay->resume(std::optional<T>(std::move(value)));
  } catch (...) {
    relay->fail(std::current_exception());
  }
}

}  // namespace detail

template <typename Operation,
          typename T = typename std::invoke_result_t<Operation&, std::stop_token>::value_type>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> withTimeout(TimeSource& time, double seconds, Operation operation) {
  auto relay = OneShot<std::optional<T>>::create();
  std::stop_source stop;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, detail::deliverFirst<T>(relay, operation(stop.get_token())), asio::detached);
  TimerHandle timer = time.schedule(detail::timeoutDelay(seconds), [relay] { relay->resume(std::nullopt); });

  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result = co_await relay->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  stop.request_stop();
  timer.cancel();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace wayferry
