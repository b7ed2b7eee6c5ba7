#pragma once
// Scriptable stand-ins for the advertiser and the forwarder, for tests of whatever drives them.
//
// Both keep the state a real implementation would (advertise adds an ID, withdraw removes it,
// withdrawAll clears; apply makes the plan's ports active, stopAll clears), record every call in
// order, and can be scripted per operation:
// - failNext(op, error): the next call of `op` (optionally only for one record ID) throws `error`
//   and changes nothing;
// - holdNext(op): the next call of `op` parks until the test releases the returned Hold, so the
//   test can interleave other calls with it;
// - setActive/setActivePorts replace the modelled state, and reportActive/reportPorts make the
//   reporting calls answer a fixed list until cleared.
// Both may be shared by several fakes through one CallLog, to check the order across them.
// Every member is thread-safe; calls run on the caller's executor.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/bridge/proxy_plan.hpp"
#include "kit/bridge/service_protocols.hpp"
#include "kit/core/one_shot.hpp"
#include "kit/records/device_service_record.hpp"

namespace wayferry::testing {

// One text line per call, e.g. "advertise A|_remotepairing._tcp 192.0.2.1", "apply 1,2",
// "withdrawAll", "stopAll", "activeAdvertisements", "activePorts".
class CallLog {
public:
  void append(std::string line);
  std::vector<std::string> lines() const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A parked call. The call has reached its hold once hasArrived() is true; release() lets it go on.
class Hold {
public:
  bool hasArrived() const noexcept { return arrived_.load(); }
  void release() { gate_->resume(); }

private:
  friend class ScriptedCalls;
  std::atomic<bool> arrived_{false};
  std::shared_ptr<OneShot<void>> gate_ = OneShot<void>::create();
};

// The script shared by both fakes: which upcoming calls fail or park.
class ScriptedCalls {
public:
  void failNext(std::string operation, std::exception_ptr error, std::optional<std::string> recordID);
  std::shared_ptr<Hold> holdNext(std::string operation);
  // Parks at a scripted hold, then throws a scripted failure, if any apply to this call.
  asio::awaitable<void> enter(std::string operation, std::optional<std::string> recordID);

private:
  struct Failure {
    std::string operation;
    std::exception_ptr error;
    std::optional<std::string> recordID;
  };
  struct Parked {
    std::string operation;
    std::shared_ptr<Hold> hold;
  };
  std::mutex mutex_;
  std::vector<Failure> failures_;
  std::vector<Parked> holds_;
};

class FakeServiceAdvertiser final : public ServiceAdvertising {
public:
  explicit FakeServiceAdvertiser(std::shared_ptr<CallLog> log = std::make_shared<CallLog>());

  asio::awaitable<void> advertise(DeviceServiceRecord record, std::string localIP) override;
  asio::awaitable<void> withdraw(std::string recordID) override;
  asio::awaitable<void> withdrawAll() override;
  asio::awaitable<std::vector<std::string>> activeAdvertisements() override;

  // Operations: "advertise", "withdraw", "withdrawAll", "activeAdvertisements". For advertise and
  // withdraw a record ID narrows the failure to that ID.
  template <typename E>
  void failNext(std::string operation, E error, std::optional<std::string> recordID = std::nullopt) {
    script_.failNext(std::move(operation), std::make_exception_ptr(std::move(error)), std::move(recordID));
  }
  std::shared_ptr<Hold> holdNext(std::string operation) { return script_.holdNext(std::move(operation)); }

  void setActive(std::set<std::string> recordIDs);
  void reportActive(std::optional<std::vector<std::string>> recordIDs);
  std::set<std::string> active() const;

  std::vector<std::string> calls() const { return log_->lines(); }
  // Every record passed to advertise, in call order, with the local address it was given.
  std::vector<std::pair<DeviceServiceRecord, std::string>> advertised() const;

private:
  std::shared_ptr<CallLog> log_;
  ScriptedCalls script_;
  mutable std::mutex mutex_;
  std::set<std::string> active_;
  std::optional<std::vector<std::string>> report_;
  std::vector<std::pair<DeviceServiceRecord, std::string>> advertised_;
};

class FakePortForwarder final : public PortForwarding {
public:
  explicit FakePortForwarder(std::shared_ptr<CallLog> log = std::make_shared<CallLog>());

  asio::awaitable<void> apply(ProxyPlan plan) override;
  asio::awaitable<void> stopAll() override;
  asio::awaitable<std::vector<std::int64_t>> activePorts() override;

  // Operations: "apply", "stopAll", "activePorts".
  template <typename E>
  void failNext(std::string operation, E error) {
    script_.failNext(std::move(operation), std::make_exception_ptr(std::move(error)), std::nullopt);
  }
  std::shared_ptr<Hold> holdNext(std::string operation) { return script_.holdNext(std::move(operation)); }

  void setActivePorts(std::set<std::int64_t> ports);
  void reportPorts(std::optional<std::vector<std::int64_t>> ports);
  std::set<std::int64_t> activePortSet() const;

  std::vector<std::string> calls() const { return log_->lines(); }
  std::vector<ProxyPlan> appliedPlans() const;

private:
  std::shared_ptr<CallLog> log_;
  ScriptedCalls script_;
  mutable std::mutex mutex_;
  std::set<std::int64_t> active_;
  std::optional<std::vector<std::int64_t>> report_;
  std::vector<ProxyPlan> plans_;
};

}  // namespace wayferry::testing
