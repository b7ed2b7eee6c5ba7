#pragma once
// Actors: objects held by std::shared_ptr whose state is confined to one strand.
//
// A public async operation runs its body on the actor's strand and hands the result (or the
// exception) back to the caller, who resumes on its own executor:
//
//   asio::awaitable<Record> Store::save(Record record) {
//     return onStrand(strand_, saveBody(shared_from_this(), std::move(record)));
//   }
//
// Take the body's owner by shared_ptr (as above) when the actor may be released while a call is
// in flight. Other work on the strand interleaves at every co_await inside a body.
//
// g++ 12 pitfall: in a full-expression that contains co_await, a temporary made by aggregate
// initialisation (`Record{...}`) or a lambda with captures is destroyed twice (double free, lost
// shared_ptr counts). Put such values in a named variable first:
//   auto park = [self](Wakeup w) { ... };   co_await suspend(std::move(park));
// Temporaries of classes with user-provided constructors (std::string, shared_ptr, vector) and
// values returned from function calls are not affected.

#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace wayferry {

using Strand = asio::strand<asio::any_io_executor>;

inline Strand makeStrand(const asio::any_io_executor& executor) { return asio::make_strand(executor); }

// Runs `body` on `strand` and returns its result to the awaiting coroutine's executor.
template <typename T>
asio::awaitable<T> onStrand(Strand strand, asio::awaitable<T> body) {
  return asio::co_spawn(std::move(strand), std::move(body), asio::use_awaitable);
}

// Base for actors: owns the strand. Derived classes also derive from enable_shared_from_this.
class Actor {
public:
  explicit Actor(const asio::any_io_executor& executor) : strand_(makeStrand(executor)) {}
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  const Strand& strand() const noexcept { return strand_; }
  bool runningOnStrand() const noexcept { return strand_.running_in_this_thread(); }

protected:
  ~Actor() = default;

  template <typename T>
  asio::awaitable<T> onStrand(asio::awaitable<T> body) const {
    return wayferry::onStrand(strand_, std::move(body));
  }

  Strand strand_;
};

}  // namespace wayferry
