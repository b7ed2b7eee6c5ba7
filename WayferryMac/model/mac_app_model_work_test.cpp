// The model's asynchronous work on doubles with virtual time: start and stop, the loops' cadence,
// the bridge status consumer, sync, inventory and Tailscale refreshes, connection verification,
// host status publication, the bridge switch and the panel's actions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "WayferryMac/model/testing/model_test_support.hpp"
#include "kit/probes/core_device_verifier.hpp"
#include "kit/probes/tailscale_app_location.hpp"
#include "kit/probes/tailscale_client.hpp"
#include "kit/sync/cloudkit_repository.hpp"
#include "platform/cloud/open.hpp"
#include "platform/cloud/postgres_engine.hpp"
#include "platform/cloud/sqlite_engine.hpp"
#include "platform/cloud/testing/stores.hpp"

namespace wayferry::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::seconds;

class ModelWorkTest : public ::testing::Test {
protected:
  ModelHarness h;

  // Device "A" with two records in the store, chosen with its Tailscale peer and a paired device.
  void deviceReady() {
    h.settings->setText("Wayferry.selectedDevice", "A");
    h.settings->setText("Wayferry.tailnetPeer.A", "p1");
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

// Sync.

TEST_F(ModelWorkTest, SyncClearsTheVerificationOnlyWhenRecordsChangeMaterially) {
  struct Case {
    const char* name;
    std::function<void(ModelHarness&)> change;
    bool clears;
  };
  const std::vector<Case> cases{
      {"nothing changed", [](ModelHarness&) {}, false},
      {"newer capture and revision only",
       [](ModelHarness& h) {
         auto r = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now() + 1);
         r.revision = 9;
         h.saveRecords({r});
       },
       false},
      {"new session id",
       [](ModelHarness& h) {
         auto r = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now() + 1);
         r.sessionID = "another";
         h.saveRecords({r});
       },
       true},
      {"new build identity",
       [](ModelHarness& h) {
         auto r = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now() + 1);
         r.buildIdentity = "2.0";
         h.saveRecords({r});
       },
       true},
      {"record added", [](ModelHarness& h) { h.saveRecords({makeRecord("B", "b", CoreDeviceServiceType::remotePairing, h.now())}); }, true},
      {"record gone", [](ModelHarness& h) { h.loop.run(h.repository->store()->remove("A|_apple-mobdev2._tcp")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.repository = std::make_shared<ScriptedRepository>(h.loop.executor());
    bridgeOn();
    verified();
    const auto before = main([&] { return std::make_pair(h.model->lastSyncedAt(), h.model->records()); });
    h.time->advance(seconds(1));
    c.change(h);
    h.run(h.model->sync());
    main([&] {
      EXPECT_EQ(h.model->verification().verifiedConnectedAt().has_value(), !c.clears);
      EXPECT_EQ(h.model->lastSyncedAt(), h.now());
      EXPECT_EQ(h.model->clock(), h.now());
      EXPECT_NE(h.model->lastSyncedAt(), before.first);
    });
  }
}

TEST_F(ModelWorkTest, SyncAgesRecordsAndSortsThemByRecordID) {
  const Date now = h.now();
  h.saveRecords({makeRecord("B", "b", CoreDeviceServiceType::remotePairing, now - 1800),
                 makeRecord("A", "a", CoreDeviceServiceType::remotePairing, now - 300),
                 makeRecord("A", "a", CoreDeviceServiceType::mobileDevice2, now)});
  h.make();
  h.run(h.model->sync());
  main([&] {
    const auto& records = h.model->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id(), "A|_apple-mobdev2._tcp");
    EXPECT_EQ(records[0].freshness, Freshness::fresh);
    EXPECT_EQ(records[1].freshness, Freshness::stale);
    EXPECT_EQ(records[2].id(), "B|_remotepairing._tcp");
    EXPECT_EQ(records[2].freshness, Freshness::expired);
    EXPECT_EQ(h.model->selectedDeviceID(), "");  // two devices: nothing chosen
    EXPECT_EQ(h.model->lastSyncError(), std::nullopt);
  });
}

TEST_F(ModelWorkTest, SyncChoosesTheOnlyDeviceAndLoadsItsChoicesButNeverReplacesASelection) {
  h.settings->setText("Wayferry.remoteHost.A", "100.100.42.7");
  h.settings->setText("Wayferry.pairedDevice.A", "core-a");
  h.saveRecords({makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now())});
  h.make();
  h.run(h.model->sync());
  main([&] {
    EXPECT_EQ(h.model->selectedDeviceID(), "A");
    EXPECT_EQ(h.model->remoteHost(), "100.100.42.7");
    EXPECT_EQ(h.model->pairedDeviceID(), "core-a");
  });
  EXPECT_EQ(h.settings->text("Wayferry.selectedDevice"), "A");

