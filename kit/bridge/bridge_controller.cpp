#include "kit/bridge/bridge_controller.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "kit/bridge/proxy_plan.hpp"
#include "kit/bridge/tailscale_address.hpp"
#include "kit/core/cancellation.hpp"
#include "kit/records/contract.hpp"
#include "kit/records/record_reconciler.hpp"

namespace wayferry {
namespace {

constexpr const char* kMultipleDevices =
    "Select one device before starting the bridge; records from multiple devices cannot share a destination.";
constexpr const char* kVersionMismatch = "Wayferry versions don't match. Use matching Mac and phone apps.";
constexpr const char* kNoRemoteHost = "Configure a valid device Tailscale address before advertising.";
constexpr const char* kNotActive = "The advertisement or one of its listeners is no longer active.";

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The bridge failed for an unknown reason.";
  }
}

}  // namespace

struct BridgeController::Private {};

std::shared_ptr<BridgeController> BridgeController::create(
    asio::any_io_executor executor, std::shared_ptr<DeviceServiceRepository> repository,
    std::shared_ptr<ServiceAdvertising> advertiser, std::shared_ptr<PortForwarding> forwarder,
    LocalIPProvider localIPProvider, RemoteHostProvider remoteHostProvider,
    SelectedDeviceProvider selectedDeviceProvider, RecordLifetimePolicy policy, Clock now) {
  return std::make_shared<BridgeController>(Private{}, std::move(executor), std::move(repository),
                                            std::move(advertiser), std::move(forwarder), std::move(localIPProvider),
                                            std::move(remoteHostProvider), std::move(selectedDeviceProvider),
                                            policy, std::move(now));
}

BridgeController::BridgeController(Private, asio::any_io_executor executor,
                                   std::shared_ptr<DeviceServiceRepository> repository,
                                   std::shared_ptr<ServiceAdvertising> advertiser,
                                   std::shared_ptr<PortForwarding> forwarder, LocalIPProvider localIPProvider,
                                   RemoteHostProvider remoteHostProvider,
                                   SelectedDeviceProvider selectedDeviceProvider, RecordLifetimePolicy policy,
                                   Clock now)
    : Actor(executor),
      repository_(std::move(repository)),
      advertiser_(std::move(advertiser)),
      forwarder_(std::move(forwarder)),
      localIPProvider_(std::move(localIPProvider)),
      remoteHostProvider_(std::move(remoteHostProvider)),
      selectedDeviceProvider_(std::move(selectedDeviceProvider)),
      policy_(policy),
      now_(std::move(now)) {}

BridgeController::~BridgeController() {
  // The observation task holds us weakly; end its wait on the change stream.
  if (observation_) observation_->request_stop();
}

// ---- Public operations: each runs its body on the strand ----

asio::awaitable<BridgeStatus> BridgeController::status() { return onStrand(statusBody(shared_from_this())); }
asio::awaitable<void> BridgeController::start() { return onStrand(startBody(shared_from_this())); }
asio::awaitable<void> BridgeController::stop() { return onStrand(stopBody(shared_from_this())); }
asio::awaitable<void> BridgeController::refresh(std::stop_token token) {
  return onStrand(refreshBody(shared_from_this(), std::move(token)));
}
asio::awaitable<AsyncStream<BridgeStatus>> BridgeController::statusUpdates() {
  return onStrand(statusUpdatesBody(shared_from_this()));
}

asio::awaitable<BridgeStatus> BridgeController::statusBody(std::shared_ptr<BridgeController>) { co_return status_; }

asio::awaitable<AsyncStream<BridgeStatus>> BridgeController::statusUpdatesBody(std::shared_ptr<BridgeController>) {
  co_return statusPublisher_.subscribe(status_);
}

void BridgeController::publish() { statusPublisher_.publish(status_); }

// ---- start / stop ----

