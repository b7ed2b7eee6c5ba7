#pragma once
// MacAppModel: the Mac app's one model object. It owns the record store, the bridge, the CoreDevice
// and Tailscale probes, holds every piece of state the panel and the menu-bar label show, runs the
// background loops, keeps the user's per-device choices in the settings store and publishes the
// Mac's host status.
//
// Confined to the main executor: every member is called there, and every coroutine of the model
// runs there and resumes there after awaiting a kit operation. Overlapping work is refused with
// busy flags (isSyncing, isCheckingCoreDevice, isLoadingTailnet, isCheckingNow and the
// verification's in-flight mark), never queued, except that Check Now's verification waits for a
// check in flight.
//
// Observation: every write of an observed field goes through its setter, which compares the new
// value with the held one and tells the observers once, on the main executor, only when they
// differ (the verification state, its waiters and the task list notify on every change). The
// setters of the selected device, the peer, the device address, the paired device and the bridge
// switch also run their change steps, whoever assigns them.
//
// Selections are persisted per device under "Wayferry.tailnetPeer.", "Wayferry.remoteHost." and
// "Wayferry.pairedDevice." followed by the selected device's id; the selected device under
// "Wayferry.selectedDevice" and the Mac's host id under "Wayferry.hostID". The bridge's providers
// read them from the settings store on the kit executor. With a fixture ("--mac-state") the model
// shows canned state: it reads and writes no setting, runs no background work and publishes no
// host status.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "WayferryMac/model/host_probes.hpp"
#include "WayferryMac/model/platform_seams.hpp"
#include "WayferryMac/model/record_display.hpp"
#include "kit/bridge/bridge_controller.hpp"
#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/service_protocols.hpp"
#include "kit/core/date.hpp"
#include "kit/core/main_executor.hpp"
#include "kit/core/one_shot.hpp"
#include "kit/core/time_source.hpp"
#include "kit/probes/direct_availability.hpp"
#include "kit/probes/paired_device.hpp"
#include "kit/probes/tailscale_peer.hpp"
#include "kit/probes/verification_keep_alive.hpp"
#include "kit/readiness/mac_readiness.hpp"
#include "kit/readiness/mac_readiness_fixture.hpp"
#include "kit/records/host_status_record.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {

// The observed fields, in declaration order.
enum class ModelField : std::uint8_t {
  records,
  bridgeStatus,
  lastSyncError,
  lastSyncedAt,
  isSyncing,
  clock,
  pairedDevices,
  directObservations,
  tailnetDevices,
  isLoadingTailnet,
  tailnetError,
  hostTailscaleState,
  hostStatusError,
  hostStatusReadError,
  iCloudAccountAvailable,
  selectedPeerID,
  isCheckingCoreDevice,
  isCheckingNow,
  verification,
  verificationWaiters,
  inventoryError,
  bridgeEnabled,
  selectedDeviceID,
  remoteHost,
  pairedDeviceID,
  started,
  tasks,
};

// One background task of the model. Cancelling it requests its stop; it ends at its next wait.
class ModelTask {
public:
  explicit ModelTask(std::string name) : name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }
  void cancel() { stop_.request_stop(); }
  std::stop_token token() const { return stop_.get_token(); }
  bool isFinished() const noexcept { return finished_.load(); }
  void markFinished() noexcept { finished_.store(true); }

private:
  std::string name_;
  std::stop_source stop_;
  std::atomic<bool> finished_{false};
};

// Everything the model is built from. Empty members take the production default.
struct MacAppModelEnvironment {
  MainExecutor main;                          // required: where the model runs
  asio::any_io_executor kit;                  // required: where the services run
  std::vector<std::string> arguments;         // the process's arguments, program path first
  std::shared_ptr<SettingsStore> settings;    // required
  std::shared_ptr<Workspace> workspace;       // required
  std::shared_ptr<Clipboard> clipboard;       // required
  std::shared_ptr<ApplicationControl> application;  // required