  h.settings->setText("Wayferry.selectedDevice", "Z");
  h.make();
  h.run(h.model->sync());
  EXPECT_EQ(main([&] { return h.model->selectedDeviceID(); }), "Z");
}

TEST_F(ModelWorkTest, AFailedSyncStillRefreshesAccountTailscaleAndHostStatus) {
  deviceReady();
  const auto records = main([&] { return h.model->records(); });
  const auto syncedAt = main([&] { return h.model->lastSyncedAt(); });
  for (const bool failRefresh : {true, false}) {
    SCOPED_TRACE(failRefresh ? "refresh fails" : "read fails");
    const auto published = h.published().size();
    const auto error = std::make_exception_ptr(RepositoryError::unavailable("The network connection was lost."));
    if (failRefresh) h.repository->failRefresh(error); else h.repository->failRecords(error);
    h.repository->setAccount(AccountAvailability::unavailable("No account."));
    h.tailscale->fail(std::make_exception_ptr(TailscaleStatusError::notRunning("NeedsLogin")));
    h.saveRecords({makeRecord("B", "b", CoreDeviceServiceType::remotePairing, h.now())});
    h.time->advance(seconds(3));
    h.run(h.model->sync());
    main([&] {
      EXPECT_EQ(h.model->lastSyncError(), "The network connection was lost.");
      EXPECT_EQ(h.model->records(), records);
      EXPECT_EQ(h.model->lastSyncedAt(), syncedAt);
      EXPECT_EQ(h.model->iCloudAccountAvailable(), false);
      EXPECT_EQ(h.model->hostTailscaleState(), HostTailscaleState::signedOut);
      EXPECT_FALSE(h.model->isSyncing());
      EXPECT_TRUE(h.model->readinessInput().syncFailed);
    });
    EXPECT_EQ(h.published().size(), published + 1);
    h.repository->failRefresh(nullptr);
    h.repository->failRecords(nullptr);
  }
  h.run(h.model->sync());
  EXPECT_EQ(main([&] { return h.model->lastSyncError(); }), std::nullopt);
}

TEST_F(ModelWorkTest, AccountStatesAndUnreadableHostStatus) {
  bridgeOn();
  struct Case {
    AccountAvailability account;
    std::optional<bool> shown;
    bool clears;
  };
  for (const auto& c : std::vector<Case>{{AccountAvailability::available(), true, false},
                                         {AccountAvailability::unknown(), std::nullopt, false},
                                         {AccountAvailability::unavailable("Restricted."), false, true}}) {
    SCOPED_TRACE(static_cast<int>(c.account.kind()));
    verified();
    h.repository->setAccount(c.account);
    h.run(h.model->sync());
    main([&] {
      EXPECT_EQ(h.model->iCloudAccountAvailable(), c.shown);
      EXPECT_EQ(h.model->verification().verifiedConnectedAt().has_value(), !c.clears);
    });
    h.repository->setAccount(AccountAvailability::available());
  }
  h.repository->setUnreadableHostStatus(true);
  h.run(h.model->sync());
  EXPECT_EQ(main([&] { return h.model->hostStatusReadError(); }), MacAppModel::unreadableHostStatusText);
  h.repository->setUnreadableHostStatus(false);
  h.run(h.model->sync());
  EXPECT_EQ(main([&] { return h.model->hostStatusReadError(); }), std::nullopt);
}

