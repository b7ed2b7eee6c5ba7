#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/bridge/bridge_controller.hpp"
#include "kit/bridge/testing/fake_services.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "kit/records/in_memory_repository.hpp"

namespace wayferry {
namespace {

using testing::CallLog;
using testing::FakePortForwarder;
using testing::FakeServiceAdvertiser;
using testing::TestLoop;

const Date kNow(800'000'000);
const std::string kLAN = "192.168.1.5";
const std::string kTailnet = "100.100.42.7";
const std::string kRP = "D1|_remotepairing._tcp";
const std::string kMD = "D1|_apple-mobdev2._tcp";

const std::string kMultipleDevices =
    "Select one device before starting the bridge; records from multiple devices cannot share a destination.";
const std::string kVersionMismatch = "Wayferry versions don't match. Use matching Mac and phone apps.";
const std::string kNoRemoteHost = "Configure a valid device Tailscale address before advertising.";
const std::string kNotActive = "The advertisement or one of its listeners is no longer active.";

DeviceServiceRecord record(std::string deviceID, CoreDeviceServiceType type, std::int64_t port, TimeInterval age,
                           std::vector<std::int64_t> tunnelPorts = {}) {
  DeviceServiceRecord r;
  r.deviceID = std::move(deviceID);
  r.deviceName = "iPhone";
  r.serviceType = type;
  r.instanceName = "instance-" + r.deviceID;
  r.hostName = r.deviceID + ".local.";
  r.port = port;
  r.observedTunnelPorts = std::move(tunnelPorts);
  r.capturedAt = kNow - age;
  r.protocolVersion = 1;
  return r;
}

// The usual device: its RemotePairing service with one tunnel port and its mobdev2 service.
std::vector<DeviceServiceRecord> oneDevice(TimeInterval age = 10) {
  return {record("D1", CoreDeviceServiceType::remotePairing, 62078, age, {32498}),
          record("D1", CoreDeviceServiceType::mobileDevice2, 49594, age)};
}

// Inputs the providers read; the test may change them between passes.
struct Environment {
  mutable std::mutex mutex;
  std::optional<std::string> remoteHost = kTailnet;
  std::optional<std::string> selectedDevice = std::nullopt;
  std::string localIP = kLAN;
  std::optional<std::string> localIPFailure;
  Date now = kNow;
  int clockCalls = 0;

  template <typename F>
  void change(F&& f) {
    std::lock_guard lock(mutex);
    f(*this);
  }
  int passes() const {
    std::lock_guard lock(mutex);
    return clockCalls;
  }
};

// A controller over an in-memory store, the two fakes (sharing one call log) and providers that
// read `environment`.
struct Harness {
  void build(std::vector<DeviceServiceRecord> records) {
    repository = InMemoryDeviceServiceRepository::create(loop.executor(), std::move(records));
    auto env = environment;
    controller = BridgeController::create(
        loop.executor(), repository, advertiser, forwarder,
        [env] {
          std::lock_guard lock(env->mutex);
          if (env->localIPFailure) throw BridgeError::unsupportedHost(*env->localIPFailure);
          return env->localIP;
        },
        [env] {
          std::lock_guard lock(env->mutex);
          return env->remoteHost;
        },
        [env] {
          std::lock_guard lock(env->mutex);
          return env->selectedDevice;
        },
        RecordLifetimePolicy::standard,
        [env] {
          std::lock_guard lock(env->mutex);
          ++env->clockCalls;
          return env->now;
        });
  }

  BridgeStatus status() { return loop.run(controller->status()); }
  AsyncStream<BridgeStatus> subscribe() { return loop.run(controller->statusUpdates()); }
  BridgeStatus next(AsyncStream<BridgeStatus>& stream) {
    auto value = loop.run(stream.next());
    if (!value) throw std::runtime_error("status stream ended");
    return *value;
  }
  void waitFor(const std::function<bool()>& condition) { loop.waitFor(condition, std::chrono::seconds(10)); }

  // What one pass asks of the fakes when the device's two records are already advertised.
  std::vector<std::string> steadyPass(const std::string& remoteHost = kTailnet, const std::string& local = kLAN) {
    return {"activeAdvertisements", "apply 32498,49594,62078 " + remoteHost + " " + local, "activeAdvertisements",
            "activePorts"};
  }