  std::shared_ptr<TimeSource> time;           // the loops' sleeps; real timers on `kit`
  Clock now;                                  // the current date; the system clock
  std::optional<std::string> buildIdentity;   // of this program's executable
  std::shared_ptr<CoreDeviceProbe> coreDevice;  // `xcrun devicectl`
  std::shared_ptr<TailscaleProbe> tailscale;    // the `tailscale` tool
  // The DNS-SD advertiser for an ownership token; the Avahi advertiser.
  std::function<std::shared_ptr<ServiceAdvertising>(std::string ownershipToken)> makeAdvertiser;
  std::shared_ptr<PortForwarding> forwarder;  // the TCP/UDP forwarder
  // Threads of the TCP/UDP forwarder that move the bytes; 0: one per core, at most 8.
  unsigned forwardingThreads = 0;
  // The Mac's LAN address; the first IPv4 address of the default-route interface, else of any.
  BridgeController::LocalIPProvider localIPProvider;
  // The store used when none is injected and no fixture runs; makeOwnRepository (own_repository.hpp).
  std::function<std::shared_ptr<DeviceServiceRepository>()> makeOwnRepository;
  // The timers of the two limits below; real timers on `kit`. Kept apart from `time`, so that the
  // limits run on a real clock even where a test drives the loops with virtual time.
  std::shared_ptr<TimeSource> limitTime;
  // How long stop() waits for the bridge to stop, and then for the last host status save, before
  // it gives up on that step.
  TimeSource::Duration stopStepLimit = std::chrono::seconds(3);
  // How long a store call of a sync or of a host status save may go unanswered before the model
  // shows storeStalledText in that work's error field.
  TimeSource::Duration storeStallLimit = std::chrono::seconds(5);
};

class MacAppModel : public std::enable_shared_from_this<MacAppModel> {
  struct Private {};

public:
  using Observer = std::function<void(ModelField)>;

  static constexpr std::chrono::seconds syncInterval{30};
  static constexpr std::chrono::seconds clockInterval{5};
  // The System Settings pane of the user's Apple Account.
  static constexpr const char* accountSettingsLink = "x-apple.systempreferences:com.apple.systempreferences.AppleIDSettings";
  static constexpr const char* disabledSyncText =
      "iCloud sync is disabled in this development build; no device records can arrive.";
  static constexpr const char* unreadableHostStatusText =
      "Some Mac status couldn't be read from iCloud. Device records are still syncing.";
  // Shown as the sync error (or the host status error) while a store call has gone unanswered for
  // longer than the stall limit; the call's own outcome replaces it when it comes.
  static constexpr const char* storeStalledText = "iCloud isn't answering. Wayferry keeps waiting for it.";

  // Builds the model and its services; never fails. `repository` replaces the store the model
  // would choose (its own, or an empty in-memory store with a fixture).
  static std::shared_ptr<MacAppModel> create(MacAppModelEnvironment environment,
                                             std::shared_ptr<DeviceServiceRepository> repository = nullptr);
  MacAppModel(Private, MacAppModelEnvironment environment, std::shared_ptr<DeviceServiceRepository> repository);
  ~MacAppModel();
  MacAppModel(const MacAppModel&) = delete;
  MacAppModel& operator=(const MacAppModel&) = delete;

  // Observation. Observers are called on the main executor after the store, once per change.
  int addObserver(Observer observer);
  void removeObserver(int token);
  // Number of notifications so far.
  std::uint64_t changeCount() const noexcept { return changeCount_; }

