#include "WayferryMac/model/testing/model_doubles.hpp"

namespace wayferry::testing {

// Settings.

std::optional<std::string> InMemorySettingsStore::text(std::string_view key) const {
  std::lock_guard lock(mutex_);
  reads_.emplace_back(key);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void InMemorySettingsStore::setText(std::string_view key, std::string value) {
  std::lock_guard lock(mutex_);
  writes_.emplace_back(std::string(key), value);
  values_[std::string(key)] = std::move(value);
}

std::vector<std::string> InMemorySettingsStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::vector<std::pair<std::string, std::string>> InMemorySettingsStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void InMemorySettingsStore::clearLog() {
  std::lock_guard lock(mutex_);
  reads_.clear();
  writes_.clear();
}

void InMemorySettingsStore::setNonText(std::string key) {
  std::lock_guard lock(mutex_);
  values_[std::move(key)] = std::nullopt;
}

// Workspace, clipboard.

void RecordingWorkspace::open(std::string url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(std::move(url));
}

std::optional<std::string> RecordingWorkspace::applicationURL(std::string_view bundleIdentifier) {
  std::lock_guard lock(mutex_);
  const auto it = applications_.find(bundleIdentifier);
  if (it == applications_.end()) return std::nullopt;
  return it->second;
}

bool RecordingWorkspace::fileExists(std::string_view path) {
  std::lock_guard lock(mutex_);
  return files_.contains(path);
}

void RecordingWorkspace::install(std::string bundleIdentifier, std::string url) {
  std::lock_guard lock(mutex_);
  applications_[std::move(bundleIdentifier)] = std::move(url);
}

void RecordingWorkspace::addFile(std::string path) {
  std::lock_guard lock(mutex_);
  files_.insert(std::move(path));
}

std::vector<std::string> RecordingWorkspace::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingClipboard::copy(std::string text) {
  std::lock_guard lock(mutex_);
  contents_ = std::move(text);
}

std::optional<std::string> RecordingClipboard::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

// Scripts.

std::shared_ptr<Gate> Script::holdNext() {
  auto gate = std::make_shared<Gate>();
  std::lock_guard lock(mutex_);
  holds_.push_back(gate);
  return gate;
}

asio::awaitable<void> Script::enter() {
  ++calls_;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mutex_);
    if (!holds_.empty()) {
      gate = holds_.front();
      holds_.erase(holds_.begin());
    }
  }
  if (!gate) co_return;
  gate->arrived_.store(true);
  co_await gate->shot_->wait();
}

// Repository.

ScriptedRepository::ScriptedRepository(asio::any_io_executor executor)
    : store_(InMemoryDeviceServiceRepository::create(std::move(executor))) {}

asio::awaitable<DeviceServiceRecord> ScriptedRepository::save(DeviceServiceRecord record) {
  return store_->save(std::move(record));
}

asio::awaitable<void> ScriptedRepository::remove(std::string recordID) { return store_->remove(std::move(recordID)); }

asio::awaitable<std::vector<DeviceServiceRecord>> ScriptedRepository::records() {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = recordsFailure_;
  }
  if (failure) std::rethrow_exception(failure);
  co_return co_await store_->records();
}

asio::awaitable<void> ScriptedRepository::refresh() {
  co_await refreshScript_.enter();
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = refreshFailure_;
  }
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<AsyncStream<RepositoryChange>> ScriptedRepository::changes() { return store_->changes(); }

asio::awaitable<AccountAvailability> ScriptedRepository::accountAvailability() {
  std::lock_guard lock(mutex_);
  co_return account_;
}

asio::awaitable<HostStatusRecord> ScriptedRepository::saveHostStatus(HostStatusRecord record) {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = hostFailure_;
    if (!failure) saved_.push_back(record);
  }
  if (failure) std::rethrow_exception(failure);
  co_return co_await store_->saveHostStatus(std::move(record));
}

asio::awaitable<std::vector<HostStatusRecord>> ScriptedRepository::hostStatuses() { return store_->hostStatuses(); }

asio::awaitable<bool> ScriptedRepository::hasUnreadableHostStatus() {
  std::lock_guard lock(mutex_);
  co_return unreadable_;
}

void ScriptedRepository::failRefresh(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  refreshFailure_ = std::move(error);
}

void ScriptedRepository::failRecords(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  recordsFailure_ = std::move(error);
}

void ScriptedRepository::failHostStatus(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  hostFailure_ = std::move(error);
}

void ScriptedRepository::setAccount(AccountAvailability account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

void ScriptedRepository::setUnreadableHostStatus(bool unreadable) {
  std::lock_guard lock(mutex_);
  unreadable_ = unreadable;
}

std::vector<HostStatusRecord> ScriptedRepository::savedHostStatuses() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

// CoreDevice.

asio::awaitable<CoreDeviceInventory> ScriptedCoreDevice::inventory(bool, Date) {
  co_await inventoryScript_.enter();
  std::exception_ptr failure;
  CoreDeviceInventory inventory;
  {
    std::lock_guard lock(mutex_);
    failure = inventoryFailure_;
    inventory = inventory_;
  }
  if (failure) std::rethrow_exception(failure);
  co_return inventory;
}

asio::awaitable<CoreDeviceConnection> ScriptedCoreDevice::connection(std::string deviceID) {
  {
    std::lock_guard lock(mutex_);
    asked_.push_back(deviceID);
  }
  co_await connectionScript_.enter();
  std::exception_ptr failure;
  bool connected = false;
  {
    std::lock_guard lock(mutex_);
    failure = connectionFailure_;
    connected = connected_;
  }
  if (failure) std::rethrow_exception(failure);
  CoreDeviceConnection connection;
  connection.deviceID = deviceID;
  connection.tunnelState = connected ? "connected" : "disconnected";
  connection.ddiServicesAvailable = connected;
  co_return connection;
}

void ScriptedCoreDevice::setInventory(CoreDeviceInventory inventory) {
  std::lock_guard lock(mutex_);
  inventory_ = std::move(inventory);
  inventoryFailure_ = nullptr;
}

void ScriptedCoreDevice::failInventory(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  inventoryFailure_ = std::move(error);
}

void ScriptedCoreDevice::setConnected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
  connectionFailure_ = nullptr;
}

void ScriptedCoreDevice::failConnection(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  connectionFailure_ = std::move(error);
}

std::vector<std::string> ScriptedCoreDevice::askedDevices() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

// Tailscale.

asio::awaitable<std::vector<TailscalePeer>> ScriptedTailscale::peers() {
  co_await script_.enter();
  std::exception_ptr failure;
  std::vector<TailscalePeer> peers;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
    peers = peers_;
  }
  if (failure) std::rethrow_exception(failure);
  co_return peers;
}

void ScriptedTailscale::setPeers(std::vector<TailscalePeer> peers) {
  std::lock_guard lock(mutex_);
  peers_ = std::move(peers);
  failure_ = nullptr;
}

void ScriptedTailscale::fail(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace wayferry::testing