  TestLoop loop;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeServiceAdvertiser> advertiser = std::make_shared<FakeServiceAdvertiser>(log);
  std::shared_ptr<FakePortForwarder> forwarder = std::make_shared<FakePortForwarder>(log);
  std::shared_ptr<Environment> environment = std::make_shared<Environment>();
  std::shared_ptr<InMemoryDeviceServiceRepository> repository;
  std::shared_ptr<BridgeController> controller;
};

class BridgeControllerTest : public ::testing::Test, protected Harness {};

// ---- Switching on and off ----

TEST_F(BridgeControllerTest, StoppedControllerIgnoresRefreshAndStopStillTearsDownAndPublishesTwice) {
  build(oneDevice());
  auto statuses = subscribe();
  EXPECT_EQ(next(statuses), BridgeStatus{});

  loop.run(controller->refresh());
  EXPECT_EQ(status(), BridgeStatus{});
  EXPECT_EQ(environment->passes(), 0);
  EXPECT_TRUE(log->lines().empty());

  // stop() publishes at once, then again after its teardown, which the test holds in between.
  auto hold = advertiser->holdNext("withdrawAll");
  auto stopped = testing::spawnTask(loop.executor(), controller->stop());
  EXPECT_EQ(next(statuses), BridgeStatus{});
  waitFor([&] { return hold->hasArrived(); });
  hold->release();
  EXPECT_EQ(next(statuses), BridgeStatus{});
  loop.run(stopped->wait());
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"withdrawAll", "stopAll"}));

  // A stream opened while stopped also begins with the current status.
  auto later = subscribe();
  EXPECT_EQ(next(later), BridgeStatus{});
}

TEST_F(BridgeControllerTest, StartAdvertisesAndForwardsEveryLiveRecordAndReportsWhatIsActive) {
  build(oneDevice());
  loop.run(controller->start());

  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "activeAdvertisements",
                              "apply 32498,49594,62078 " + kTailnet + " " + kLAN,
                              "advertise " + kMD + " " + kLAN,
                              "advertise " + kRP + " " + kLAN,
                              "activeAdvertisements",
                              "activePorts",
                          }));
  const auto plans = forwarder->appliedPlans();
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0], ProxyPlan(oneDevice(), kTailnet, kLAN));
  EXPECT_EQ(status(), (BridgeStatus{true, {kMD, kRP}, {32498, 49594, 62078}, BridgeDiagnosis::prerequisitesMet,
                                    kNow, std::nullopt}));

  // A second start only takes and gives back the lock.
  log->clear();
  environment->change([](Environment& e) { e.now = kNow + 5; });
  loop.run(controller->start());
  EXPECT_TRUE(log->lines().empty());
  EXPECT_EQ(environment->passes(), 1);
  EXPECT_EQ(status().lastRefresh, kNow);

  // stop() withdraws and stops everything and leaves the diagnosis alone.
  loop.run(controller->stop());
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"withdrawAll", "stopAll"}));
  EXPECT_EQ(status(), (BridgeStatus{false, {}, {}, BridgeDiagnosis::prerequisitesMet, kNow, std::nullopt}));
  EXPECT_TRUE(advertiser->active().empty());
  EXPECT_TRUE(forwarder->activePortSet().empty());
}

// ---- What one pass decides ----

struct PassCase {
  const char* name;
  std::vector<DeviceServiceRecord> records;
  std::optional<std::string> selectedDevice;
  std::optional<std::string> remoteHost;
  // Expected:
  std::optional<std::string> lastError;
  BridgeDiagnosis diagnosis;
  std::vector<std::string> slots;
};