TEST_F(ModelWorkTest, SyncTurnsTheSwitchOffForAnIncompatibleDeviceWithoutRefreshingTheBridge) {
  bridgeOn();
  auto record = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now() + 1);
  record.protocolVersion = 2;
  h.saveRecords({record});
  h.run(h.model->sync());
  EXPECT_FALSE(main([&] { return h.model->bridgeEnabled(); }));
  h.settle();
  EXPECT_FALSE(h.loop.run(h.model->bridge()->status()).isRunning);
  EXPECT_EQ(main([&] { return h.model->readinessReport().headline; }), MacReadinessHeadline::updatePhone);
}

// The model's own store: the cloud repository on the container the environment points at, here an
// SQLite file in a temporary folder.
class OwnStoreTest : public ModelWorkTest {
protected:
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", cloud::PostgresEngine::kSettingVariable}) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    ::unsetenv(cloud::PostgresEngine::kSettingVariable);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  cloud::testing::TempFolder folder;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(OwnStoreTest, ReadsWhatTheDeviceSideSavedInTheSameCloudStore) {
  const std::string identifier(CloudKitDeviceServiceRepository::defaultContainerIdentifier);
  auto deviceSide = CloudKitDeviceServiceRepository::create(h.loop.executor(), cloud::openContainer(identifier));
  h.run(deviceSide->save(makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now())));
  h.run(deviceSide->save(makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::mobileDevice2, h.now())));

  h.make(false);
  h.run(h.model->sync());
  h.run(h.model->publishHostStatus(std::nullopt));
  main([&] {
    EXPECT_EQ(h.model->lastSyncError(), std::nullopt);
    EXPECT_EQ(h.model->iCloudAccountAvailable(), true);
    EXPECT_EQ(h.model->hostStatusError(), std::nullopt);
    std::vector<std::string> ids;
    for (const auto& display : h.model->records()) ids.push_back(display.id());
    EXPECT_THAT(ids, ::testing::UnorderedElementsAre(
                         makeRecord("A", "", CoreDeviceServiceType::remotePairing, h.now()).id(),
                         makeRecord("A", "", CoreDeviceServiceType::mobileDevice2, h.now()).id()));
  });
  // And the device side reads back the Mac's status from the same store.
  h.run(deviceSide->refresh());
  EXPECT_THAT(h.run(deviceSide->hostStatuses()), ::testing::SizeIs(1));
}

TEST_F(OwnStoreTest, AStoreThatCannotBeOpenedShowsWhyAsTheSyncError) {
  const auto file = cloud::SqliteEngine::defaultFile(std::string(CloudKitDeviceServiceRepository::defaultContainerIdentifier));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "not a database";

  h.make(false);
  h.run(h.model->sync());
  main([&] {
    ASSERT_TRUE(h.model->lastSyncError());
    EXPECT_THAT(*h.model->lastSyncError(), ::testing::HasSubstr(file.string() + " is not a Wayferry cloud store"));
    EXPECT_EQ(h.model->iCloudAccountAvailable(), std::nullopt);
  });
}

// Tailscale and CoreDevice.

TEST_F(ModelWorkTest, TailscaleFailuresMapToTheMacsTailscaleState) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.settings->setText("Wayferry.tailnetPeer.A", "p1");
  h.make();
  struct Case {
    const char* name;
    std::exception_ptr error;
    HostTailscaleState state;
  };
  const std::vector<Case> cases{
      {"NeedsLogin", std::make_exception_ptr(TailscaleStatusError::notRunning("NeedsLogin")), HostTailscaleState::signedOut},
      {"Stopped", std::make_exception_ptr(TailscaleStatusError::notRunning("Stopped")), HostTailscaleState::stopped},
      {"stopped", std::make_exception_ptr(TailscaleStatusError::notRunning("stopped")), HostTailscaleState::unavailable},
      {"Starting", std::make_exception_ptr(TailscaleStatusError::notRunning("Starting")), HostTailscaleState::unavailable},
      {"not installed", std::make_exception_ptr(TailscaleStatusError::notInstalled()), HostTailscaleState::unavailable},
      {"other", std::make_exception_ptr(RepositoryError::rejected("Device-list command failed.")), HostTailscaleState::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.tailscale->setPeers({makePeer("p1", "100.100.42.7", true)});
    h.run(h.model->refreshTailnet());
    EXPECT_EQ(main([&] { return h.model->remoteHost(); }), "100.100.42.7");
    h.tailscale->fail(c.error);
    h.run(h.model->refreshTailnet());
    main([&] {
      EXPECT_EQ(h.model->hostTailscaleState(), c.state);
      EXPECT_THAT(h.model->tailnetDevices(), IsEmpty());
      EXPECT_TRUE(h.model->tailnetError().has_value());
      EXPECT_TRUE(h.model->readinessInput().tailscaleUnavailable);
      EXPECT_EQ(h.model->remoteHost(), "");  // the chosen peer has no address now
    });
  }
  h.tailscale->setPeers({makePeer("p1", "100.100.42.7", true)});
  h.run(h.model->refreshTailnet());
  main([&] {
    EXPECT_EQ(h.model->tailnetError(), std::nullopt);
    EXPECT_EQ(h.model->hostTailscaleState(), HostTailscaleState::available);
    EXPECT_EQ(h.model->remoteHost(), "100.100.42.7");
  });
}