  // Stored state, in declaration order.
  const std::vector<RecordDisplay>& records() const { return records_; }
  const BridgeStatus& bridgeStatus() const { return bridgeStatus_; }
  const std::optional<std::string>& lastSyncError() const { return lastSyncError_; }
  const std::optional<Date>& lastSyncedAt() const { return lastSyncedAt_; }
  bool isSyncing() const { return isSyncing_; }
  Date clock() const { return clock_; }
  const std::vector<PairedDevice>& pairedDevices() const { return pairedDevices_; }
  const std::vector<DirectAvailability>& directObservations() const { return directObservations_; }
  const std::vector<TailscalePeer>& tailnetDevices() const { return tailnetDevices_; }
  bool isLoadingTailnet() const { return isLoadingTailnet_; }
  const std::optional<std::string>& tailnetError() const { return tailnetError_; }
  HostTailscaleState hostTailscaleState() const { return hostTailscaleState_; }
  const std::optional<std::string>& hostStatusError() const { return hostStatusError_; }
  const std::optional<std::string>& hostStatusReadError() const { return hostStatusReadError_; }
  const std::string& hostLaunchID() const { return hostLaunchID_; }
  const std::string& buildIdentity() const { return buildIdentity_; }
  // This Mac's persistent id, read from (or first created in) the settings on first use.
  const std::string& hostID();
  std::optional<bool> iCloudAccountAvailable() const { return iCloudAccountAvailable_; }
  const std::string& selectedPeerID() const { return selectedPeerID_; }
  bool isCheckingCoreDevice() const { return isCheckingCoreDevice_; }
  bool isCheckingNow() const { return isCheckingNow_; }
  const VerificationKeepAlive& verification() const { return verification_; }
  std::size_t verificationWaiterCount() const { return verificationWaiters_.size(); }
  const std::optional<std::string>& inventoryError() const { return inventoryError_; }
  bool cloudKitDisabled() const { return cloudKitDisabled_; }
  bool bridgeEnabled() const { return bridgeEnabled_; }
  const std::string& selectedDeviceID() const { return selectedDeviceID_; }
  const std::string& remoteHost() const { return remoteHost_; }
  const std::string& pairedDeviceID() const { return pairedDeviceID_; }
  const std::shared_ptr<DeviceServiceRepository>& repository() const { return repository_; }
  const std::shared_ptr<BridgeController>& bridge() const { return bridge_; }
  const std::shared_ptr<CoreDeviceProbe>& verifier() const { return verifier_; }
  const std::shared_ptr<TailscaleProbe>& tailscale() const { return tailscale_; }
  bool started() const { return started_; }
  const std::vector<std::shared_ptr<ModelTask>>& tasks() const { return tasks_; }
  const std::optional<MacReadinessFixture>& macFixture() const { return macFixture_; }

  // Setters of the observed fields (see the setter rule above).
  void setRecords(std::vector<RecordDisplay> value);
  void setBridgeStatus(BridgeStatus value);
  void setLastSyncError(std::optional<std::string> value);
  void setLastSyncedAt(std::optional<Date> value);
  void setIsSyncing(bool value);
  void setClock(Date value);
  void setPairedDevices(std::vector<PairedDevice> value);
  void setDirectObservations(std::vector<DirectAvailability> value);
  void setTailnetDevices(std::vector<TailscalePeer> value);
  void setIsLoadingTailnet(bool value);
  void setTailnetError(std::optional<std::string> value);
  void setHostTailscaleState(HostTailscaleState value);
  void setHostStatusError(std::optional<std::string> value);
  void setHostStatusReadError(std::optional<std::string> value);
  void setICloudAccountAvailable(std::optional<bool> value);
  // Change step when it differs: bridge off, persisted for the selected device, address derived.
  void setSelectedPeerID(std::string value);
  void setIsCheckingCoreDevice(bool value);
  void setIsCheckingNow(bool value);
  void setInventoryError(std::optional<std::string> value);
  // Change hook when it differs: verification cleared, the bridge started or stopped in a task of
  // its own, then the host status published.
  void setBridgeEnabled(bool value);
  // Change step when it differs: bridge off, persisted, the new device's choices loaded.
  void setSelectedDeviceID(std::string value);
  // Change step when it differs: bridge off, persisted for the selected device, verification cleared.
  void setRemoteHost(std::string value);
  // Change step on every assignment: persisted for the selected device, verification cleared.
  void setPairedDeviceID(std::string value);

  // Clears the last verification result; a check in flight stays marked.
  void resetVerification();
  // Takes `remoteHost` from the selected peer's online address (empty text when it has none); with
  // a peer chosen but no address, switches the bridge off and clears the verification.
  void applySelectedPeerAddress();

