#pragma once
// Streams of values from a producer to one consuming coroutine.
//
// `AsyncStream<T>::make(buffering)` returns the consumer end and the producer end
// (`StreamContinuation<T>`) of one stream:
// - `unbounded` buffers every yielded value, in order, until the consumer reads it;
// - `newest` keeps only the newest value not yet read (each yield replaces an unread one).
// `next()` returns the next value, or std::nullopt once the stream has ended. A stream ends when
// - the producer calls `finish()` or is destroyed: values already buffered are still delivered;
// - the consumer is destroyed, calls `cancel()`, or the stop token given to `next` is stopped:
//   the buffer is dropped, a waiting `next` returns std::nullopt at once, and later yields are
//   ignored (they return false).
// The termination handler installed with `onTermination` runs exactly once, when the stream ends
// for either reason, on the thread that ended it, and never under a lock of the stream.
// Producer and consumer may live on different threads; one consumer reads at a time (a second
// concurrent `next` throws std::logic_error).
//
// `StreamPublisher<T>` is the producer side most owners need: it hands out one stream per
// subscriber, yields every published value into each, forgets a stream as soon as its consumer
// ends it (holding no strong reference to the consumer, and the consumer none to the publisher),
// and ends every stream when it is destroyed.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <asio/awaitable.hpp>

#include "kit/core/async_wakeup.hpp"

namespace wayferry {

enum class StreamBuffering { unbounded, newest };

template <typename T>
class AsyncStream;
template <typename T>
class StreamContinuation;

namespace detail {

template <typename T>
class StreamState {
public:
  explicit StreamState(StreamBuffering buffering) : buffering_(buffering) {}

  bool yield(T value) {
    detail::Wakeup waiter;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      if (buffering_ == StreamBuffering::newest) buffer_.clear();
      buffer_.push_back(std::move(value));
      waiter = std::move(waiter_);
    }
    waiter.wake();
    return true;
  }

  // Ends the stream. `dropBuffer` is the consumer's way: nothing buffered is delivered.
  void end(bool dropBuffer) {
    detail::Wakeup waiter;
    std::function<void()> handler;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (dropBuffer) dropped.swap(buffer_);
      if (ended_) return;
      ended_ = true;
      waiter = std::move(waiter_);
      handler = std::move(onTermination_);
      onTermination_ = nullptr;
    }
    waiter.wake();
    if (handler) handler();
  }

  void setOnTermination(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        onTermination_ = std::move(handler);
        return;
      }
    }
    if (handler) handler();
  }

  bool isEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  // One attempt to take a value: a value, end-of-stream, or "park and try again".
  enum class Take { value, ended, empty };
  Take tryTake(std::optional<T>& out) {
    std::lock_guard lock(mutex_);
    return takeLocked(out);
  }

  // Parks the waiter unless a value or the end arrived meanwhile, in which case it is woken now.
  void park(detail::Wakeup wakeup) {
    std::unique_lock lock(mutex_);
    if (!buffer_.empty() || ended_) {
      lock.unlock();
      wakeup.wake();
      return;
    }
    waiter_ = std::move(wakeup);
  }

  void claimReader() {
    std::lock_guard lock(mutex_);
    if (reading_) throw std::logic_error("AsyncStream read by two consumers at once");
    reading_ = true;
  }
  void releaseReader() {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }

private:
  Take takeLocked(std::optional<T>& out) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      return Take::value;
    }
    return ended_ ? Take::ended : Take::empty;
  }

  mutable std::mutex mutex_;
  const StreamBuffering buffering_;
  std::deque<T> buffer_;
  bool ended_ = false;
  bool reading_ = false;
  detail::Wakeup waiter_;
  std::function<void()> onTermination_;
};

}  // namespace detail

template <typename T>
class AsyncStream {
public:
  static std::pair<AsyncStream, StreamContinuation<T>> make(StreamBuffering buffering = StreamBuffering::unbounded) {
    auto state = std::make_shared<detail::StreamState<T>>(buffering);
    return {AsyncStream(state), StreamContinuation<T>(state)};
  }

  AsyncStream() = default;  // an empty handle: next() returns std::nullopt
  AsyncStream(AsyncStream&&) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncStream() { cancel(); }

  // The next value, or std::nullopt when the stream has ended.
  asio::awaitable<std::optional<T>> next() { return read(state_, {}); }
  // As next(); a stop request on `token` ends the stream (see above) and returns std::nullopt.
  asio::awaitable<std::optional<T>> next(std::stop_token token) { return read(state_, std::move(token)); }

  // Ends the stream from the consumer's side.
  void cancel() {
    if (state_) state_->end(true);
  }

