#pragma once
// In-memory doubles of the model's platform seams, and scriptable stand-ins for the record store,
// CoreDevice and Tailscale. Every member is thread-safe.
//
// Scripted services answer with the value or error last set; holdNext() makes the next call park
// until the test releases the returned gate, so a test can change the model while the call is out.

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WayferryMac/model/host_probes.hpp"
#include "WayferryMac/model/platform_seams.hpp"
#include "kit/core/one_shot.hpp"
#include "kit/records/in_memory_repository.hpp"
#include "kit/records/repository.hpp"

namespace wayferry::testing {

class InMemorySettingsStore final : public SettingsStore {
public:
  std::optional<std::string> text(std::string_view key) const override;
  void setText(std::string_view key, std::string value) override;

  // Every key read and every write, in order.
  std::vector<std::string> reads() const;
  std::vector<std::pair<std::string, std::string>> writes() const;
  void clearLog();
  // Stores a value that is not text (reads as missing).
  void setNonText(std::string key);

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> values_;
  mutable std::vector<std::string> reads_;
  std::vector<std::pair<std::string, std::string>> writes_;
};

class RecordingWorkspace final : public Workspace {
public:
  void open(std::string url) override;
  std::optional<std::string> applicationURL(std::string_view bundleIdentifier) override;
  bool fileExists(std::string_view path) override;

  void install(std::string bundleIdentifier, std::string url);
  void addFile(std::string path);
  std::vector<std::string> opened() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> applications_;
  std::set<std::string, std::less<>> files_;
  std::vector<std::string> opened_;
};

class RecordingClipboard final : public Clipboard {
public:
  void copy(std::string text) override;
  std::optional<std::string> contents() const;

private:
  mutable std::mutex mutex_;
  std::optional<std::string> contents_;
};

class RecordingApplication final : public ApplicationControl {
public:
  void terminate() override { ++terminations_; }
  int terminations() const { return terminations_.load(); }

private:
  std::atomic<int> terminations_{0};
};

// A gate a scripted call parks at until the test opens it.
class Gate {
public:
  bool hasArrived() const { return arrived_.load(); }
  void open() { shot_->resume(); }

private:
  friend class Script;
  std::atomic<bool> arrived_{false};
  std::shared_ptr<OneShot<void>> shot_ = OneShot<void>::create();
};

// Holds and counts for one scripted operation.
class Script {
public:
  std::shared_ptr<Gate> holdNext();
  int calls() const { return calls_.load(); }
  // Counts the call and parks at a scheduled hold.
  asio::awaitable<void> enter();

private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Gate>> holds_;
  std::atomic<int> calls_{0};
};

// The in-memory store, with scripted failures, account state and unreadable host status, and a log
// of the host status records saved through it.
class ScriptedRepository final : public DeviceServiceRepository {
public:
  explicit ScriptedRepository(asio::any_io_executor executor);

  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord record) override;
  asio::awaitable<void> remove(std::string recordID) override;
  asio::awaitable<std::vector<DeviceServiceRecord>> records() override;
  asio::awaitable<void> refresh() override;
  asio::awaitable<AsyncStream<RepositoryChange>> changes() override;
  asio::awaitable<AccountAvailability> accountAvailability() override;
  asio::awaitable<HostStatusRecord> saveHostStatus(HostStatusRecord record) override;
  asio::awaitable<std::vector<HostStatusRecord>> hostStatuses() override;
  asio::awaitable<bool> hasUnreadableHostStatus() override;

  const std::shared_ptr<InMemoryDeviceServiceRepository>& store() const { return store_; }
  // Failures stay until cleared with nullptr.
  void failRefresh(std::exception_ptr error);
  void failRecords(std::exception_ptr error);
  void failHostStatus(std::exception_ptr error);
  void setAccount(AccountAvailability account);
  void setUnreadableHostStatus(bool unreadable);
  std::vector<HostStatusRecord> savedHostStatuses() const;
  Script& refreshScript() { return refreshScript_; }

private:
  std::shared_ptr<InMemoryDeviceServiceRepository> store_;
  mutable std::mutex mutex_;
  std::exception_ptr refreshFailure_;
  std::exception_ptr recordsFailure_;
  std::exception_ptr hostFailure_;
  AccountAvailability account_ = AccountAvailability::available();
  bool unreadable_ = false;
  std::vector<HostStatusRecord> saved_;
  Script refreshScript_;
};

class ScriptedCoreDevice final : public CoreDeviceProbe {
public:
  asio::awaitable<CoreDeviceInventory> inventory(bool observedWhileBridgeRunning, Date observedAt) override;
  asio::awaitable<CoreDeviceConnection> connection(std::string deviceID) override;

  void setInventory(CoreDeviceInventory inventory);
  void failInventory(std::exception_ptr error);
  // The connection of the next checks: connected or not, for whatever device is asked.
  void setConnected(bool connected);
  void failConnection(std::exception_ptr error);
  std::vector<std::string> askedDevices() const;
  Script& inventoryScript() { return inventoryScript_; }
  Script& connectionScript() { return connectionScript_; }

private:
  mutable std::mutex mutex_;
  CoreDeviceInventory inventory_;
  std::exception_ptr inventoryFailure_;
  bool connected_ = true;
  std::exception_ptr connectionFailure_;
  std::vector<std::string> asked_;
  Script inventoryScript_;
  Script connectionScript_;
};

class ScriptedTailscale final : public TailscaleProbe {
public:
  asio::awaitable<std::vector<TailscalePeer>> peers() override;

  void setPeers(std::vector<TailscalePeer> peers);
  void fail(std::exception_ptr error);
  Script& script() { return script_; }

private:
  mutable std::mutex mutex_;
  std::vector<TailscalePeer> peers_;
  std::exception_ptr failure_;
  Script script_;
};

}  // namespace wayferry::testing
