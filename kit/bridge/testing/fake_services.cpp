#include "kit/bridge/testing/fake_services.hpp"

#include <algorithm>

namespace wayferry::testing {

void CallLog::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> CallLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void CallLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void ScriptedCalls::failNext(std::string operation, std::exception_ptr error, std::optional<std::string> recordID) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(operation), std::move(error), std::move(recordID)});
}

std::shared_ptr<Hold> ScriptedCalls::holdNext(std::string operation) {
  auto hold = std::make_shared<Hold>();
  std::lock_guard lock(mutex_);
  holds_.push_back({std::move(operation), hold});
  return hold;
}

asio::awaitable<void> ScriptedCalls::enter(std::string operation, std::optional<std::string> recordID) {
  std::shared_ptr<Hold> hold;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(holds_.begin(), holds_.end(), [&](const Parked& p) { return p.operation == operation; });
    if (it != holds_.end()) {
      hold = it->hold;
      holds_.erase(it);
    }
  }
  if (hold) {
    hold->arrived_ = true;
    co_await hold->gate_->wait();
  }
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(failures_.begin(), failures_.end(), [&](const Failure& f) {
      return f.operation == operation && (!f.recordID || f.recordID == recordID);
    });
    if (it != failures_.end()) {
      error = it->error;
      failures_.erase(it);
    }
  }
  if (error) std::rethrow_exception(error);
}

// ---- FakeServiceAdvertiser ----

FakeServiceAdvertiser::FakeServiceAdvertiser(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

asio::awaitable<void> FakeServiceAdvertiser::advertise(DeviceServiceRecord record, std::string localIP) {
  const auto id = record.id();
  log_->append("advertise " + id + " " + localIP);
  {
    std::lock_guard lock(mutex_);
    advertised_.emplace_back(record, localIP);
  }
  co_await script_.enter("advertise", id);
  std::lock_guard lock(mutex_);
  active_.insert(id);
}

asio::awaitable<void> FakeServiceAdvertiser::withdraw(std::string recordID) {
  log_->append("withdraw " + recordID);
  co_await script_.enter("withdraw", recordID);
  std::lock_guard lock(mutex_);
  active_.erase(recordID);
}

asio::awaitable<void> FakeServiceAdvertiser::withdrawAll() {
  log_->append("withdrawAll");
  co_await script_.enter("withdrawAll", std::nullopt);
  std::lock_guard lock(mutex_);
  active_.clear();
}

asio::awaitable<std::vector<std::string>> FakeServiceAdvertiser::activeAdvertisements() {
  log_->append("activeAdvertisements");
  co_await script_.enter("activeAdvertisements", std::nullopt);
  std::lock_guard lock(mutex_);
  if (report_) co_return *report_;
  // Reverse order: callers must not rely on any order.
  co_return std::vector<std::string>(active_.rbegin(), active_.rend());
}

void FakeServiceAdvertiser::setActive(std::set<std::string> recordIDs) {
  std::lock_guard lock(mutex_);
  active_ = std::move(recordIDs);
}

void FakeServiceAdvertiser::reportActive(std::optional<std::vector<std::string>> recordIDs) {
  std::lock_guard lock(mutex_);
  report_ = std::move(recordIDs);
}

std::set<std::string> FakeServiceAdvertiser::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::vector<std::pair<DeviceServiceRecord, std::string>> FakeServiceAdvertiser::advertised() const {
  std::lock_guard lock(mutex_);
  return advertised_;
}

// ---- FakePortForwarder ----

FakePortForwarder::FakePortForwarder(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

asio::awaitable<void> FakePortForwarder::apply(ProxyPlan plan) {
  std::string line = "apply";
  for (std::size_t i = 0; i < plan.bindings.size(); ++i) {
    line += (i == 0 ? " " : ",") + std::to_string(plan.bindings[i].port);
  }
  log_->append(line + " " + plan.remoteHost + " " + plan.localAddress);
  {
    std::lock_guard lock(mutex_);
    plans_.push_back(plan);
  }
  co_await script_.enter("apply", std::nullopt);
  std::lock_guard lock(mutex_);
  active_.clear();
  for (const auto& binding : plan.bindings) active_.insert(binding.port);
}

asio::awaitable<void> FakePortForwarder::stopAll() {
  log_->append("stopAll");
  co_await script_.enter("stopAll", std::nullopt);
  std::lock_guard lock(mutex_);
  active_.clear();
}

asio::awaitable<std::vector<std::int64_t>> FakePortForwarder::activePorts() {
  log_->append("activePorts");
  co_await script_.enter("activePorts", std::nullopt);
  std::lock_guard lock(mutex_);
  if (report_) co_return *report_;
  co_return std::vector<std::int64_t>(active_.rbegin(), active_.rend());
}

void FakePortForwarder::setActivePorts(std::set<std::int64_t> ports) {
  std::lock_guard lock(mutex_);
  active_ = std::move(ports);
}

void FakePortForwarder::reportPorts(std::optional<std::vector<std::int64_t>> ports) {
  std::lock_guard lock(mutex_);
  report_ = std::move(ports);
}

std::set<std::int64_t> FakePortForwarder::activePortSet() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::vector<ProxyPlan> FakePortForwarder::appliedPlans() const {
  std::lock_guard lock(mutex_);
  return plans_;
}

}  // namespace wayferry::testing
