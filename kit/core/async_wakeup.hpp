#pragma once
// Internal building block of the async primitives: a suspended coroutine's completion handler,
// held until some thread wakes it.
//
// `wake()` never runs the handler inline: it posts it to the handler's own (associated) executor,
// so the waiter always resumes on its own executor, whichever thread wakes it. While it is held,
// the handler counts as outstanding work of that executor, like any pending asio operation.
// Destroying an unwoken Wakeup destroys the handler, and with it the suspended coroutine.

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace wayferry::detail {

class Wakeup {
public:
  Wakeup() = default;
  template <typename Handler, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Wakeup>>>
  explicit Wakeup(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  Wakeup(Wakeup&&) noexcept = default;
  Wakeup& operator=(Wakeup&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Posts the handler to its executor. Does nothing when empty.
  void wake() {
    if (auto impl = std::move(impl_)) impl->wake();
  }

private:
  struct Base {
    virtual ~Base() = default;
    virtual void wake() = 0;
  };

  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void wake() override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(asio::bind_executor(executor, std::move(handler)));
    }

    Handler handler;
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        work;
  };

  std::unique_ptr<Base> impl_;
};

// Suspends the calling coroutine and hands its Wakeup to `park`, which must store it (or wake it)
// under whatever lock guards the condition the coroutine waits for. Resumes once it is woken.
// Pass `park` as a named variable: see the note on temporaries in actor.hpp.
template <typename Park>
auto suspend(Park park) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto handler, Park park) { park(Wakeup(std::move(handler))); }, asio::use_awaitable, std::move(park));
}

}  // namespace wayferry::detail