TEST_F(BridgeControllerTest, PassOutcomes) {
  auto withVersion = [](std::optional<std::int64_t> version) {
    auto records = oneDevice();
    records[1].protocolVersion = version;
    return records;
  };
  auto twoDevices = oneDevice();
  twoDevices.push_back(record("D2", CoreDeviceServiceType::remotePairing, 62078, 10, {1}));
  auto mixedAges = oneDevice(1799);
  mixedAges[1].capturedAt = kNow - 1800;

  const std::vector<PassCase> cases = {
      {"no records", {}, std::nullopt, kTailnet, std::nullopt, BridgeDiagnosis::noRecords, {}},
      {"two devices, no selection", twoDevices, std::nullopt, kTailnet, kMultipleDevices, BridgeDiagnosis::noRecords,
       {}},
      {"two devices, empty selection", twoDevices, "", kTailnet, std::nullopt, BridgeDiagnosis::noRecords, {}},
      {"two devices, one selected", twoDevices, "D1", kTailnet, std::nullopt, BridgeDiagnosis::prerequisitesMet,
       {kMD, kRP}},
      {"other protocol version", withVersion(2), std::nullopt, kTailnet, kVersionMismatch,
       BridgeDiagnosis::noRecords, {}},
      {"no protocol version", withVersion(std::nullopt), std::nullopt, kTailnet, std::nullopt,
       BridgeDiagnosis::prerequisitesMet, {kMD, kRP}},
      {"all expired", oneDevice(1800), std::nullopt, kTailnet, std::nullopt, BridgeDiagnosis::allRecordsExpired, {}},
      {"1799 s is still live", mixedAges, std::nullopt, kTailnet, std::nullopt, BridgeDiagnosis::recordsStale, {kRP}},
      {"no remote host", oneDevice(), std::nullopt, std::nullopt, kNoRemoteHost, BridgeDiagnosis::prerequisitesMet,
       {}},
      {"empty remote host", oneDevice(), std::nullopt, " \n", kNoRemoteHost, BridgeDiagnosis::prerequisitesMet, {}},
      {"private remote host", oneDevice(), std::nullopt, "192.168.1.20", kNoRemoteHost,
       BridgeDiagnosis::prerequisitesMet, {}},
      {"padded remote host", oneDevice(), std::nullopt, "  " + kTailnet + "\n", std::nullopt,
       BridgeDiagnosis::prerequisitesMet, {kMD, kRP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.environment->change([&](Environment& e) {
      e.selectedDevice = c.selectedDevice;
      e.remoteHost = c.remoteHost;
    });
    h.build(c.records);
    h.loop.run(h.controller->start());
    const auto result = h.status();

    EXPECT_TRUE(result.isRunning);
    EXPECT_EQ(result.lastError, c.lastError);
    EXPECT_EQ(result.diagnosis, c.diagnosis);
    EXPECT_EQ(result.advertisedSlots, c.slots);
    EXPECT_EQ(result.lastRefresh, kNow);
    EXPECT_EQ(std::set<std::string>(c.slots.begin(), c.slots.end()), h.advertiser->active());
    if (c.slots.empty()) {
      EXPECT_TRUE(result.forwardedPorts.empty());
      EXPECT_TRUE(h.forwarder->activePortSet().empty());
      // Refusals and passes without live records end in a teardown.
      const auto lines = h.log->lines();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                (std::vector<std::string>{"withdrawAll", "stopAll"}));
    } else {
      const auto plans = h.forwarder->appliedPlans();
      ASSERT_EQ(plans.size(), 1u);
      EXPECT_EQ(plans[0].remoteHost, kTailnet);
      EXPECT_EQ(plans[0].localAddress, kLAN);
    }

    // A stop clears the error and keeps the diagnosis.
    h.loop.run(h.controller->stop());
    EXPECT_EQ(h.status(), (BridgeStatus{false, {}, {}, c.diagnosis, kNow, std::nullopt}));
  }
}

TEST_F(BridgeControllerTest, CollaboratorFailuresBecomeTheLastErrorAndTearEverythingDown) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;
    std::string lastError;
  };
  const std::vector<Case> cases = {
      {"advertise fails",
       [](Harness& t) {
         t.advertiser->failNext("advertise", BridgeError::advertiseFailed(kRP, "registration refused"), kRP);
       },
       "registration refused"},
      {"apply fails",
       [](Harness& t) { t.forwarder->failNext("apply", BridgeError::forwardingFailed("port in use (98)")); },
       "port in use (98)"},
      {"no LAN address",
       [](Harness& t) {
         t.environment->change([](Environment& e) { e.localIPFailure = "no non-loopback IPv4 address found"; });
       },
       "no non-loopback IPv4 address found"},
      {"a port is missing",
       [](Harness& t) { t.forwarder->reportPorts(std::vector<std::int64_t>{32498, 62078}); },
       kNotActive},
      {"a port too many",
       [](Harness& t) { t.forwarder->reportPorts(std::vector<std::int64_t>{1, 32498, 49594, 62078}); },
       kNotActive},
      {"an advertisement is missing",
       [](Harness& t) { t.advertiser->reportActive(std::vector<std::string>{kRP}); }, kNotActive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    t.build(oneDevice());
    c.arrange(t);
    t.loop.run(t.controller->start());
    const auto result = t.status();
    EXPECT_EQ(result, (BridgeStatus{true, {}, {}, BridgeDiagnosis::prerequisitesMet, kNow, c.lastError}));
    const auto lines = t.log->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"withdrawAll", "stopAll"}));
    EXPECT_TRUE(t.advertiser->active().empty());
    EXPECT_TRUE(t.forwarder->activePortSet().empty());

    // The next pass starts again from nothing and succeeds.
    t.forwarder->reportPorts(std::nullopt);
    t.advertiser->reportActive(std::nullopt);
    t.environment->change([](Environment& e) { e.localIPFailure.reset(); });
    t.loop.run(t.controller->refresh());
    EXPECT_EQ(t.status().lastError, std::nullopt);
    EXPECT_EQ(t.status().advertisedSlots, (std::vector<std::string>{kMD, kRP}));
  }
}