TEST_F(ModelWorkTest, InventoryFailureKeepsTheLastGoodDevicesAndAMissingToolIsShown) {
  h.make();
  CoreDeviceInventory inventory;
  inventory.paired = {PairedDevice{"core-a", "Pell's iPhone", std::nullopt}};
  h.coreDevice->setInventory(inventory);
  h.run(h.model->refreshInventory());
  h.coreDevice->failInventory(std::make_exception_ptr(Error("xcrun could not be started (No such file or directory, 2).")));
  h.run(h.model->refreshInventory());
  main([&] {
    EXPECT_EQ(h.model->pairedDevices(), inventory.paired);
    EXPECT_EQ(h.model->inventoryError(), "xcrun could not be started (No such file or directory, 2).");
    EXPECT_FALSE(h.model->isCheckingCoreDevice());
  });
  h.coreDevice->setInventory(inventory);
  h.run(h.model->refreshInventory());
  EXPECT_EQ(main([&] { return h.model->inventoryError(); }), std::nullopt);
}

// The real probes on a machine without Xcode and without Tailscale.
TEST_F(ModelWorkTest, AMissingXcodeToolAndAMissingTailscaleAreShown) {
  auto environment = h.environment();
  const auto kit = h.loop.executor();
  environment.coreDevice = makeCoreDeviceProbe(
      std::make_shared<CoreDeviceVerifier>(kit, std::make_shared<LocalJSONCommand>(kit), "/nonexistent/xcrun"));
  environment.tailscale = makeTailscaleProbe(std::make_shared<TailscaleClient>(
      kit, std::make_shared<LocalJSONCommand>(kit), std::vector<std::string>{"/nonexistent/tailscale"}));
  h.model = MacAppModel::create(environment, h.repository);
  h.run(h.model->refreshInventory());
  h.run(h.model->sync());
  main([&] {
    ASSERT_TRUE(h.model->inventoryError().has_value());
    EXPECT_THAT(*h.model->inventoryError(), ::testing::HasSubstr("Could not start /nonexistent/xcrun"));
    EXPECT_EQ(h.model->tailnetError(), "Install and connect Tailscale on this Mac.");
    EXPECT_EQ(h.model->hostTailscaleState(), HostTailscaleState::unavailable);
    EXPECT_EQ(h.model->readinessReport().headline, MacReadinessHeadline::waitingForDevice);
  });
}

TEST_F(ModelWorkTest, OverlappingRefreshesAreRefused) {
  deviceReady();
  auto inventoryGate = h.coreDevice->inventoryScript().holdNext();
  auto tailnetGate = h.tailscale->script().holdNext();
  auto syncGate = h.repository->refreshScript().holdNext();
  auto first = spawnTask(h.main, h.model->refreshInventory());
  auto second = spawnTask(h.main, h.model->refreshTailnet());
  auto third = spawnTask(h.main, h.model->sync());
  h.loop.waitFor([&] { return inventoryGate->hasArrived() && tailnetGate->hasArrived() && syncGate->hasArrived(); },
                 std::chrono::seconds(10));
  const int inventories = h.coreDevice->inventoryScript().calls();
  const int tailnets = h.tailscale->script().calls();
  const int syncs = h.repository->refreshScript().calls();
  h.run(h.model->refreshInventory());
  h.run(h.model->refreshTailnet());
  h.run(h.model->sync());
  EXPECT_EQ(h.coreDevice->inventoryScript().calls(), inventories);
  EXPECT_EQ(h.tailscale->script().calls(), tailnets);
  EXPECT_EQ(h.repository->refreshScript().calls(), syncs);
  main([&] {
    EXPECT_TRUE(h.model->isCheckingCoreDevice());
    EXPECT_TRUE(h.model->isLoadingTailnet());
    EXPECT_TRUE(h.model->isSyncing());
  });
  inventoryGate->open();
  tailnetGate->open();
  syncGate->open();
  h.run(first->wait());
  h.run(second->wait());
  h.run(third->wait());
}

