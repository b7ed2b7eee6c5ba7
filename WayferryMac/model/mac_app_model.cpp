// Construction, the stored state with its setters and change steps, and the derived values.

#include "WayferryMac/model/mac_app_model.hpp"

#include <algorithm>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "WayferryMac/model/own_repository.hpp"
#include "kit/bridge/dnssd_proxy_advertiser.hpp"
#include "kit/bridge/local_network_info.hpp"
#include "kit/bridge/forwarding/network_port_forwarder.hpp"
#include "kit/bridge/tailscale_address.hpp"
#include "kit/core/unicode.hpp"
#include "kit/core/uuid.hpp"
#include "kit/records/contract.hpp"
#include "kit/records/in_memory_repository.hpp"

namespace wayferry {
namespace {

const std::string kHostIDKey = "Wayferry.hostID";
const std::string kSelectedDeviceKey = "Wayferry.selectedDevice";
const std::string kPeerPrefix = "Wayferry.tailnetPeer.";
const std::string kRemoteHostPrefix = "Wayferry.remoteHost.";
const std::string kPairedDevicePrefix = "Wayferry.pairedDevice.";

}  // namespace

std::shared_ptr<MacAppModel> MacAppModel::create(MacAppModelEnvironment environment,
                                                 std::shared_ptr<DeviceServiceRepository> repository) {
  return std::make_shared<MacAppModel>(Private{}, std::move(environment), std::move(repository));
}

MacAppModel::MacAppModel(Private, MacAppModelEnvironment environment, std::shared_ptr<DeviceServiceRepository> repository)
    : main_(environment.main),
      kit_(environment.kit),
      settings_(environment.settings),
      workspace_(environment.workspace),
      clipboard_(environment.clipboard),
      application_(environment.application),
      time_(environment.time ? environment.time : std::make_shared<RealTimeSource>(environment.kit)),
      now_(environment.now ? environment.now : systemClock()),
      limitTime_(environment.limitTime ? environment.limitTime : std::make_shared<RealTimeSource>(environment.kit)),
      stopStepLimit_(environment.stopStepLimit),
      storeStallLimit_(environment.storeStallLimit),
      verification_(VerificationKeepAlive::Verify{}) {
  // 1. Initial values; the clock starts at the time of construction.
  clock_ = now_();
  // 2-3. This run's identity.
  hostLaunchID_ = newUUIDString();
  buildIdentity_ = environment.buildIdentity ? *environment.buildIdentity : WayferryContract::buildIdentity(BundleInfo::main());
  // 4. Tailscale.
  tailscale_ = environment.tailscale ? environment.tailscale : makeTailscaleProbe(kit_);
  // 6. A fixture runs the model on canned state.
  macFixture_ = MacReadinessFixture::fromArguments(environment.arguments);
  cloudKitDisabled_ = macFixture_.has_value();
  // 7. The store.
  if (repository) {
    repository_ = std::move(repository);
  } else if (!macFixture_) {
    repository_ = environment.makeOwnRepository ? environment.makeOwnRepository() : makeOwnRepository(kit_);
  } else {
    repository_ = InMemoryDeviceServiceRepository::create(kit_);
  }
  // 9. CoreDevice, and the verification bound to it.
  verifier_ = environment.coreDevice ? environment.coreDevice : makeCoreDeviceProbe(kit_);
  verification_.verify = [probe = verifier_](std::string deviceID) { return probe->connection(std::move(deviceID)); };
  // 10. The user's selections, unless a fixture runs.
  if (!macFixture_) {
    selectedDeviceID_ = setting(kSelectedDeviceKey);
    selectedPeerID_ = setting(kPeerPrefix + selectedDeviceID_);
    // With a peer chosen, the address comes from the peer once the peers are known.
    remoteHost_ = selectedPeerID_.empty() ? setting(kRemoteHostPrefix + selectedDeviceID_) : std::string();
    pairedDeviceID_ = setting(kPairedDevicePrefix + selectedDeviceID_);
  }
  // 11-12. Advertiser and forwarder.
  std::shared_ptr<ServiceAdvertising> advertiser = environment.makeAdvertiser
                                                       ? environment.makeAdvertiser(newUUIDString())
                                                       : DNSSDProxyAdvertiser::create(kit_, newUUIDString());
  std::shared_ptr<PortForwarding> forwarder = environment.forwarder;
  if (!forwarder) {
    NetworkPortForwarder::Options options;
    options.threads = ForwardingThreads::start(environment.forwardingThreads);
    forwarder = NetworkPortForwarder::make(kit_, time_, nullptr, options);
  }
  // 13. The bridge. Its providers read the settings store, never the model, on the kit executor.
  BridgeController::LocalIPProvider localIP = environment.localIPProvider;
  if (!localIP) {
    localIP = [] {
      return LocalNetworkInfo::primaryIPv4Address(LocalNetworkInfo::defaultRouteInterface().value_or(std::string()));
    };
  }
  const bool fixture = macFixture_.has_value();
  std::shared_ptr<SettingsStore> settings = settings_;
  BridgeController::RemoteHostProvider remoteHostProvider = [settings, fixture]() -> std::optional<std::string> {
    if (fixture) return std::nullopt;
    return storedRemoteHost(*settings);
  };
  BridgeController::SelectedDeviceProvider selectedDeviceProvider = [settings, fixture]() -> std::optional<std::string> {
    if (fixture) return std::string();
    return storedSelectedDevice(*settings);
  };
  bridge_ = BridgeController::create(kit_, repository_, std::move(advertiser), std::move(forwarder), std::move(localIP),
                                     std::move(remoteHostProvider), std::move(selectedDeviceProvider),
                                     RecordLifetimePolicy::standard, now_);
}

std::optional<std::string> MacAppModel::storedRemoteHost(const SettingsStore& settings) {
  const auto device = settings.text(kSelectedDeviceKey);
  if (!device || device->empty()) return std::nullopt;
  return settings.text(kRemoteHostPrefix + *device).value_or(std::string());
}

std::string MacAppModel::storedSelectedDevice(const SettingsStore& settings) {
  return settings.text(kSelectedDeviceKey).value_or(std::string());
}

MacAppModel::~MacAppModel() {
  for (const auto& task : tasks_) task->cancel();
}

// Observation.

int MacAppModel::addObserver(Observer observer) {
  const int token = nextObserver_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void MacAppModel::removeObserver(int token) { observers_.erase(token); }

void MacAppModel::notify(ModelField which) {
  ++changeCount_;
  // Observers may add or remove observers while being told.
  const auto observers = observers_;
  for (const auto& [token, observer] : observers) observer(which);
}

void MacAppModel::changeVerification(const std::function<void(VerificationKeepAlive&)>& change) {
  change(verification_);
  notify(ModelField::verification);
}

// Settings.

std::string MacAppModel::setting(const std::string& key) const {
  return settings_->text(key).value_or(std::string());
}

void MacAppModel::persist(const std::string& key, std::string value) {
  if (macFixture_) return;
  settings_->setText(key, std::move(value));
}

const std::string& MacAppModel::hostID() {
  if (!hostID_) {
    auto stored = settings_->text(kHostIDKey);
    if (stored && !stored->empty()) {
      hostID_ = std::move(*stored);
    } else {
      hostID_ = newUUIDString();
      settings_->setText(kHostIDKey, *hostID_);
    }
  }
  return *hostID_;
}

// Plain setters.

void MacAppModel::setRecords(std::vector<RecordDisplay> value) { assign(records_, std::move(value), ModelField::records); }
void MacAppModel::setBridgeStatus(BridgeStatus value) { assign(bridgeStatus_, std::move(value), ModelField::bridgeStatus); }
void MacAppModel::setLastSyncError(std::optional<std::string> value) {
  assign(lastSyncError_, std::move(value), ModelField::lastSyncError);
}
void MacAppModel::setLastSyncedAt(std::optional<Date> value) { assign(lastSyncedAt_, value, ModelField::lastSyncedAt); }
void MacAppModel::setIsSyncing(bool value) { assign(isSyncing_, value, ModelField::isSyncing); }
void MacAppModel::setClock(Date value) { assign(clock_, value, ModelField::clock); }
void MacAppModel::setPairedDevices(std::vector<PairedDevice> value) {
  assign(pairedDevices_, std::move(value), ModelField::pairedDevices);
}
void MacAppModel::setDirectObservations(std::vector<DirectAvailability> value) {
  assign(directObservations_, std::move(value), ModelField::directObservations);
}
void MacAppModel::setTailnetDevices(std::vector<TailscalePeer> value) {
  assign(tailnetDevices_, std::move(value), ModelField::tailnetDevices);
}
void MacAppModel::setIsLoadingTailnet(bool value) { assign(isLoadingTailnet_, value, ModelField::isLoadingTailnet); }
void MacAppModel::setTailnetError(std::optional<std::string> value) {
  assign(tailnetError_, std::move(value), ModelField::tailnetError);
}
void MacAppModel::setHostTailscaleState(HostTailscaleState value) {
  assign(hostTailscaleState_, value, ModelField::hostTailscaleState);
}
void MacAppModel::setHostStatusError(std::optional<std::string> value) {
  assign(hostStatusError_, std::move(value), ModelField::hostStatusError);
}
void MacAppModel::setHostStatusReadError(std::optional<std::string> value) {
  assign(hostStatusReadError_, std::move(value), ModelField::hostStatusReadError);
}
void MacAppModel::setICloudAccountAvailable(std::optional<bool> value) {
  assign(iCloudAccountAvailable_, value, ModelField::iCloudAccountAvailable);
}
void MacAppModel::setIsCheckingCoreDevice(bool value) {
  assign(isCheckingCoreDevice_, value, ModelField::isCheckingCoreDevice);
}
void MacAppModel::setIsCheckingNow(bool value) { assign(isCheckingNow_, value, ModelField::isCheckingNow); }
void MacAppModel::setInventoryError(std::optional<std::string> value) {
  assign(inventoryError_, std::move(value), ModelField::inventoryError);
}

// Setters with change steps.

void MacAppModel::switchBridgeOff() { setBridgeEnabled(false); }

void MacAppModel::setSelectedPeerID(std::string value) {
  if (!assign(selectedPeerID_, value, ModelField::selectedPeerID)) return;
  switchBridgeOff();
  persist(kPeerPrefix + selectedDeviceID_, std::move(value));
  applySelectedPeerAddress();
}

void MacAppModel::setRemoteHost(std::string value) {
  if (!assign(remoteHost_, value, ModelField::remoteHost)) return;
  switchBridgeOff();
  persist(kRemoteHostPrefix + selectedDeviceID_, std::move(value));
  resetVerification();
}

void MacAppModel::setPairedDeviceID(std::string value) {
  assign(pairedDeviceID_, value, ModelField::pairedDeviceID);
  persist(kPairedDevicePrefix + selectedDeviceID_, std::move(value));
  resetVerification();
}

void MacAppModel::setSelectedDeviceID(std::string value) {
  if (!assign(selectedDeviceID_, value, ModelField::selectedDeviceID)) return;
  // 1-2. Bridge off; the choice persisted.
  switchBridgeOff();
  persist(kSelectedDeviceKey, value);
  // 3-4. The new device's saved choices. Its peer is loaded first, as at construction: the
  // address is derived from the peer only when the device has one, so that switching from a
  // device with a peer never writes an empty address over this device's saved manual address.
  const std::string peer = macFixture_ ? std::string() : setting(kPeerPrefix + value);
  const std::string host = macFixture_ ? std::string() : setting(kRemoteHostPrefix + value);
  const std::string paired = macFixture_ ? std::string() : setting(kPairedDevicePrefix + value);
  assign(selectedPeerID_, peer, ModelField::selectedPeerID);
  if (!peer.empty()) {
    applySelectedPeerAddress();
  } else {
    setRemoteHost(host);
  }
  // 5. The paired device (persisted back on every assignment).
  setPairedDeviceID(paired);
  // 6. Whatever was verified belonged to the other device.
  resetVerification();
}

void MacAppModel::setBridgeEnabled(bool value) {
  if (!assign(bridgeEnabled_, value, ModelField::bridgeEnabled)) return;
  resetVerification();
  launchSwitchTask();
}

void MacAppModel::launchSwitchTask() {
  ++pendingSwitchTasks_;
  asio::co_spawn(main_, switchTask(shared_from_this()), asio::detached);
}

void MacAppModel::resetVerification() {
  changeVerification([](VerificationKeepAlive& verification) { verification.reset(); });
}

void MacAppModel::applySelectedPeerAddress() {
  const auto address = TailscalePeer::onlineAddress(selectedPeerID_, tailnetDevices_);
  setRemoteHost(address.value_or(std::string()));
  if (!selectedPeerID_.empty() && remoteHost_.empty()) {
    switchBridgeOff();
    resetVerification();
  }
}

// Derived values.

std::vector<SyncedDevice> MacAppModel::syncedDevices() const {
  std::vector<SyncedDevice> devices;
  std::set<std::string> seen;
  for (const auto& display : records_) {
    if (seen.insert(display.record.deviceID).second) {
      devices.push_back(SyncedDevice{display.record.deviceID, display.record.deviceName});
    }
  }
  std::sort(devices.begin(), devices.end(), [](const SyncedDevice& a, const SyncedDevice& b) {
    if (canonicalTextLess(a.name, b.name)) return true;
    if (canonicalTextLess(b.name, a.name)) return false;
    return canonicalTextLess(a.id, b.id);
  });
  return devices;
}

std::vector<RecordDisplay> MacAppModel::selectedDeviceRecords() const {
  std::vector<RecordDisplay> result;
  if (macFixture_) {
    for (auto& record : macFixture_->records(clock_)) result.push_back(RecordDisplay::at(std::move(record), clock_));
    return result;
  }
  for (const auto& display : records_) {
    if (display.record.deviceID == selectedDeviceID_) result.push_back(display);
  }
  return result;
}

std::optional<std::string> MacAppModel::selectedDeviceName() const {
  const auto selected = selectedDeviceRecords();
  if (selected.empty()) return std::nullopt;
  return selected.front().record.deviceName;
}

std::optional<RecordDisplay> MacAppModel::oldestRecord() const {
  std::optional<RecordDisplay> oldest;
  for (auto& display : selectedDeviceRecords()) {
    if (!oldest || display.record.capturedAt < oldest->record.capturedAt) oldest = std::move(display);
  }
  return oldest;
}

std::optional<PairedDevice> MacAppModel::suggestedPairedDevice() const {
  if (!pairedDeviceID_.empty()) return std::nullopt;
  const auto oldest = oldestRecord();
  return DirectAvailability::pairedDevice(oldest ? &oldest->record : nullptr, pairedDevices_, directObservations_);
}

std::optional<DirectAvailability> MacAppModel::matchingDirectObservation() const {
  const auto oldest = oldestRecord();
  const std::optional<std::string> paired = pairedDeviceID_.empty() ? std::nullopt : std::optional(pairedDeviceID_);
  return DirectAvailability::observation(oldest ? &oldest->record : nullptr, paired, directObservations_);
}

std::optional<DirectAvailability> MacAppModel::directAvailability() const {
  if (auto matching = matchingDirectObservation()) return matching;
  if (!selectedDeviceRecords().empty()) return std::nullopt;
  if (!pairedDeviceID_.empty()) return std::nullopt;
  std::optional<DirectAvailability> only;
  for (const auto& observation : directObservations_) {
    if (observation.verdict(clock_) != DirectPathVerdict::direct) continue;
    if (only) return std::nullopt;
    only = observation;
  }
  return only;
}

bool MacAppModel::hasIncompatibleDevice() const {
  const auto selected = selectedDeviceRecords();
  return std::any_of(selected.begin(), selected.end(), [](const RecordDisplay& display) {
    return display.record.protocolVersion && *display.record.protocolVersion != WayferryContract::protocolVersion;
  });
}

MacReadinessInput MacAppModel::readinessInput() const {
  if (macFixture_) return macFixture_->input(clock_);
  const auto selected = selectedDeviceRecords();
  const auto oldest = oldestRecord();
  MacReadinessInput input;
  input.recordCount = static_cast<int>(selected.size());
  if (oldest) {
    input.recordsCapturedAt = oldest->record.capturedAt;
    input.freshness = oldest->freshness;
  }
  input.syncedDeviceCount = static_cast<int>(syncedDevices().size());
  input.iCloudAccountAvailable = iCloudAccountAvailable_;
  input.tailscaleUnavailable = tailnetError_.has_value() && tailnetDevices_.empty();
  const auto peer = std::find_if(tailnetDevices_.begin(), tailnetDevices_.end(),
                                 [&](const TailscalePeer& candidate) { return candidate.id == selectedPeerID_; });
  if (peer != tailnetDevices_.end()) {
    input.selectedPeerName = peer->name;
  } else if (!selectedPeerID_.empty()) {
    input.selectedPeerName = "Saved device";
  }
  if (!selectedPeerID_.empty()) input.peerOnline = peer != tailnetDevices_.end() && peer->isOnline;
  input.bridgeEnabled = bridgeEnabled_;
  input.bridgeRunning = bridgeStatus_.isRunning;
  input.bridgeError = bridgeStatus_.lastError;
  input.forwardedPortCount = static_cast<int>(bridgeStatus_.forwardedPorts.size());
  input.hasPairedDevice = !pairedDeviceID_.empty();
  input.canAutoSelectPairedDevice = suggestedPairedDevice().has_value();
  input.verifiedAt = verification_.verifiedConnectedAt();
  input.directAvailability = directAvailability();
  input.now = clock_;
  input.syncFailed = lastSyncError_.has_value();
  input.incompatibleDevice = hasIncompatibleDevice();
  input.tailscaleState = hostTailscaleState_;
  return input;
}

std::string MacAppModel::panelTitle() const {
  const auto input = readinessInput();
  if (auto direct = input.directDeviceName()) return *direct;
  if (auto name = selectedDeviceName()) return *name;
  if (macFixture_ && input.recordCount > 0) return "Pell's iPhone";
  return "Wayferry";
}

bool MacAppModel::canEnableBridge() const {
  if (macFixture_) return true;
  if (selectedDeviceID_.empty()) return false;
  if (!TailscaleAddress::classify(remoteHost_).isAcceptable()) return false;
  if (selectedDeviceRecords().empty()) return false;
  return !hasIncompatibleDevice();
}

std::vector<TailscalePeer> MacAppModel::displayedTailnetPeers() const {
  if (macFixture_) return macFixture_->tailnetPeers(clock_);
  return tailnetDevices_;
}

std::string MacAppModel::deviceKind() const {
  const auto name = selectedDeviceName();
  if (name && unicode::lowercased(*name).find("ipad") != std::string::npos) return "iPad";
  return "iPhone";
}

MacReadinessReport MacAppModel::readinessReport() const { return MacReadiness::report(readinessInput(), deviceKind()); }

// Panel values.

bool MacAppModel::bridgeSwitchIsOn() const {
  if (macFixture_) return macFixture_->input(clock_).bridgeEnabled;
  return bridgeEnabled_;
}

void MacAppModel::setBridgeSwitchIsOn(bool value) {
  if (!macFixture_) setBridgeEnabled(value);
}

std::string MacAppModel::displayedDeviceID() const { return macFixture_ ? std::string() : selectedDeviceID_; }

void MacAppModel::setDisplayedDeviceID(std::string value) {
  if (!macFixture_) setSelectedDeviceID(std::move(value));
}

std::string MacAppModel::displayedPeerID() const {
  if (!macFixture_) return selectedPeerID_;
  const auto peers = displayedTailnetPeers();
  return peers.empty() ? std::string() : peers.front().id;
}

void MacAppModel::setDisplayedPeerID(std::string value) {
  if (!macFixture_) setSelectedPeerID(std::move(value));
}

// The record row's menu and the clipboard.

std::vector<MacAppModel::MenuItem> MacAppModel::recordMenu(const DeviceServiceRecord& record) {
  std::vector<MenuItem> items{MenuItem{"Copy instance name", record.instanceName}};
  if (record.hostName) items.push_back(MenuItem{"Copy hostname", *record.hostName});
  return items;
}

void MacAppModel::copyToClipboard(std::string text) { clipboard_->copy(std::move(text)); }

std::vector<RecordDisplay> MacAppModel::recordsAt(const std::vector<RecordDisplay>& from, Date now) const {
  std::vector<RecordDisplay> result;
  result.reserve(from.size());
  for (const auto& display : from) result.push_back(RecordDisplay::at(display.record, now));
  return result;
}

}  // namespace wayferry