  bool isEnded() const { return !state_ || state_->isEnded(); }

private:
  explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}

  struct EndOnStop {
    std::shared_ptr<detail::StreamState<T>> state;
    void operator()() const { state->end(true); }
  };

  // Takes the state by value so that the stream object may be moved or destroyed while reading.
  static asio::awaitable<std::optional<T>> read(std::shared_ptr<detail::StreamState<T>> state, std::stop_token token) {
    if (!state) co_return std::nullopt;
    state->claimReader();
    struct Reader {
      detail::StreamState<T>* state;
      ~Reader() { state->releaseReader(); }
    } reader{state.get()};
    std::optional<std::stop_callback<EndOnStop>> onStop;
    if (token.stop_possible()) onStop.emplace(token, EndOnStop{state});
    std::optional<T> value;
    for (;;) {
      auto taken = state->tryTake(value);
      if (taken == detail::StreamState<T>::Take::value) co_return value;
      if (taken == detail::StreamState<T>::Take::ended) co_return std::nullopt;
      auto park = [state](detail::Wakeup wakeup) { state->park(std::move(wakeup)); };
      co_await detail::suspend(std::move(park));
    }
  }

  std::shared_ptr<detail::StreamState<T>> state_;
};

template <typename T>
class StreamContinuation {
public:
  StreamContinuation() = default;
  StreamContinuation(StreamContinuation&&) noexcept = default;
  StreamContinuation& operator=(StreamContinuation&& other) noexcept {
    if (this != &other) {
      finish();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StreamContinuation() { finish(); }

  // Delivers a value; false (and nothing happens) once the stream has ended.
  bool yield(T value) const { return state_ && state_->yield(std::move(value)); }
  // Ends the stream after the values already buffered.
  void finish() {
    if (state_) state_->end(false);
  }
  // Installs the handler that runs once when the stream ends; runs it at once if it already has.
  void onTermination(std::function<void()> handler) const {
    if (state_) state_->setOnTermination(std::move(handler));
  }
  bool isEnded() const { return !state_ || state_->isEnded(); }

private:
  friend class AsyncStream<T>;
  explicit StreamContinuation(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::StreamState<T>> state_;
};

template <typename T>
class StreamPublisher {
public:
  explicit StreamPublisher(StreamBuffering buffering = StreamBuffering::unbounded)
      : registry_(std::make_shared<Registry>()), buffering_(buffering) {}
  StreamPublisher(const StreamPublisher&) = delete;
  StreamPublisher& operator=(const StreamPublisher&) = delete;
  ~StreamPublisher() { finishAll(); }

  // A new stream that receives every value published after this call.
  AsyncStream<T> subscribe() { return add(std::nullopt); }
  // A new stream whose first value is `initial`, followed by every value published after this call.
  AsyncStream<T> subscribe(T initial) { return add(std::optional<T>(std::move(initial))); }

  // Yields `value` into every registered stream, in subscription order.
  void publish(const T& value) {
    std::lock_guard lock(registry_->mutex);
    for (auto& [id, continuation] : registry_->streams) continuation.yield(value);
  }

  // Ends every stream (buffered values are still delivered) and forgets them.
  void finishAll() {
    std::map<std::uint64_t, StreamContinuation<T>> streams;
    {
      std::lock_guard lock(registry_->mutex);
      streams.swap(registry_->streams);
    }
    streams.clear();
  }

  std::size_t subscriberCount() const {
    std::lock_guard lock(registry_->mutex);
    return registry_->streams.size();
  }

private:
  struct Registry {
    std::mutex mutex;
    std::uint64_t nextID = 0;
    std::map<std::uint64_t, StreamContinuation<T>> streams;
  };

  AsyncStream<T> add(std::optional<T> initial) {
    auto [stream, continuation] = AsyncStream<T>::make(buffering_);
    if (initial) continuation.yield(std::move(*initial));
    std::uint64_t id;
    {
      std::lock_guard lock(registry_->mutex);
      id = registry_->nextID++;
    }
    // The handler locks the registry, so it is installed while the registry's mutex is free.
    continuation.onTermination([weakRegistry = std::weak_ptr<Registry>(registry_), id] {
      auto registry = weakRegistry.lock();
      if (!registry) return;
      std::optional<StreamContinuation<T>> removed;  // destroyed after the mutex is released
      std::lock_guard lock(registry->mutex);
      if (auto it = registry->streams.find(id); it != registry->streams.end()) {
        removed.emplace(std::move(it->second));
        registry->streams.erase(it);
      }
    });
    {
      std::lock_guard lock(registry_->mutex);
      registry_->streams.emplace(id, std::move(continuation));
    }
    return std::move(stream);
  }

  std::shared_ptr<Registry> registry_;
  StreamBuffering buffering_;
};

}  // namespace wayferry