  // Derived values, computed afresh on every read.
  std::vector<SyncedDevice> syncedDevices() const;
  std::vector<RecordDisplay> selectedDeviceRecords() const;
  std::optional<std::string> selectedDeviceName() const;
  std::optional<RecordDisplay> oldestRecord() const;
  std::optional<PairedDevice> suggestedPairedDevice() const;
  std::optional<DirectAvailability> matchingDirectObservation() const;
  std::optional<DirectAvailability> directAvailability() const;
  bool hasIncompatibleDevice() const;
  MacReadinessInput readinessInput() const;
  std::string panelTitle() const;
  bool canEnableBridge() const;
  std::vector<TailscalePeer> displayedTailnetPeers() const;
  // "iPad" when the selected device's name contains "ipad" in any letter case, else "iPhone".
  std::string deviceKind() const;
  // The readiness report of the current state, computed afresh.
  MacReadinessReport readinessReport() const;

  // Panel values; with a fixture they show canned state and ignore assignments.
  bool bridgeSwitchIsOn() const;
  void setBridgeSwitchIsOn(bool value);
  std::string displayedDeviceID() const;
  void setDisplayedDeviceID(std::string value);
  std::string displayedPeerID() const;
  void setDisplayedPeerID(std::string value);

  // Lifecycle. start() launches the four background tasks once (none with a fixture); stop()
  // switches the bridge off, cancels the tasks, stops the bridge and publishes that the Mac is not
  // running. stop() is bounded: the bridge's stop and the last save get the stop step limit each;
  // a step still waiting then is left running and named in abandonedAtStop().
  asio::awaitable<void> start();
  asio::awaitable<void> stop();
  // What the last stop() gave up waiting for, one phrase each ("the bridge to stop (gave up after
  // 3 s)", "a sync's store call (still unanswered)"): the steps past their limit, then the kinds
  // of the model's store calls still out. Empty when everything had ended.
  const std::vector<std::string>& abandonedAtStop() const { return abandonedAtStop_; }

  // Refreshes; none throws, each records its failure in the model.
  asio::awaitable<void> sync();
  asio::awaitable<void> refreshInventory();
  asio::awaitable<void> refreshTailnet();

  // Proves through CoreDevice that the paired device is reached over the bridge.
  asio::awaitable<void> verifyConnection(bool afterInFlight);
  // Writes the host status record; the running flag follows `started` when none is given.
  asio::awaitable<void> publishHostStatus(std::optional<bool> isRunning);

  // The panel's actions.
  asio::awaitable<void> verifyIfNeeded();
  asio::awaitable<void> perform(MacReadinessAction action);
  void openTailscaleApp();
  // The record row's context menu: "Copy instance name", and "Copy hostname" for a record with a
  // host name, each with the text it copies.
  struct MenuItem {
    std::string title;
    std::string text;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
  };
  static std::vector<MenuItem> recordMenu(const DeviceServiceRecord& record);
  void copyToClipboard(std::string text);
  // Quit: stops the model (bounded, see stop()), then asks the application to end.
  asio::awaitable<void> quit();

  // What the bridge's providers answer from the settings: the selected device's stored address
  // (none without a selected device; empty text when nothing is stored for it), and the selected
  // device (empty text when none is stored).
  static std::optional<std::string> storedRemoteHost(const SettingsStore& settings);
  static std::string storedSelectedDevice(const SettingsStore& settings);

  // The bridge status consumer's rule: the verification stands only when the incoming status runs
  // without an error and advertises and forwards exactly what the held status did, in order.
  static bool statusKeepsVerification(const BridgeStatus& held, const BridgeStatus& incoming);

  // Switch tasks launched by the bridge switch that have not ended yet.
  int pendingSwitchTasks() const { return pendingSwitchTasks_.load(); }

private:
  using Self = std::shared_ptr<MacAppModel>;
  using Weak = std::weak_ptr<MacAppModel>;
  class StoreWatch;

  template <typename T>
  bool assign(T& field, T value, ModelField which);
  void notify(ModelField which);
  void changeVerification(const std::function<void(VerificationKeepAlive&)>& change);

  std::string setting(const std::string& key) const;
  void persist(const std::string& key, std::string value);
  void switchBridgeOff();
  void launchSwitchTask();
  std::vector<RecordDisplay> recordsAt(const std::vector<RecordDisplay>& from, Date now) const;

