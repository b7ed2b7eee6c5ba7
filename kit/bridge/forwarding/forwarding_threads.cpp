#include "kit/bridge/forwarding/forwarding_threads.hpp"

#include <asio/executor_work_guard.hpp>

#include <algorithm>

namespace wayferry {

unsigned ForwardingThreads::defaultCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

std::shared_ptr<ForwardingThreads> ForwardingThreads::start(unsigned count) {
  return std::make_shared<ForwardingThreads>(Private{}, count == 0 ? defaultCount() : count, asio::any_io_executor{});
}

std::shared_ptr<ForwardingThreads> ForwardingThreads::on(asio::any_io_executor executor) {
  return std::make_shared<ForwardingThreads>(Private{}, 0, std::move(executor));
}

ForwardingThreads::ForwardingThreads(Private, unsigned count, asio::any_io_executor shared) {
  if (count == 0) {
    Lane lane;
    lane.executor = std::move(shared);
    lanes_.push_back(std::move(lane));
    return;
  }
  for (unsigned i = 0; i < count; ++i) {
    Lane lane;
    // One thread per context: the scheduler takes no locks it does not need.
    lane.context = std::make_unique<asio::io_context>(1);
    lane.executor = lane.context->get_executor();
    lanes_.push_back(std::move(lane));
  }
  for (auto& lane : lanes_) {
    threads_.emplace_back([context = lane.context.get()] {
      auto work = asio::make_work_guard(*context);
      context->run();
    });
  }
}

ForwardingThreads::~ForwardingThreads() {
  for (auto& lane : lanes_) {
    if (lane.context) lane.context->stop();
  }
  for (auto& thread : threads_) thread.join();
  // The contexts go with the lanes, destroying the handlers still queued on them.
}

// The thread with the least work; among equals, the next in turn after the last choice.
ForwardingThreads::Placement ForwardingThreads::place() {
  const std::size_t count = lanes_.size();
  const std::size_t first = turn_.fetch_add(1, std::memory_order_relaxed) % count;
  std::size_t chosen = first;
  std::size_t least = lanes_[first].load->load(std::memory_order_relaxed);
  for (std::size_t step = 1; step < count && least > 0; ++step) {
    const std::size_t i = (first + step) % count;
    const std::size_t load = lanes_[i].load->load(std::memory_order_relaxed);
    if (load < least) {
      least = load;
      chosen = i;
    }
  }
  Placement placement;
  placement.executor_ = lanes_[chosen].executor;
  placement.serial_ = lanes_[chosen].context != nullptr;
  placement.load_ = lanes_[chosen].load;
  placement.load_->fetch_add(1, std::memory_order_relaxed);
  return placement;
}

std::vector<std::size_t> ForwardingThreads::loads() const {
  std::vector<std::size_t> result;
  for (const auto& lane : lanes_) result.push_back(lane.load->load(std::memory_order_relaxed));
  return result;
}

ForwardingThreads::Placement::Placement(Placement&& other) noexcept
    : executor_(std::move(other.executor_)), serial_(other.serial_), load_(std::move(other.load_)) {}

ForwardingThreads::Placement& ForwardingThreads::Placement::operator=(Placement&& other) noexcept {
  if (this != &other) {
    release();
    executor_ = std::move(other.executor_);
    serial_ = other.serial_;
    load_ = std::move(other.load_);
  }
  return *this;
}

void ForwardingThreads::Placement::release() {
  if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
  load_.reset();
}

}  // namespace wayferry
