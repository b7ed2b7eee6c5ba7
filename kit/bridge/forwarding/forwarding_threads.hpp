#pragma once
// The threads that move forwarded bytes.
//
// `start(count)` runs `count` threads, each with an io_context of its own, and `place()` puts a
// piece of work (a relay pair, a UDP forwarder) wholly on the thread that carries the least work
// at that moment, ties going round in turn. The work's handlers then never leave that thread:
// no strand shared between threads, no hand-over between cores.
//
// `on(executor)` has no threads of its own and places everything on `executor` (a strand is made
// per piece of work, so the executor may run on any number of threads); tests drive it.
//
// A placement counts against its thread until its `Placement` is destroyed. The pool stops and
// joins its threads when the last reference goes; whatever was placed must be released first
// (its sockets belong to the pool's io_contexts).

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace wayferry {

class ForwardingThreads {
  struct Private {};

public:
  // The number of threads for this machine: one per core, at most 8.
  static unsigned defaultCount();

  // `count` threads of its own; 0 means defaultCount().
  static std::shared_ptr<ForwardingThreads> start(unsigned count = 0);
  // No threads of its own: everything runs on `executor`.
  static std::shared_ptr<ForwardingThreads> on(asio::any_io_executor executor);

  class Placement {
  public:
    Placement() = default;
    Placement(Placement&& other) noexcept;
    Placement& operator=(Placement&& other) noexcept;
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    ~Placement() { release(); }

    // Where the work runs.
    const asio::any_io_executor& executor() const { return executor_; }
    // True when the executor runs one handler at a time already (one thread of the pool), so the
    // work needs no strand of its own.
    bool serial() const { return serial_; }
    // The work counted against the thread, for work that adds pieces of its own as it goes (a UDP
    // forwarder counts each of its flows).
    const std::shared_ptr<std::atomic<std::size_t>>& load() const { return load_; }

  private:
    friend class ForwardingThreads;
    void release();
    asio::any_io_executor executor_;
    bool serial_ = false;
    std::shared_ptr<std::atomic<std::size_t>> load_;
  };

  Placement place();
  // The number of threads placement chooses among (1 for `on`).
  std::size_t size() const { return lanes_.size(); }
  // Work placed on each thread now, in thread order.
  std::vector<std::size_t> loads() const;

  ForwardingThreads(Private, unsigned count, asio::any_io_executor shared);
  ~ForwardingThreads();
  ForwardingThreads(const ForwardingThreads&) = delete;
  ForwardingThreads& operator=(const ForwardingThreads&) = delete;

private:
  struct Lane {
    std::unique_ptr<asio::io_context> context;  // null for `on`
    asio::any_io_executor executor;
    std::shared_ptr<std::atomic<std::size_t>> load = std::make_shared<std::atomic<std::size_t>>(0);
  };
  std::vector<Lane> lanes_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace wayferry
