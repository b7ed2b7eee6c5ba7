// The model's asynchronous work on doubles with virtual time: start and stop, the loops' cadence,
// the bridge status consumer, sync, inventory and Tailscale refreshes, connection verification,
// host status publication, the bridge switch and the panel's actions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WayferryMac/model/model_test_support.hpp"
#include "kit/probes/tailscale_app_location.hpp"

namespace wayferry::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::seconds;

class ModelWorkTest : public ::testing::Test {
protected:
  ModelHarness h;

  // Device "A" with two records in the store, chosen with a manual address and a paired device.
  void deviceReady() {
    h.settings->setText("Wayferry.selectedDevice", "A");
    h.settings->setText("Wayferry.remoteHost.A", "100.100.42.7");
    h.settings->setText("Wayferry.pairedDevice.A", "core-a");
    h.saveRecords({makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::mobileDevice2, h.now()),
                   makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now())});
    h.tailscale->setPeers({makePeer("p1", "100.100.42.7", true)});
    h.make();
    h.run(h.model->sync());
  }

  // deviceReady with the switch on, the bridge running and its status taken in by the model.
  void bridgeOn() {
    deviceReady();
    h.onMain([&] { h.model->setBridgeEnabled(true); });
    h.settle();
    const auto status = h.loop.run(h.model->bridge()->status());
    h.onMain([&] { h.model->setBridgeStatus(status); });
  }

  void verified() {
    h.run(h.model->verifyConnection(false));
    ASSERT_TRUE(h.onMain([&] { return h.model->verification().verifiedConnectedAt().has_value(); }));
  }

  template <typename F>
  auto main(F f) {
    return h.onMain(std::move(f));
  }
};

// Start, stop and the loops.

TEST_F(ModelWorkTest, StartLaunchesFourTasksOnceAndStopEndsThemAll) {
  deviceReady();
  h.run(h.model->start());
  h.run(h.model->start());
  const auto tasks = main([&] { return h.model->tasks(); });
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0]->name(), "bridge status");
  EXPECT_EQ(tasks[3]->name(), "first inventory");
  h.loop.waitFor([&] { return tasks[3]->isFinished(); }, std::chrono::seconds(10));

  main([&] { h.model->setBridgeEnabled(true); });
  h.settle();
  h.run(h.model->stop());
  h.loop.waitFor([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t->isFinished(); }); },
                 std::chrono::seconds(10));
  h.settle();
  main([&] {
    EXPECT_FALSE(h.model->started());
    EXPECT_FALSE(h.model->bridgeEnabled());
    EXPECT_THAT(h.model->tasks(), IsEmpty());
  });
  EXPECT_FALSE(h.loop.run(h.model->bridge()->status()).isRunning);
  EXPECT_THAT(h.advertiser->active(), IsEmpty());
  const auto last = h.published().back();
  EXPECT_FALSE(last.isRunning);
  EXPECT_EQ(last.readiness, std::nullopt);
  EXPECT_EQ(last.sessionID, std::nullopt);
  EXPECT_EQ(last.verifiedAt, std::nullopt);
  EXPECT_EQ(last.deviceID, "A");
  EXPECT_EQ(last.tailscale, HostTailscaleState::available);

  // A later start launches a new set.
  h.run(h.model->start());
  EXPECT_EQ(main([&] { return h.model->tasks().size(); }), 4u);
  h.run(h.model->stop());
}

TEST_F(ModelWorkTest, AFixtureStartsNothingAndPublishesNothing) {
  h.arguments = {"Wayferry", "--mac-state", "ready"};
  h.make(false);
  h.run(h.model->start());
  main([&] {
    EXPECT_TRUE(h.model->started());
    EXPECT_THAT(h.model->tasks(), IsEmpty());
  });
  h.run(h.model->stop());
  EXPECT_EQ(h.coreDevice->inventoryScript().calls(), 0);
  EXPECT_EQ(h.tailscale->script().calls(), 0);
  EXPECT_THAT(h.published(), IsEmpty());
}