// Verification.

TEST_F(ModelWorkTest, AnAcceptedCheckIsRecordedMovesTheClockAndIsPublished) {
  bridgeOn();
  h.time->advance(seconds(7));
  const auto published = h.published().size();
  h.run(h.model->verifyConnection(false));
  main([&] {
    EXPECT_EQ(h.model->verification().verifiedConnectedAt(), h.now());
    EXPECT_EQ(h.model->clock(), h.now());
    EXPECT_EQ(h.model->readinessInput().verifiedAt, h.now());
    EXPECT_EQ(h.model->readinessReport().headline, MacReadinessHeadline::ready);
  });
  ASSERT_EQ(h.published().size(), published + 1);
  h.run(h.model->publishHostStatus(true));
  const auto status = h.published().back();
  EXPECT_EQ(status.readiness, "ready");
  EXPECT_EQ(status.verifiedAt, h.now());
  EXPECT_EQ(status.sessionID, "session-A");
  EXPECT_EQ(h.coreDevice->askedDevices(), std::vector<std::string>{"core-a"});

  // A check that finds no working tunnel: no verified time, the tunnel summary as the error.
  h.coreDevice->setConnected(false);
  h.run(h.model->verifyConnection(false));
  h.run(h.model->publishHostStatus(true));
  main([&] {
    EXPECT_EQ(h.model->verification().verifiedConnectedAt(), std::nullopt);
    EXPECT_TRUE(h.model->verification().error.has_value());
  });
  EXPECT_EQ(h.published().back().verifiedAt, std::nullopt);
}