// ---- Passes after the first ----

TEST_F(BridgeControllerTest, AddressChangeStartsAgainFromNothing) {
  build(oneDevice());
  loop.run(controller->start());

  struct Step {
    const char* name;
    std::function<void(Environment&)> change;
    std::string remoteHost;
    std::string localIP;
    bool startsAgain;
  };
  const std::vector<Step> steps = {
      {"same addresses", [](Environment&) {}, kTailnet, kLAN, false},
      {"new LAN address", [](Environment& e) { e.localIP = "10.0.0.8"; }, kTailnet, "10.0.0.8", true},
      {"new remote host", [](Environment& e) { e.remoteHost = "phone.tail1.ts.net"; }, "phone.tail1.ts.net",
       "10.0.0.8", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    log->clear();
    environment->change(step.change);
    loop.run(controller->refresh());
    std::vector<std::string> expected = steadyPass(step.remoteHost, step.localIP);
    if (step.startsAgain) {
      expected = {"withdrawAll",
                  "stopAll",
                  "activeAdvertisements",
                  "apply 32498,49594,62078 " + step.remoteHost + " " + step.localIP,
                  "advertise " + kMD + " " + step.localIP,
                  "advertise " + kRP + " " + step.localIP,
                  "activeAdvertisements",
                  "activePorts"};
    }
    EXPECT_EQ(log->lines(), expected);
    EXPECT_EQ(status().lastError, std::nullopt);
    EXPECT_EQ(status().advertisedSlots, (std::vector<std::string>{kMD, kRP}));
  }
}

TEST_F(BridgeControllerTest, DeadAdvertisementsChangedAndRemovedRecordsAreReconciled) {
  build(oneDevice());
  loop.run(controller->start());

  // An advertisement that died is advertised again; the other is left alone.
  advertiser->setActive({kRP});
  log->clear();
  loop.run(controller->refresh());
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"activeAdvertisements",
                                                     "apply 32498,49594,62078 " + kTailnet + " " + kLAN,
                                                     "advertise " + kMD + " " + kLAN, "activeAdvertisements",
                                                     "activePorts"}));

  // A record whose advertisement changed is withdrawn and advertised anew; a removed one is
  // withdrawn. Each change to the store triggers a pass of its own.
  auto moved = oneDevice()[0];
  moved.port = 62079;
  moved.capturedAt = kNow + 1;
  log->clear();
  loop.run(repository->save(moved));
  waitFor([&] { return environment->passes() == 3; });
  waitFor([&] { return log->lines().size() == 6; });
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"activeAdvertisements",
                                                     "apply 32498,49594,62079 " + kTailnet + " " + kLAN,
                                                     "withdraw " + kRP, "advertise " + kRP + " " + kLAN,
                                                     "activeAdvertisements", "activePorts"}));
  EXPECT_EQ(advertiser->advertised().back().first.port, 62079);

  log->clear();
  loop.run(repository->remove(kMD));
  waitFor([&] { return environment->passes() == 4; });
  waitFor([&] { return log->lines().size() == 5; });
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"withdraw " + kMD, "activeAdvertisements",
                                                     "apply 32498,62079 " + kTailnet + " " + kLAN,
                                                     "activeAdvertisements", "activePorts"}));
  EXPECT_EQ(status(), (BridgeStatus{true, {kRP}, {32498, 62079}, BridgeDiagnosis::prerequisitesMet, kNow,
                                    std::nullopt}));
}