TEST_F(ModelWorkTest, LoopsSyncEveryThirtySecondsAndTickTheClockEveryFive) {
  deviceReady();
  const int syncs = h.repository->refreshScript().calls();
  h.run(h.model->start());
  // Sync at once, the first inventory at once; the sync loop and the clock loop then sleep.
  h.run(advanceWhenPending(*h.time, 2, seconds(0)));
  EXPECT_EQ(h.repository->refreshScript().calls(), syncs + 1);
  EXPECT_EQ(h.coreDevice->inventoryScript().calls(), 1);

  for (int tick = 1; tick <= 6; ++tick) h.run(advanceWhenPending(*h.time, 2, seconds(5)));
  h.run(advanceWhenPending(*h.time, 2, seconds(0)));
  EXPECT_EQ(h.coreDevice->inventoryScript().calls(), 7);
  EXPECT_EQ(h.repository->refreshScript().calls(), syncs + 2);
  EXPECT_EQ(main([&] { return h.model->clock(); }), h.now());
  h.run(h.model->stop());
}

TEST_F(ModelWorkTest, ClockLoopAgesRecordsAtTheBoundaries) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  const Date start = h.now();
  h.saveRecords({makeRecord("A", "a", CoreDeviceServiceType::remotePairing, start - 295),
                 makeRecord("B", "b", CoreDeviceServiceType::remotePairing, start - 1795)});
  h.make();
  h.run(h.model->sync());
  auto freshness = [&] {
    return main([&] {
      std::vector<Freshness::Value> values;
      for (const auto& display : h.model->records()) values.push_back(display.freshness);
      return values;
    });
  };
  EXPECT_THAT(freshness(), ElementsAre(Freshness::fresh, Freshness::stale));  // 295 s and 1795 s
  h.run(h.model->start());
  h.run(advanceWhenPending(*h.time, 2, seconds(4)));
  EXPECT_THAT(freshness(), ElementsAre(Freshness::fresh, Freshness::stale));  // not ticked yet
  h.run(advanceWhenPending(*h.time, 2, seconds(1)));
  h.run(advanceWhenPending(*h.time, 2, seconds(0)));
  EXPECT_THAT(freshness(), ElementsAre(Freshness::stale, Freshness::expired));  // 300 s and 1800 s
  h.run(h.model->stop());
}

TEST(StatusVerificationRule, OnlyAnUnchangedRunningErrorFreeStatusKeepsTheVerification) {
  BridgeStatus held;
  held.isRunning = true;
  held.advertisedSlots = {"A|_apple-mobdev2._tcp", "A|_remotepairing._tcp"};
  held.forwardedPorts = {49152, 55001};
  held.diagnosis = BridgeDiagnosis::prerequisitesMet;
  struct Case {
    const char* name;
    std::function<void(BridgeStatus&)> change;
    bool keeps;
  };
  const std::vector<Case> cases{
      {"identical", [](BridgeStatus&) {}, true},
      {"new refresh time and diagnosis", [](BridgeStatus& s) { s.lastRefresh = Date(1); s.diagnosis = BridgeDiagnosis::recordsStale; }, true},
      {"last error", [](BridgeStatus& s) { s.lastError = "boom"; }, false},
      {"not running", [](BridgeStatus& s) { s.isRunning = false; }, false},
      {"ports reordered", [](BridgeStatus& s) { s.forwardedPorts = {55001, 49152}; }, false},
      {"port changed", [](BridgeStatus& s) { s.forwardedPorts = {49152, 55002}; }, false},
      {"slot gone", [](BridgeStatus& s) { s.advertisedSlots.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeStatus next = held;
    c.change(next);
    EXPECT_EQ(MacAppModel::statusKeepsVerification(held, next), c.keeps);
  }
  EXPECT_FALSE(MacAppModel::statusKeepsVerification(BridgeStatus{}, BridgeStatus{}));
}

TEST_F(ModelWorkTest, StatusConsumerClearsTheVerificationWhenTheBridgeStops) {
  bridgeOn();
  h.run(h.model->start());
  h.loop.waitFor([&] { return h.onMain([&] { return h.model->bridgeStatus().isRunning; }); }, std::chrono::seconds(10));
  verified();
  h.run(h.model->bridge()->refresh());  // an unchanged pass keeps it
  h.onMain([] {});
  EXPECT_TRUE(main([&] { return h.model->verification().verifiedConnectedAt().has_value(); }));
  h.run(h.model->bridge()->stop());
  h.loop.waitFor([&] { return !h.onMain([&] { return h.model->bridgeStatus().isRunning; }); }, std::chrono::seconds(10));
  main([&] {
    EXPECT_EQ(h.model->verification().verifiedAt, std::nullopt);
    EXPECT_FALSE(h.model->readinessInput().bridgeRunning);
  });
  h.run(h.model->stop());
}

}  // namespace
}  // namespace wayferry::testing
