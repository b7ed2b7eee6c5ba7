// The model's asynchronous work: start and stop with the four background tasks, the refreshes,
// connection verification, host status publication, the bridge switch's task and the panel's
// actions. Everything runs on the main executor.

#include <algorithm>
#include <set>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "WayferryMac/model/mac_app_model.hpp"
#include "kit/core/cancellation.hpp"
#include "kit/probes/tailscale_app_location.hpp"
#include "kit/probes/timeout_race.hpp"
#include "kit/records/contract.hpp"

namespace wayferry {
namespace {

std::string descriptionOf(const std::exception& error) { return error.what(); }

std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

}  // namespace

// Watches one store call of the model from construction to destruction, both on the main executor.
// The call counts in storeCallsOut_ under its kind; once it has gone unanswered for the stall
// limit, `field` shows storeStalledText until the call ends, when the text held before comes back
// (the caller then writes the call's own outcome, where it has one). Where an earlier watch of
// the same field already shows the text, a later one leaves it to that one.
class MacAppModel::StoreWatch {
public:
  using Field = std::optional<std::string> MacAppModel::*;

  StoreWatch(Self self, Field field, ModelField which, std::string kind)
      : self_(std::move(self)), field_(field), which_(which), kind_(std::move(kind)), state_(std::make_shared<State>()) {
    ++self_->storeCallsOut_[kind_];
    // The timer fires on the time source's context: it only hands over to the main executor.
    auto show = [model = Weak(self_), state = state_, field, which] {
      const Self self = model.lock();
      if (!self || state->ended || (*self).*field == storeStalledText) return;
      state->before = (*self).*field;
      state->shown = true;
      self->assign((*self).*field, std::optional<std::string>(storeStalledText), which);
    };
    timer_ = self_->limitTime_->schedule(self_->storeStallLimit_, [main = self_->main_, show] { asio::post(main, show); });
  }

  ~StoreWatch() {
    timer_.cancel();
    state_->ended = true;
    if (--self_->storeCallsOut_[kind_] <= 0) self_->storeCallsOut_.erase(kind_);
    if (state_->shown && (*self_).*field_ == storeStalledText) self_->assign((*self_).*field_, std::move(state_->before), which_);
  }

  StoreWatch(const StoreWatch&) = delete;
  StoreWatch& operator=(const StoreWatch&) = delete;

private:
  struct State {
    bool ended = false;
    bool shown = false;
    std::optional<std::string> before;
  };