TEST_F(ModelWorkTest, ChecksThatCannotRunReturnWithoutPublishing) {
  struct Case {
    const char* name;
    std::function<void(MacAppModel&)> prepare;
  };
  const std::vector<Case> cases{
      {"switch off", [](MacAppModel& m) { m.setBridgeEnabled(false); }},
      {"bridge error", [](MacAppModel& m) { auto s = m.bridgeStatus(); s.lastError = "boom"; m.setBridgeStatus(s); }},
      {"no paired device, none suggested", [](MacAppModel& m) { m.setPairedDeviceID(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.repository = std::make_shared<ScriptedRepository>(h.loop.executor());
    bridgeOn();
    main([&] { c.prepare(*h.model); });
    h.settle();
    const auto published = h.published().size();
    const auto asked = h.coreDevice->askedDevices().size();
    h.run(h.model->verifyConnection(true));
    EXPECT_EQ(h.published().size(), published);
    EXPECT_EQ(h.coreDevice->askedDevices().size(), asked);
  }
}

TEST_F(ModelWorkTest, ASuggestedPairedDeviceIsChosenAndStoredBeforeTheCheck) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.settings->setText("Wayferry.remoteHost.A", "100.100.42.7");
  auto record = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now());
  record.deviceUDID = "UDID-1";
  h.saveRecords({record});
  h.make();
  CoreDeviceInventory inventory;
  inventory.paired = {PairedDevice{"core-1", "Pell's iPhone", std::string("UDID-1")}};
  inventory.direct = {DirectAvailability("core-1", "Pell's iPhone", std::string("UDID-1"), {}, std::string("network"),
                                         std::string("paired"), std::nullopt, true, false, h.now())};
  h.coreDevice->setInventory(inventory);
  h.run(h.model->refreshInventory());
  h.run(h.model->sync());
  main([&] { h.model->setBridgeEnabled(true); });
  h.settle();
  h.run(h.model->verifyConnection(false));
  EXPECT_EQ(main([&] { return h.model->pairedDeviceID(); }), "core-1");
  EXPECT_EQ(h.settings->text("Wayferry.pairedDevice.A"), "core-1");
  EXPECT_EQ(h.coreDevice->askedDevices(), std::vector<std::string>{"core-1"});
}

// A change of what the answer depends on while the check is out drops the answer; waiters are
// still woken and the status still published.
TEST_F(ModelWorkTest, ResultsOfChecksWhoseInputsChangedAreDropped) {
  struct Case {
    const char* name;
    std::function<void(ModelHarness&)> change;
    bool dropped;
  };
  const std::vector<Case> cases{
      {"nothing", [](ModelHarness&) {}, false},
      {"freshness only",
       [](ModelHarness& h) {
         h.onMain([&] {
           auto records = h.model->records();
           for (auto& display : records) display.freshness = Freshness::stale;
           h.model->setRecords(records);
         });
       },
       false},
      {"paired device", [](ModelHarness& h) { h.onMain([&] { h.model->setPairedDeviceID("core-b"); }); }, true},
      {"address", [](ModelHarness& h) { h.onMain([&] { h.model->setRemoteHost("100.100.42.8"); }); }, true},
      {"device", [](ModelHarness& h) { h.onMain([&] { h.model->setSelectedDeviceID("B"); }); }, true},
      {"switch off", [](ModelHarness& h) { h.onMain([&] { h.model->setBridgeEnabled(false); }); }, true},
      {"new revision by sync",
       [](ModelHarness& h) {
         auto r = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now() + 1);
         r.revision = 5;
         h.saveRecords({r});
         h.loop.run(h.model->sync());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.repository = std::make_shared<ScriptedRepository>(h.loop.executor());
    bridgeOn();
    auto gate = h.coreDevice->connectionScript().holdNext();
    auto check = spawnTask(h.main, h.model->verifyConnection(false));
    h.loop.waitFor([&] { return gate->hasArrived(); }, std::chrono::seconds(10));
    // Meanwhile the loop's own check gives up at once, and Check Now's waits.
    h.run(h.model->verifyConnection(false));
    auto waiting = spawnTask(h.main, h.model->verifyConnection(true));
    h.loop.waitFor([&] { return h.onMain([&] { return h.model->verificationWaiterCount(); }) == 1; }, std::chrono::seconds(10));
    EXPECT_EQ(h.coreDevice->askedDevices().size(), 1u);
    c.change(h);
    const auto published = h.published().size();
    gate->open();
    h.run(check->wait());
    h.run(waiting->wait());
    main([&] {
      EXPECT_EQ(h.model->verificationWaiterCount(), 0u);
      EXPECT_FALSE(h.model->verification().isChecking);
    });
    // The dropped check published, and so did the waiter's own check when it could run.
    EXPECT_GE(h.published().size(), published + 1);
    if (!c.dropped) {
      EXPECT_EQ(h.coreDevice->askedDevices().size(), 2u);
      EXPECT_TRUE(main([&] { return h.model->verification().verifiedConnectedAt().has_value(); }));
    }
    h.coreDevice = std::make_shared<ScriptedCoreDevice>();
  }
}

// Host status.

TEST_F(ModelWorkTest, PublishedSessionIDNeedsOneSharedSessionAcrossTheDevicesRecords) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"shared", "s1", "s1", "s1"},
      {"one missing", "s1", std::nullopt, std::nullopt},
      {"different", "s1", "s2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.repository = std::make_shared<ScriptedRepository>(h.loop.executor());
    h.settings->setText("Wayferry.selectedDevice", "A");
    auto a = makeRecord("A", "a", CoreDeviceServiceType::mobileDevice2, h.now());
    auto b = makeRecord("A", "a", CoreDeviceServiceType::remotePairing, h.now());
    a.sessionID = c.first;
    b.sessionID = c.second;
    h.saveRecords({a, b});
    h.make();
    h.run(h.model->start());
    h.loop.waitFor([&] { return !h.published().empty(); }, std::chrono::seconds(10));
    const auto status = h.published().back();
    EXPECT_EQ(status.sessionID, c.expected);
    EXPECT_TRUE(status.isRunning);
    EXPECT_EQ(status.deviceID, "A");
    EXPECT_EQ(status.protocolVersion, 1);
    EXPECT_EQ(status.revision, 0);
    EXPECT_EQ(status.buildIdentity, "1.0 (7) sha256:test");
    EXPECT_EQ(status.hostID, h.settings->text("Wayferry.hostID"));
    EXPECT_EQ(status.launchID, main([&] { return h.model->hostLaunchID(); }));
    h.run(h.model->stop());
  }
  h.settings->setText("Wayferry.selectedDevice", "");
  h.make();
  h.run(h.model->publishHostStatus(true));
  EXPECT_EQ(h.published().back().deviceID, std::nullopt);
  EXPECT_EQ(h.published().back().sessionID, std::nullopt);
}