asio::awaitable<void> BridgeController::startBody(std::shared_ptr<BridgeController> self) {
  // 1-2. Under the lock; a running bridge is left alone.
  auto guard = co_await operationLock_.scoped();
  if (status_.isRunning) co_return;

  // 3. A new generation; the first status that says running comes at the end of the first pass.
  const auto generation = ++generation_;
  status_.isRunning = true;

  // 4. Subscribe before the first pass so that no change after it is missed.
  auto changes = co_await repository_->changes();

  // 5-6. Unless a stop() came in meanwhile, watch the changes and run the first pass.
  if (generation_ != generation || !status_.isRunning) co_return;
  std::stop_source observation;
  asio::co_spawn(strand_.get_inner_executor(), observe(self, std::move(changes), observation.get_token()),
                 asio::detached);
  observation_ = std::move(observation);
  guard.release();
  co_await refreshBody(self, {});
}

asio::awaitable<void> BridgeController::observe(std::weak_ptr<BridgeController> controller,
                                                AsyncStream<RepositoryChange> changes, std::stop_token token) {
  // One pass per change, whatever the change, one after the other. A stop request ends the stream.
  while (auto change = co_await changes.next(token)) {
    if (token.stop_requested()) break;
    if (auto self = controller.lock()) co_await self->refresh(token);
  }
}

asio::awaitable<void> BridgeController::stopBody(std::shared_ptr<BridgeController>) {
  // 1-2. Without the lock: subscribers and any pass in progress learn at once.
  ++generation_;
  status_.isRunning = false;
  publish();
  if (observation_) {
    observation_->request_stop();
    observation_.reset();
  }

  // 3-6. Once the lock is ours, withdraw and stop everything.
  auto guard = co_await operationLock_.scoped();
  co_await teardown();
  status_.lastError.reset();
  publish();
}

asio::awaitable<void> BridgeController::teardown() {
  applied_.clear();
  appliedLocalIP_.reset();
  appliedRemoteHost_.reset();
  co_await advertiser_->withdrawAll();
  co_await forwarder_->stopAll();
  status_.advertisedSlots.clear();
  status_.forwardedPorts.clear();
}

// ---- One pass ----

void BridgeController::check(std::int64_t passGeneration, const std::stop_token& token) const {
  if (token.stop_requested()) throw CancellationError();
  if (!status_.isRunning || generation_ != passGeneration) throw CancellationError();
}