  static asio::awaitable<void> startBody(Self self);
  static asio::awaitable<void> stopBody(Self self);
  static asio::awaitable<void> syncBody(Self self);
  static asio::awaitable<void> refreshInventoryBody(Self self);
  static asio::awaitable<void> refreshTailnetBody(Self self);
  static asio::awaitable<void> verifyConnectionBody(Self self, bool afterInFlight);
  static asio::awaitable<void> publishHostStatusBody(Self self, std::optional<bool> isRunning);
  static asio::awaitable<void> verifyIfNeededBody(Self self);
  static asio::awaitable<void> performBody(Self self, MacReadinessAction action);
  static asio::awaitable<void> quitBody(Self self);
  static asio::awaitable<void> switchTask(Self self);
  static asio::awaitable<void> statusConsumer(Weak model, std::shared_ptr<BridgeController> bridge,
                                              std::shared_ptr<ModelTask> task);
  static asio::awaitable<void> syncLoop(Weak model, std::shared_ptr<ModelTask> task);
  static asio::awaitable<void> clockLoop(Weak model, std::shared_ptr<ModelTask> task);
  static asio::awaitable<void> firstInventory(Weak model, std::shared_ptr<ModelTask> task);
  static asio::awaitable<void> runTask(asio::awaitable<void> body, std::shared_ptr<ModelTask> task);
  static asio::awaitable<bool> stopBridgeStep(Self self);
  static asio::awaitable<bool> finalPublishStep(Self self);

  // Services and settings of the environment.
  const MainExecutor main_;
  const asio::any_io_executor kit_;
  const std::shared_ptr<SettingsStore> settings_;
  const std::shared_ptr<Workspace> workspace_;
  const std::shared_ptr<Clipboard> clipboard_;
  const std::shared_ptr<ApplicationControl> application_;
  std::shared_ptr<TimeSource> time_;
  Clock now_;
  const std::shared_ptr<TimeSource> limitTime_;
  const TimeSource::Duration stopStepLimit_;
  const TimeSource::Duration storeStallLimit_;

  std::map<int, Observer> observers_;
  int nextObserver_ = 0;
  std::uint64_t changeCount_ = 0;
  std::atomic<int> pendingSwitchTasks_{0};
  // The model's store calls still out, by kind ("a sync's store call"), and the last stop's report.
  std::map<std::string, int> storeCallsOut_;
  std::vector<std::string> abandonedAtStop_;

  // The fields, in declaration order.
  std::vector<RecordDisplay> records_;
  BridgeStatus bridgeStatus_;
  std::optional<std::string> lastSyncError_;
  std::optional<Date> lastSyncedAt_;
  bool isSyncing_ = false;
  Date clock_;
  std::vector<PairedDevice> pairedDevices_;
  std::vector<DirectAvailability> directObservations_;
  std::vector<TailscalePeer> tailnetDevices_;
  bool isLoadingTailnet_ = false;
  std::optional<std::string> tailnetError_;
  HostTailscaleState hostTailscaleState_ = HostTailscaleState::unknown;
  std::optional<std::string> hostStatusError_;
  std::optional<std::string> hostStatusReadError_;
  std::string hostLaunchID_;
  std::string buildIdentity_;
  std::optional<std::string> hostID_;
  std::optional<bool> iCloudAccountAvailable_;
  std::string selectedPeerID_;
  bool isCheckingCoreDevice_ = false;
  bool isCheckingNow_ = false;
  VerificationKeepAlive verification_;
  std::vector<std::shared_ptr<OneShot<void>>> verificationWaiters_;
  std::optional<std::string> inventoryError_;
  bool cloudKitDisabled_ = false;
  bool bridgeEnabled_ = false;
  std::string selectedDeviceID_;
  std::string remoteHost_;
  std::string pairedDeviceID_;
  std::shared_ptr<DeviceServiceRepository> repository_;
  std::shared_ptr<BridgeController> bridge_;
  std::shared_ptr<CoreDeviceProbe> verifier_;
  std::shared_ptr<TailscaleProbe> tailscale_;
  bool started_ = false;
  std::vector<std::shared_ptr<ModelTask>> tasks_;
  std::optional<MacReadinessFixture> macFixture_;
};

// The setter rule: an equal value changes nothing and tells nobody.
template <typename T>
bool MacAppModel::assign(T& field, T value, ModelField which) {
  if (field == value) return false;
  field = std::move(value);
  notify(which);
  return true;
}

}  // namespace wayferry