  const Self self_;
  const Field field_;
  const ModelField which_;
  const std::string kind_;
  const std::shared_ptr<State> state_;
  TimerHandle timer_;
};

// Public entries: each body runs on the main executor.

asio::awaitable<void> MacAppModel::start() { return asio::co_spawn(main_, startBody(shared_from_this()), asio::use_awaitable); }
asio::awaitable<void> MacAppModel::stop() { return asio::co_spawn(main_, stopBody(shared_from_this()), asio::use_awaitable); }
asio::awaitable<void> MacAppModel::sync() { return asio::co_spawn(main_, syncBody(shared_from_this()), asio::use_awaitable); }
asio::awaitable<void> MacAppModel::refreshInventory() {
  return asio::co_spawn(main_, refreshInventoryBody(shared_from_this()), asio::use_awaitable);
}
asio::awaitable<void> MacAppModel::refreshTailnet() {
  return asio::co_spawn(main_, refreshTailnetBody(shared_from_this()), asio::use_awaitable);
}
asio::awaitable<void> MacAppModel::verifyConnection(bool afterInFlight) {
  return asio::co_spawn(main_, verifyConnectionBody(shared_from_this(), afterInFlight), asio::use_awaitable);
}
asio::awaitable<void> MacAppModel::publishHostStatus(std::optional<bool> isRunning) {
  return asio::co_spawn(main_, publishHostStatusBody(shared_from_this(), isRunning), asio::use_awaitable);
}
asio::awaitable<void> MacAppModel::verifyIfNeeded() {
  return asio::co_spawn(main_, verifyIfNeededBody(shared_from_this()), asio::use_awaitable);
}
asio::awaitable<void> MacAppModel::perform(MacReadinessAction action) {
  return asio::co_spawn(main_, performBody(shared_from_this(), action), asio::use_awaitable);
}
asio::awaitable<void> MacAppModel::quit() { return asio::co_spawn(main_, quitBody(shared_from_this()), asio::use_awaitable); }

// Start and stop.

asio::awaitable<void> MacAppModel::startBody(Self self) {
  // 1-3. Once; a fixture runs nothing.
  if (self->started_) co_return;
  self->assign(self->started_, true, ModelField::started);
  if (self->macFixture_) co_return;
  // 4. The four tasks, in this order. They hold the model weakly; the status consumer holds the
  // bridge for as long as it reads the bridge's stream.
  const Weak weak = self;
  auto addTask = [&](const char* name) {
    auto task = std::make_shared<ModelTask>(name);
    self->tasks_.push_back(task);
    self->notify(ModelField::tasks);
    return task;
  };
  auto consumer = addTask("bridge status");
  asio::co_spawn(self->main_, runTask(statusConsumer(weak, self->bridge_, consumer), consumer), asio::detached);
  auto syncing = addTask("sync");
  asio::co_spawn(self->main_, runTask(syncLoop(weak, syncing), syncing), asio::detached);
  auto clock = addTask("clock");
  asio::co_spawn(self->main_, runTask(clockLoop(weak, clock), clock), asio::detached);
  auto inventory = addTask("first inventory");
  asio::co_spawn(self->main_, runTask(firstInventory(weak, inventory), inventory), asio::detached);
}

asio::awaitable<void> MacAppModel::runTask(asio::awaitable<void> body, std::shared_ptr<ModelTask> task) {
  try {
    co_await std::move(body);
  } catch (const std::exception&) {
    // A loop ends only through cancellation; its operations record their own failures.
  }
  task->markFinished();
}

asio::awaitable<void> MacAppModel::stopBody(Self self) {
  // 1. Not started any more.
  self->assign(self->started_, false, ModelField::started);
  // 2. The switch off; when it was on, its task stops the bridge and publishes as well.
  self->setBridgeEnabled(false);
  // 3. The tasks end at their next wait.
  if (!self->tasks_.empty()) {
    for (const auto& task : self->tasks_) task->cancel();
    self->tasks_.clear();
    self->notify(ModelField::tasks);
  }
  // 4-5. The bridge down, then the last word: not running. Each step gets the stop step limit; a
  // step still waiting then (on a stalled store, say) goes on by itself and is reported, so that
  // nothing holds a quit.
  std::vector<std::string> abandoned;
  const double limit = std::chrono::duration<double>(self->stopStepLimit_).count();
  const auto bridgeStep = [self](std::stop_token) { return stopBridgeStep(self); };
  const std::optional<bool> bridgeStopped = co_await withTimeout(*self->limitTime_, limit, bridgeStep);
  if (!bridgeStopped) abandoned.push_back("the bridge to stop (gave up after " + secondsText(limit) + ")");
  const auto publishStep = [self](std::stop_token) { return finalPublishStep(self); };
  const std::optional<bool> published = co_await withTimeout(*self->limitTime_, limit, publishStep);
  if (!published) {
    abandoned.push_back("the host status saying the Mac is not running (gave up after " + secondsText(limit) + ")");
  }
  // 6. Whatever else of ours the store has not answered yet.
  for (const auto& [kind, count] : self->storeCallsOut_) abandoned.push_back(kind + " (still unanswered)");
  self->abandonedAtStop_ = std::move(abandoned);
}

asio::awaitable<bool> MacAppModel::stopBridgeStep(Self self) {
  try {
    co_await self->bridge_->stop();
  } catch (const std::exception&) {
    // The bridge reports its own failures in its status.
  }
  co_return true;
}

asio::awaitable<bool> MacAppModel::finalPublishStep(Self self) {
  co_await publishHostStatusBody(self, false);
  co_return true;
}

// Background tasks.

bool MacAppModel::statusKeepsVerification(const BridgeStatus& held, const BridgeStatus& incoming) {
  return incoming.isRunning && !incoming.lastError && incoming.advertisedSlots == held.advertisedSlots &&
         incoming.forwardedPorts == held.forwardedPorts;
}

asio::awaitable<void> MacAppModel::statusConsumer(Weak model, std::shared_ptr<BridgeController> bridge,
                                                  std::shared_ptr<ModelTask> task) {
  const std::stop_token token = task->token();
  AsyncStream<BridgeStatus> updates = co_await bridge->statusUpdates();
  for (;;) {
    std::optional<BridgeStatus> status = co_await updates.next(token);
    if (!status || token.stop_requested()) co_return;
    const Self self = model.lock();
    if (!self) co_return;
    // The verification stands only while the bridge keeps running, error-free, with the same
    // advertisements and forwards.
    if (!statusKeepsVerification(self->bridgeStatus_, *status)) self->resetVerification();
    self->setBridgeStatus(std::move(*status));
  }
}

asio::awaitable<void> MacAppModel::syncLoop(Weak model, std::shared_ptr<ModelTask> task) {
  const std::stop_token token = task->token();
  std::shared_ptr<TimeSource> time;
  if (const Self self = model.lock()) time = self->time_;
  if (!time) co_return;
  for (;;) {
    if (token.stop_requested()) co_return;
    if (const Self self = model.lock()) co_await syncBody(self);
    if (const Self self = model.lock()) {
      if (!self->macFixture_ &&
          self->verification_.shouldKeepAlive(self->bridgeEnabled_, !self->pairedDeviceID_.empty())) {
        co_await verifyConnectionBody(self, false);
      }
    }
    co_await time->sleep(syncInterval, token);  // a stop ends the task with CancellationError
  }
}

asio::awaitable<void> MacAppModel::clockLoop(Weak model, std::shared_ptr<ModelTask> task) {
  const std::stop_token token = task->token();
  std::shared_ptr<TimeSource> time;
  if (const Self self = model.lock()) time = self->time_;
  if (!time) co_return;
  for (;;) {
    if (token.stop_requested()) co_return;
    co_await time->sleep(clockInterval, token);
    if (const Self self = model.lock()) co_await refreshInventoryBody(self);
    if (const Self self = model.lock()) {
      self->setClock(self->now_());
      self->setRecords(self->recordsAt(self->records_, self->clock_));
    }
  }
}

asio::awaitable<void> MacAppModel::firstInventory(Weak model, std::shared_ptr<ModelTask>) {
  if (const Self self = model.lock()) co_await refreshInventoryBody(self);
}

// Sync, inventory and Tailscale.

asio::awaitable<void> MacAppModel::syncBody(Self self) {
  // 1. One sync at a time.
  if (self->isSyncing_) co_return;
  self->setIsSyncing(true);
  std::optional<std::string> failure;
  std::vector<DeviceServiceRecord> fresh;
  // 2-3. Refresh, then read.
  try {
    const StoreWatch watch(self, &MacAppModel::lastSyncError_, ModelField::lastSyncError, "a sync's store call");
    co_await self->repository_->refresh();
    fresh = co_await self->repository_->records();
  } catch (const std::exception& error) {
    failure = descriptionOf(error);
  }
  if (failure) {
    self->setLastSyncError(failure);
  } else {
    // 4.1 A new set of record IDs, or a material change of a record, ends the verification.
    std::map<std::string, const DeviceServiceRecord*> held;
    for (const auto& display : self->records_) held.emplace(display.id(), &display.record);
    std::set<std::string> heldIDs;
    for (const auto& [id, record] : held) heldIDs.insert(id);
    std::set<std::string> newIDs;
    for (const auto& record : fresh) newIDs.insert(record.id());
    bool changed = heldIDs != newIDs;
    for (std::size_t i = 0; !changed && i < fresh.size(); ++i) {
      const auto it = held.find(fresh[i].id());
      changed = it != held.end() && fresh[i].materiallyDiffers(*it->second);
    }
    if (changed) self->resetVerification();
    // 4.2-4.4 The new list, aged at one instant, in record-ID order.
    const Date now = self->now_();
    self->setClock(now);
    std::vector<RecordDisplay> displays;
    displays.reserve(fresh.size());
    for (auto& record : fresh) displays.push_back(RecordDisplay::at(std::move(record), now));
    std::stable_sort(displays.begin(), displays.end(),
                     [](const RecordDisplay& a, const RecordDisplay& b) { return a.id() < b.id(); });
    self->setRecords(std::move(displays));
    // 5.1 Host status readability.
    bool unreadable = false;
    {
      const StoreWatch watch(self, &MacAppModel::lastSyncError_, ModelField::lastSyncError, "a sync's store call");
      unreadable = co_await self->repository_->hasUnreadableHostStatus();
    }
    self->setHostStatusReadError(unreadable ? std::optional<std::string>(unreadableHostStatusText) : std::nullopt);
    // 5.2 The only device is chosen when nothing is.
    if (self->selectedDeviceID_.empty()) {
      const auto devices = self->syncedDevices();
      if (devices.size() == 1) self->setSelectedDeviceID(devices.front().id);
    }
    // 6. Done.
    self->setLastSyncedAt(now);
    self->setLastSyncError(self->cloudKitDisabled_ ? std::optional<std::string>(disabledSyncText) : std::nullopt);
  }
  // 7. The account; without one, nothing verified stands.
  std::optional<AccountAvailability> answer;
  {
    const StoreWatch watch(self, &MacAppModel::lastSyncError_, ModelField::lastSyncError, "a sync's store call");
    answer = co_await self->repository_->accountAvailability();
  }
  const AccountAvailability account = std::move(*answer);
  switch (account.kind()) {
    case AccountAvailability::Kind::available: self->setICloudAccountAvailable(true); break;
    case AccountAvailability::Kind::unavailable: self->setICloudAccountAvailable(false); break;
    case AccountAvailability::Kind::unknown: self->setICloudAccountAvailable(std::nullopt); break;
  }
  if (self->iCloudAccountAvailable_ == false) self->resetVerification();
  // 8. Tailscale.
  co_await refreshTailnetBody(self);
  // 9-10. The bridge follows.
  if (self->hasIncompatibleDevice()) self->setBridgeEnabled(false);
  if (self->bridgeEnabled_) co_await self->bridge_->refresh();
  // 11-12. Publish, done.
  co_await publishHostStatusBody(self, std::nullopt);
  self->setIsSyncing(false);
}

asio::awaitable<void> MacAppModel::refreshInventoryBody(Self self) {
  if (self->macFixture_ || self->isCheckingCoreDevice_) co_return;
  self->setIsCheckingCoreDevice(true);
  std::optional<CoreDeviceInventory> inventory;
  std::optional<std::string> failure;
  try {
    inventory = co_await self->verifier_->inventory(self->bridgeStatus_.isRunning, self->now_());
  } catch (const std::exception& error) {
    failure = descriptionOf(error);
  }
  if (inventory) {
    self->setPairedDevices(std::move(inventory->paired));
    self->setDirectObservations(std::move(inventory->direct));
    self->setClock(self->now_());
    self->setInventoryError(std::nullopt);
  } else {
    self->setInventoryError(failure);
  }
  self->setIsCheckingCoreDevice(false);
}

asio::awaitable<void> MacAppModel::refreshTailnetBody(Self self) {
  if (self->macFixture_ || self->isLoadingTailnet_) co_return;
  self->setIsLoadingTailnet(true);
  std::optional<std::vector<TailscalePeer>> peers;
  std::optional<std::string> failure;
  HostTailscaleState failedState = HostTailscaleState::unavailable;
  try {
    peers = co_await self->tailscale_->peers();
  } catch (const TailscaleStatusError& error) {
    failure = descriptionOf(error);
    failedState = error.hostTailscaleState();
  } catch (const std::exception& error) {
    failure = descriptionOf(error);
  }
  if (peers) {
    self->setTailnetDevices(std::move(*peers));
    self->setTailnetError(std::nullopt);
    self->setHostTailscaleState(HostTailscaleState::available);
  } else {
    self->setTailnetDevices({});
    self->setTailnetError(failure);
    self->setHostTailscaleState(failedState);
  }
  if (!self->selectedPeerID_.empty()) self->applySelectedPeerAddress();
  self->setIsLoadingTailnet(false);
}

// Connection verification.

asio::awaitable<void> MacAppModel::verifyConnectionBody(Self self, bool afterInFlight) {
  // 1. Check Now queues behind a check in flight.
  while (afterInFlight && self->verification_.isChecking) {
    auto waiter = OneShot<void>::create();
    self->verificationWaiters_.push_back(waiter);
    self->notify(ModelField::verificationWaiters);
    co_await waiter->wait();
  }
  // 2-6. Preconditions.
  if (self->verification_.isChecking || !self->bridgeEnabled_ || self->bridgeStatus_.lastError) co_return;
  if (self->pairedDeviceID_.empty()) {
    if (auto suggested = self->suggestedPairedDevice()) self->setPairedDeviceID(suggested->id);
  }
  if (self->pairedDeviceID_.empty()) co_return;
  // 7. What the answer depends on.
  const std::string deviceID = self->selectedDeviceID_;
  const std::string pairedDeviceID = self->pairedDeviceID_;
  const std::string remoteHost = self->remoteHost_;
  std::vector<DeviceServiceRecord> records;
  for (auto& display : self->selectedDeviceRecords()) records.push_back(std::move(display.record));
  // 8. Mark the check in flight.
  std::optional<VerificationKeepAlive::Job> job;
  self->changeVerification([&](VerificationKeepAlive& verification) { job = verification.begin(pairedDeviceID); });
  if (!job) co_return;
  // 9. The check; the model may change meanwhile.
  ConnectionCheckResult result = co_await (*job)();
  // 10. Kept only when nothing it depends on changed.
  bool accepted = self->bridgeEnabled_ && self->selectedDeviceID_ == deviceID && self->pairedDeviceID_ == pairedDeviceID &&
                  self->remoteHost_ == remoteHost && !self->bridgeStatus_.lastError;
  if (accepted) {
    const auto current = self->selectedDeviceRecords();
    accepted = current.size() == records.size() &&
               std::equal(current.begin(), current.end(), records.begin(),
                          [](const RecordDisplay& display, const DeviceServiceRecord& record) { return display.record == record; });
  }
  // 11-13. Record it.
  const Date verifiedAt = self->now_();
  self->changeVerification([&](VerificationKeepAlive& verification) {
    verification.finish(accepted ? std::optional<ConnectionCheckResult>(std::move(result)) : std::nullopt, verifiedAt);
  });
  if (accepted) self->setClock(verifiedAt);
  // 14. Wake whoever waited for this check, in order.
  auto waiters = std::move(self->verificationWaiters_);
  self->verificationWaiters_.clear();
  self->notify(ModelField::verificationWaiters);
  for (const auto& waiter : waiters) waiter->resume();
  // 15. Publish.
  co_await publishHostStatusBody(self, std::nullopt);
}

// Host status.

asio::awaitable<void> MacAppModel::publishHostStatusBody(Self self, std::optional<bool> isRunning) {
  // 1-2. Nothing with a fixture.
  if (self->macFixture_) co_return;
  const bool running = isRunning.value_or(self->started_);
  HostStatusRecord status;
  status.hostID = self->hostID();
  status.launchID = self->hostLaunchID_;
  status.protocolVersion = WayferryContract::protocolVersion;
  status.buildIdentity = self->buildIdentity_;
  status.capturedAt = self->now_();
  status.revision = 0;
  status.isRunning = running;
  status.tailscale = self->hostTailscaleState_;
  if (!self->selectedDeviceID_.empty()) status.deviceID = self->selectedDeviceID_;
  if (running) {
    // 3. The session the selected device's records share, if they all carry the same one.
    const auto selected = self->selectedDeviceRecords();
    std::set<std::string> sessions;
    bool everyOneHasOne = true;
    for (const auto& display : selected) {
      if (display.record.sessionID) {
        sessions.insert(*display.record.sessionID);
      } else {
        everyOneHasOne = false;
      }
    }
    if (sessions.size() == 1 && everyOneHasOne) status.sessionID = *sessions.begin();
    // 4-5. The headline, and the time that backs it.
    const MacReadinessHeadline headline = self->readinessReport().headline;
    status.readiness = std::string(headline.rawValue());
    if (headline == MacReadinessHeadline::ready) {
      status.verifiedAt = self->verification_.verifiedConnectedAt();
    } else if (headline == MacReadinessHeadline::directlyAvailable) {
      if (const auto direct = self->directAvailability()) status.verifiedAt = direct->observedAt;
    }
  }
  // 7. Save.
  std::optional<std::string> failure;
  try {
    const StoreWatch watch(self, &MacAppModel::hostStatusError_, ModelField::hostStatusError, "a host status save");
    co_await self->repository_->saveHostStatus(std::move(status));
  } catch (const std::exception& error) {
    failure = descriptionOf(error);
  }
  self->setHostStatusError(failure);
}

// The bridge switch.

asio::awaitable<void> MacAppModel::switchTask(Self self) {
  try {
    if (!self->bridgeEnabled_ || self->hasIncompatibleDevice()) {
      co_await self->bridge_->stop();
    } else {
      co_await self->bridge_->start();
    }
    co_await publishHostStatusBody(self, std::nullopt);
  } catch (const std::exception&) {
    // The bridge reports its own failures in its status.
  }
  --self->pendingSwitchTasks_;
}

// Panel actions.

asio::awaitable<void> MacAppModel::verifyIfNeededBody(Self self) {
  if (self->macFixture_) co_return;
  if (self->verification_.shouldKeepAlive(self->bridgeEnabled_, !self->pairedDeviceID_.empty())) {
    co_await verifyConnectionBody(self, false);
  }
}

asio::awaitable<void> MacAppModel::performBody(Self self, MacReadinessAction action) {
  if (self->macFixture_) co_return;
  switch (action) {
    case MacReadinessAction::checkNow:
      if (self->isCheckingNow_) co_return;
      self->setIsCheckingNow(true);
      co_await refreshInventoryBody(self);
      co_await refreshTailnetBody(self);
      co_await syncBody(self);
      if (self->bridgeEnabled_) co_await verifyConnectionBody(self, true);
      self->setIsCheckingNow(false);
      break;
    case MacReadinessAction::turnOn:
      self->setBridgeEnabled(true);
      break;
    case MacReadinessAction::tryAgain:
      self->setBridgeEnabled(false);
      co_await syncBody(self);
      self->setBridgeEnabled(true);
      break;
    case MacReadinessAction::openSystemSettings:
      self->workspace_->open(accountSettingsLink);
      break;
    case MacReadinessAction::openTailscale:
      co_await refreshTailnetBody(self);
      if (self->tailnetError_) self->openTailscaleApp();
      break;
    case MacReadinessAction::choosePeerInline:
    case MacReadinessAction::choosePairedDeviceInline:
    case MacReadinessAction::chooseDeviceInline:
      break;
  }
}

void MacAppModel::openTailscaleApp() {
  const std::shared_ptr<Workspace> workspace = workspace_;
  const auto location = TailscaleAppLocation::current(
      [&](std::string_view bundleID) { return workspace->applicationURL(bundleID); },
      [&](std::string_view path) { return workspace->fileExists(path); });
  workspace->open(location.url());
}

asio::awaitable<void> MacAppModel::quitBody(Self self) {
  co_await stopBody(self);
  self->application_->terminate();
}

}  // namespace wayferry
