#pragma once
// The model on doubles for tests: a test loop whose strand is the main executor, virtual time for
// the loops (the model's dates follow it), in-memory settings, a scripted store, scripted CoreDevice
// and Tailscale, and fake advertiser and forwarder under a real bridge controller.

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <asio/post.hpp>

#include "WayferryMac/model/mac_app_model.hpp"
#include "WayferryMac/model/testing/model_doubles.hpp"
#include "kit/bridge/testing/fake_services.hpp"
#include "kit/core/testing/test_loop.hpp"

namespace wayferry::testing {

inline DeviceServiceRecord makeRecord(std::string deviceID, std::string deviceName, CoreDeviceServiceType type,
                                      Date capturedAt) {
  DeviceServiceRecord record(deviceID, deviceName, std::nullopt, type, deviceName + " service", TXTRecord{},
                             deviceID + ".local.", 49152, {}, std::nullopt, capturedAt, 1);
  if (type == CoreDeviceServiceType::remotePairing) record.observedTunnelPorts = {55001};
  record.protocolVersion = 1;
  record.sessionID = "session-" + deviceID;
  return record;
}

inline TailscalePeer makePeer(std::string id, std::string address, bool online) {
  return TailscalePeer{id, "peer-" + id, std::move(address), online, "iOS"};
}

struct ModelHarness {
  TestLoop loop;
  MainExecutor main = makeStrandMainExecutor(loop.executor());
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  Date base{800'000'000};
  std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
  std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingApplication> application = std::make_shared<RecordingApplication>();
  std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>(loop.executor());
  std::shared_ptr<ScriptedCoreDevice> coreDevice = std::make_shared<ScriptedCoreDevice>();
  std::shared_ptr<ScriptedTailscale> tailscale = std::make_shared<ScriptedTailscale>();
  std::shared_ptr<FakeServiceAdvertiser> advertiser = std::make_shared<FakeServiceAdvertiser>();
  std::shared_ptr<FakePortForwarder> forwarder = std::make_shared<FakePortForwarder>();
  std::vector<std::string> arguments{"Wayferry"};
  std::shared_ptr<MacAppModel> model;

  Date now() const {
    return base + std::chrono::duration<double>(time->now().time_since_epoch()).count();
  }

  MacAppModelEnvironment environment() {
    MacAppModelEnvironment environment;
    environment.main = main;
    environment.kit = loop.executor();
    environment.arguments = arguments;
    environment.settings = settings;
    environment.workspace = workspace;
    environment.clipboard = clipboard;
    environment.application = application;
    environment.time = time;
    environment.now = [time = time, base = base] {
      return base + std::chrono::duration<double>(time->now().time_since_epoch()).count();
    };
    environment.buildIdentity = "1.0 (7) sha256:test";
    environment.coreDevice = coreDevice;
    environment.tailscale = tailscale;
    environment.makeAdvertiser = [advertiser = advertiser](std::string) { return advertiser; };
    environment.forwarder = forwarder;
    environment.localIPProvider = [] { return std::string("198.18.0.1"); };
    return environment;
  }

  // Builds the model on the scripted store (or the model's own choice).
  std::shared_ptr<MacAppModel>& make(bool injectRepository = true) {
    model = MacAppModel::create(environment(), injectRepository ? repository : nullptr);
    return model;
  }

  // Runs `f` on the main executor and waits for it. One instantiation serves every call, which
  // keeps the tests' compile times down.
  void onMainErased(std::function<void()> f) {
    auto shot = OneShot<void>::create();
    asio::post(main, [shot, f = std::move(f)] {
      try {
        f();
        shot->resume();
      } catch (...) {
        shot->fail(std::current_exception());
      }
    });
    loop.run(shot->wait());
  }

  // Runs `f` on the main executor and returns its result.
  template <typename F>
  auto onMain(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      onMainErased(std::function<void()>(std::move(f)));
    } else {
      std::optional<R> result;
      onMainErased([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return loop.run(std::move(task));
  }

  // Waits until every task of the bridge switch has ended.
  void settle() {
    loop.waitFor([this] { return model->pendingSwitchTasks() == 0; }, std::chrono::seconds(10));
    onMain([] {});
  }

  std::vector<HostStatusRecord> published() const { return repository->savedHostStatuses(); }

  void saveRecords(std::vector<DeviceServiceRecord> records) {
    for (auto& record : records) loop.run(repository->store()->save(std::move(record)));
  }
};

}  // namespace wayferry::testing
