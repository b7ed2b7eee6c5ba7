#pragma once
// The reply side of one reference, shared by the backends: holds replies until the reference is
// bound, then posts them to its executor in order; after close() nothing more runs, not even a
// reply that was already posted.

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wayferry::dnssd {

class ReplyQueue : public std::enable_shared_from_this<ReplyQueue> {
public:
  // False when already bound (the first binding stays).
  bool bind(asio::any_io_executor executor) {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      if (executor_) return false;
      executor_ = executor;
      held.swap(held_);
    }
    for (auto& reply : held) post(executor, std::move(reply));
    return true;
  }

  // From any thread.
  void push(std::function<void()> reply) {
    std::optional<asio::any_io_executor> executor;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (!executor_) {
        held_.push_back(std::move(reply));
        return;
      }
      executor = executor_;
    }
    post(*executor, std::move(reply));
  }

  // On the bound executor, or before binding.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    held_.clear();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

private:
  void post(const asio::any_io_executor& executor, std::function<void()> reply) {
    asio::post(executor, [self = shared_from_this(), reply = std::move(reply)] {
      if (!self->closed()) reply();
    });
  }

  mutable std::mutex mutex_;
  std::optional<asio::any_io_executor> executor_;
  std::vector<std::function<void()>> held_;
  bool closed_ = false;
};

}  // namespace wayferry::dnssd