TEST_F(ModelWorkTest, DirectlyAvailablePublishesTheObservationTime) {
  h.make();
  CoreDeviceInventory inventory;
  const Date observed = h.now();
  inventory.direct = {DirectAvailability("core-1", "Pell's iPhone", std::nullopt, {}, std::string("localNetwork"),
                                         std::string("paired"), std::nullopt, true, false, observed)};
  h.coreDevice->setInventory(inventory);
  h.run(h.model->refreshInventory());
  h.time->advance(seconds(2));
  h.run(h.model->publishHostStatus(true));
  const auto status = h.published().back();
  EXPECT_EQ(status.readiness, "directlyAvailable");
  EXPECT_EQ(status.verifiedAt, observed);
  EXPECT_EQ(status.capturedAt, h.now());
}

TEST_F(ModelWorkTest, OtherHeadlinesPublishNoVerificationTimeAndFailuresAreShown) {
  bridgeOn();
  verified();
  h.run(h.model->publishHostStatus(std::nullopt));
  EXPECT_FALSE(h.published().back().isRunning);  // not started: no readiness
  EXPECT_EQ(h.published().back().readiness, std::nullopt);
  main([&] { h.model->setICloudAccountAvailable(false); });
  h.run(h.model->publishHostStatus(true));
  EXPECT_EQ(h.published().back().readiness, "iCloudUnavailable");
  EXPECT_EQ(h.published().back().verifiedAt, std::nullopt);

  h.repository->failHostStatus(std::make_exception_ptr(RepositoryError::unavailable("Quota exceeded.")));
  h.run(h.model->publishHostStatus(true));
  EXPECT_EQ(main([&] { return h.model->hostStatusError(); }), "Quota exceeded.");
  h.repository->failHostStatus(nullptr);
  h.run(h.model->publishHostStatus(true));
  EXPECT_EQ(main([&] { return h.model->hostStatusError(); }), std::nullopt);
}

// The switch and the actions.

TEST_F(ModelWorkTest, SwitchingOnStartsTheBridgeUnlessARecordIsIncompatible) {
  deviceReady();
  const auto published = h.published().size();
  main([&] { h.model->setBridgeEnabled(false); });  // unchanged: nothing
  h.settle();
  EXPECT_EQ(h.published().size(), published);
  main([&] { h.model->setBridgeEnabled(true); });
  h.settle();
  EXPECT_TRUE(h.loop.run(h.model->bridge()->status()).isRunning);
  EXPECT_EQ(h.published().size(), published + 1);

  main([&] { h.model->setBridgeEnabled(false); });
  h.settle();
  auto record = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now() + 1);
  record.protocolVersion = 2;
  h.saveRecords({record});
  h.run(h.model->refreshTailnet());
  std::vector<RecordDisplay> displays;
  for (auto& r : h.loop.run(h.repository->records())) displays.push_back(RecordDisplay::at(r, h.now()));
  main([&] {
    h.model->setRecords(displays);
    h.model->setBridgeEnabled(true);
  });
  h.settle();
  EXPECT_FALSE(h.loop.run(h.model->bridge()->status()).isRunning);
  EXPECT_EQ(h.published().size(), published + 3);
}