asio::awaitable<void> BridgeController::refreshBody(std::shared_ptr<BridgeController>, std::stop_token token) {
  // 1-3. Nothing while stopped, before or after waiting for the lock.
  if (!status_.isRunning) co_return;
  auto guard = co_await operationLock_.scoped();
  if (!status_.isRunning || token.stop_requested()) co_return;

  // 4. The pass's generation and date.
  const auto generation = generation_;
  const Date now = now_();

  std::exception_ptr failure;
  try {
    co_await runPass(generation, now, token);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // Error path: nothing stays advertised or forwarded; a stop under way keeps lastError as it is.
  co_await teardown();
  if (status_.isRunning) status_.lastError = describe(failure);
  status_.lastRefresh = now;
  publish();
}

asio::awaitable<void> BridgeController::runPass(std::int64_t generation, Date now, std::stop_token token) {
  // 5. Read every record.
  auto records = co_await repository_->records();
  check(generation, token);

  // 6. Keep the selected device's records; without a selection they must all be one device's.
  std::vector<DeviceServiceRecord> kept;
  if (const auto selected = selectedDeviceProvider_()) {
    for (auto& record : records) {
      if (record.deviceID == *selected) kept.push_back(std::move(record));
    }
  } else {
    std::set<std::string> devices;
    for (const auto& record : records) devices.insert(record.deviceID);
    if (devices.size() > 1) throw BridgeError::forwardingFailed(kMultipleDevices);
    kept = std::move(records);
  }

  // 7. Every stated protocol version must be ours.
  for (const auto& record : kept) {
    if (record.protocolVersion && *record.protocolVersion != WayferryContract::protocolVersion) {
      throw BridgeError::forwardingFailed(kVersionMismatch);
    }
  }

  // 8-9. Diagnose, then keep the live records.
  status_.diagnosis = evaluateDiagnosis(kept, now, policy_.staleAfter, policy_.expireAfter);
  std::vector<DeviceServiceRecord> live;
  for (const auto& record : kept) {
    if (now - record.capturedAt < policy_.expireAfter) live.push_back(record);
  }

  // 10. Nothing live: nothing advertised, and no error.
  if (live.empty()) {
    co_await teardown();
    check(generation, token);
    status_.lastRefresh = now;
    status_.lastError.reset();
    publish();
    co_return;
  }

  // 11. The device's tailnet address, trimmed, must be acceptable.
  const auto configuredHost = remoteHostProvider_();
  if (!configuredHost) throw BridgeError::forwardingFailed(kNoRemoteHost);
  const std::string remoteHost = TailscaleAddress::trimmed(*configuredHost);
  if (!TailscaleAddress::classify(remoteHost).isAcceptable()) throw BridgeError::forwardingFailed(kNoRemoteHost);

  // 12-13. Withdraw what is no longer wanted.
  std::set<std::string> wanted;
  for (const auto& record : live) wanted.insert(record.id());
  std::vector<std::string> appliedIDs;
  for (const auto& [id, record] : applied_) appliedIDs.push_back(id);
  for (const auto& id : appliedIDs) {
    if (wanted.contains(id)) continue;
    co_await advertiser_->withdraw(id);
    applied_.erase(id);
    check(generation, token);
  }

  // 14-15. A changed local or remote address starts everything again from nothing.
  const std::string localIP = localIPProvider_();
  if ((appliedLocalIP_ && *appliedLocalIP_ != localIP) || (appliedRemoteHost_ && *appliedRemoteHost_ != remoteHost)) {
    co_await teardown();
    check(generation, token);
  }

  // 16. Forget advertisements that died since the last pass, so they are advertised again.
  const auto activeIDs = co_await advertiser_->activeAdvertisements();
  check(generation, token);
  const std::set<std::string> active(activeIDs.begin(), activeIDs.end());
  std::erase_if(applied_, [&](const auto& entry) { return !active.contains(entry.first); });

  // 17. What to update and what to add.
  std::vector<DeviceServiceRecord> current;
  for (const auto& [id, record] : applied_) current.push_back(record);
  const auto plan = RecordReconciler::plan(current, live, now, policy_);

  // 18. Forward every port of the live records.
  const ProxyPlan proxyPlan(live, remoteHost, localIP);
  co_await forwarder_->apply(proxyPlan);
  check(generation, token);

  // 19-20. Replace changed advertisements, then advertise the new ones.
  for (const auto& record : plan.toUpdate) {
    co_await advertiser_->withdraw(record.id());
    check(generation, token);
  }
  std::vector<DeviceServiceRecord> toAdvertise = plan.toUpdate;
  toAdvertise.insert(toAdvertise.end(), plan.toAdvertise.begin(), plan.toAdvertise.end());
  for (const auto& record : toAdvertise) {
    co_await advertiser_->advertise(record, localIP);
    check(generation, token);
  }

  // 21. Remember what is applied.
  applied_.clear();
  for (const auto& record : live) applied_.insert_or_assign(record.id(), record);
  appliedLocalIP_ = localIP;
  appliedRemoteHost_ = remoteHost;

  // 22-23. Read back what is really active.
  auto slots = co_await advertiser_->activeAdvertisements();
  std::sort(slots.begin(), slots.end());
  status_.advertisedSlots = std::move(slots);
  auto ports = co_await forwarder_->activePorts();
  std::sort(ports.begin(), ports.end());
  status_.forwardedPorts = std::move(ports);
  check(generation, token);

  // 24. Every wanted advertisement and exactly the plan's ports must be active.
  const std::set<std::string> advertisedSet(status_.advertisedSlots.begin(), status_.advertisedSlots.end());
  if (advertisedSet != wanted || status_.forwardedPorts != proxyPlan.ports()) {
    throw BridgeError::forwardingFailed(kNotActive);
  }

  // 25. Success.
  status_.lastError.reset();
  status_.lastRefresh = now;
  publish();
}

}  // namespace wayferry