TEST_F(BridgeControllerTest, BurstOfChangesRunsOnePassPerChangeOneAfterTheOther) {
  build(oneDevice());
  loop.run(controller->start());
  log->clear();

  // Saving the stored copy again stores it with a higher revision and reports a change each time.
  auto same = oneDevice()[0];
  for (int i = 0; i < 3; ++i) same = loop.run(repository->save(same));
  EXPECT_EQ(same.revision, 3);
  waitFor([&] { return environment->passes() == 4 && log->lines().size() == 12; });

  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    const auto pass = steadyPass();
    expected.insert(expected.end(), pass.begin(), pass.end());
  }
  EXPECT_EQ(log->lines(), expected);

  // After a stop no change starts a pass.
  loop.run(controller->stop());
  loop.run(repository->save(same));
  loop.run(controller->status());
  EXPECT_EQ(environment->passes(), 4);
}

TEST_F(BridgeControllerTest, StopDuringAPassEndsItWithoutAnErrorAndPublishesThreeStoppedStatuses) {
  build(oneDevice());
  loop.run(controller->start());
  auto statuses = subscribe();
  const auto running = next(statuses);
  ASSERT_TRUE(running.isRunning);

  // A second pass, parked inside the forwarder.
  environment->change([](Environment& e) { e.now = kNow + 60; });
  log->clear();
  auto applying = forwarder->holdNext("apply");
  auto pass = testing::spawnTask(loop.executor(), controller->refresh());
  waitFor([&] { return applying->hasArrived(); });

  // Another refresh queues for the lock behind the pass; it must not run once the bridge is off.
  auto queued = testing::spawnTask(loop.executor(), controller->refresh());

  // 1. stop() says so at once, everything else as it was.
  auto stopping = testing::spawnTask(loop.executor(), controller->stop());
  auto first = running;
  first.isRunning = false;
  EXPECT_EQ(next(statuses), first);

  // 2. The pass notices and ends through the error path, without setting an error.
  auto passTeardown = advertiser->holdNext("withdrawAll");
  applying->release();
  waitFor([&] { return passTeardown->hasArrived(); });
  auto stopTeardown = advertiser->holdNext("withdrawAll");
  passTeardown->release();
  EXPECT_EQ(next(statuses),
            (BridgeStatus{false, {}, {}, BridgeDiagnosis::prerequisitesMet, kNow + 60, std::nullopt}));

  // 3. stop()'s own teardown.
  waitFor([&] { return stopTeardown->hasArrived(); });
  stopTeardown->release();
  EXPECT_EQ(next(statuses),
            (BridgeStatus{false, {}, {}, BridgeDiagnosis::prerequisitesMet, kNow + 60, std::nullopt}));
  loop.run(pass->wait());
  loop.run(queued->wait());
  loop.run(stopping->wait());
  EXPECT_EQ(environment->passes(), 2);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"activeAdvertisements",
                                                     "apply 32498,49594,62078 " + kTailnet + " " + kLAN,
                                                     "withdrawAll", "stopAll", "withdrawAll", "stopAll"}));

  EXPECT_TRUE(advertiser->active().empty());
  EXPECT_TRUE(forwarder->activePortSet().empty());
}

}  // namespace
}  // namespace wayferry