TEST_F(ModelWorkTest, CheckNowRunsOnceAndVerifiesOnlyWithTheSwitchOn) {
  deviceReady();
  auto gate = h.coreDevice->inventoryScript().holdNext();
  auto first = spawnTask(h.main, h.model->perform(MacReadinessAction::checkNow));
  h.loop.waitFor([&] { return gate->hasArrived(); }, std::chrono::seconds(10));
  EXPECT_TRUE(main([&] { return h.model->isCheckingNow(); }));
  h.run(h.model->perform(MacReadinessAction::checkNow));  // refused
  gate->open();
  h.run(first->wait());
  EXPECT_EQ(h.coreDevice->inventoryScript().calls(), 1);
  EXPECT_THAT(h.coreDevice->askedDevices(), IsEmpty());
  EXPECT_FALSE(main([&] { return h.model->isCheckingNow(); }));

  main([&] { h.model->setBridgeEnabled(true); });
  h.settle();
  h.run(h.model->perform(MacReadinessAction::checkNow));
  EXPECT_EQ(h.coreDevice->askedDevices().size(), 1u);
}

TEST_F(ModelWorkTest, TurnOnAndTryAgainEndWithTheBridgeOn) {
  deviceReady();
  h.run(h.model->perform(MacReadinessAction::turnOn));
  h.settle();
  EXPECT_TRUE(h.loop.run(h.model->bridge()->status()).isRunning);
  const int syncs = h.repository->refreshScript().calls();
  h.run(h.model->perform(MacReadinessAction::tryAgain));
  h.settle();
  EXPECT_EQ(h.repository->refreshScript().calls(), syncs + 1);
  EXPECT_TRUE(main([&] { return h.model->bridgeEnabled(); }));
  EXPECT_TRUE(h.loop.run(h.model->bridge()->status()).isRunning);
}

TEST_F(ModelWorkTest, VerifyIfNeededOnlyKeepsAVerifiedConnectionAlive) {
  bridgeOn();
  h.run(h.model->verifyIfNeeded());
  EXPECT_THAT(h.coreDevice->askedDevices(), IsEmpty());  // nothing verified yet
  verified();
  h.run(h.model->verifyIfNeeded());
  EXPECT_EQ(h.coreDevice->askedDevices().size(), 2u);
  main([&] { h.model->setBridgeEnabled(false); });
  h.settle();
  h.run(h.model->verifyIfNeeded());
  EXPECT_EQ(h.coreDevice->askedDevices().size(), 2u);
}

TEST_F(ModelWorkTest, OpenActionsUseTheWorkspace) {
  h.make();
  h.run(h.model->perform(MacReadinessAction::openSystemSettings));
  EXPECT_THAT(h.workspace->opened(), ElementsAre(MacAppModel::accountSettingsLink));

  // Tailscale answers now: refreshed, nothing opened.
  h.run(h.model->perform(MacReadinessAction::openTailscale));
  EXPECT_EQ(h.workspace->opened().size(), 1u);
  EXPECT_EQ(main([&] { return h.model->hostTailscaleState(); }), HostTailscaleState::available);

  h.tailscale->fail(std::make_exception_ptr(TailscaleStatusError::notInstalled()));
  h.run(h.model->perform(MacReadinessAction::openTailscale));
  EXPECT_EQ(h.workspace->opened().back(), TailscaleAppLocation::downloadPageURL());
  h.workspace->install("io.tailscale.ipn.macos", "file:///Applications/Tailscale.app/");
  h.run(h.model->perform(MacReadinessAction::openTailscale));
  EXPECT_EQ(h.workspace->opened().back(), "file:///Applications/Tailscale.app/");

  for (const auto action : {MacReadinessAction::choosePeerInline, MacReadinessAction::choosePairedDeviceInline,
                            MacReadinessAction::chooseDeviceInline}) {
    h.run(h.model->perform(action));
  }
  EXPECT_EQ(h.workspace->opened().size(), 3u);
}

TEST_F(ModelWorkTest, QuitStopsTheModelBeforeTerminating) {
  bridgeOn();
  h.run(h.model->start());
  h.run(h.model->quit());
  EXPECT_EQ(h.application->terminations(), 1);
  EXPECT_FALSE(h.published().back().isRunning);
  EXPECT_FALSE(h.loop.run(h.model->bridge()->status()).isRunning);
  h.settle();
}

}  // namespace
}  // namespace wayferry::testing
