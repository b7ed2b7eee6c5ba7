// The model's stored state: the setter rule, the change steps and their writes, device switches,
// construction from the settings, the host id, and the derived values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "WayferryMac/model/testing/model_test_support.hpp"

namespace wayferry::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

class ModelStateTest : public ::testing::Test {
protected:
  ModelHarness h;

  // Counts notifications per field from here on.
  std::shared_ptr<std::map<ModelField, int>> watch() {
    auto counts = std::make_shared<std::map<ModelField, int>>();
    h.onMain([&] { h.model->addObserver([counts](ModelField field) { ++(*counts)[field]; }); });
    return counts;
  }

  void giveRecords(std::vector<DeviceServiceRecord> records) {
    std::vector<RecordDisplay> displays;
    for (auto& record : records) displays.push_back(RecordDisplay::at(std::move(record), h.now()));
    h.onMain([&] { h.model->setRecords(displays); });
  }

  // A device "A" with records, a chosen peer and the switch on, the bridge task settled.
  void onWithDevice() {
    h.settings->setText("Wayferry.selectedDevice", "A");
    h.settings->setText("Wayferry.remoteHost.A", "100.100.42.7");
    h.make();
    giveRecords({makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now())});
    h.onMain([&] { h.model->setBridgeEnabled(true); });
    h.settle();
  }
};

TEST_F(ModelStateTest, EqualValuesNotifyNobodyAndDifferentValuesNotifyOnce) {
  h.make();
  const auto record = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now());
  h.onMain([&] {
    h.model->setRecords({RecordDisplay::at(record, h.now())});
    h.model->setTailnetDevices({makePeer("p1", "100.100.42.7", true)});
    h.model->setLastSyncError(std::string("boom"));
  });
  const auto counts = watch();
  h.onMain([&] {
    // Separately built but equal values.
    h.model->setRecords({RecordDisplay::at(record, h.now())});
    h.model->setTailnetDevices({makePeer("p1", "100.100.42.7", true)});
    h.model->setLastSyncError(std::string("boom"));
    h.model->setBridgeStatus(BridgeStatus{});
    h.model->setHostTailscaleState(HostTailscaleState::unknown);
    h.model->setICloudAccountAvailable(std::nullopt);
    h.model->setClock(h.model->clock());
  });
  EXPECT_THAT(*counts, IsEmpty());
  h.onMain([&] {
    h.model->setTailnetDevices({makePeer("p1", "100.100.42.7", false)});
    h.model->setICloudAccountAvailable(false);
    h.model->setRecords({RecordDisplay{record, Freshness::stale}});
  });
  EXPECT_THAT(*counts, ElementsAre(Pair(ModelField::records, 1), Pair(ModelField::tailnetDevices, 1),
                                   Pair(ModelField::iCloudAccountAvailable, 1)));
}

TEST_F(ModelStateTest, SameSelectionValuesHaveNoEffectButThePairedDeviceIsAlwaysWritten) {
  onWithDevice();
  h.settings->clearLog();
  const auto before = h.published().size();
  h.onMain([&] {
    h.model->setSelectedDeviceID("A");
    h.model->setSelectedPeerID("");
    h.model->setRemoteHost("100.100.42.7");
  });
  h.settle();
  EXPECT_TRUE(h.onMain([&] { return h.model->bridgeEnabled(); }));
  EXPECT_THAT(h.settings->writes(), IsEmpty());
  EXPECT_EQ(h.published().size(), before);

  // The paired device writes its key and clears the verification on every assignment.
  const auto counts = watch();
  h.onMain([&] { h.model->setPairedDeviceID(""); });
  EXPECT_THAT(h.settings->writes(), ElementsAre(Pair("Wayferry.pairedDevice.A", "")));
  EXPECT_EQ((*counts)[ModelField::verification], 1);
  EXPECT_EQ((*counts)[ModelField::pairedDeviceID], 0);
}

TEST_F(ModelStateTest, ChangingDevicePeerOrAddressTurnsTheSwitchOffAndStopsTheBridge) {
  struct Case {
    const char* name;
    std::function<void(MacAppModel&)> change;
  };
  const std::vector<Case> cases{
      {"device", [](MacAppModel& m) { m.setSelectedDeviceID("B"); }},
      {"peer", [](MacAppModel& m) { m.setSelectedPeerID("p1"); }},
      {"address", [](MacAppModel& m) { m.setRemoteHost("100.100.42.8"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.settings = std::make_shared<InMemorySettingsStore>();
    onWithDevice();
    EXPECT_TRUE(h.loop.run(h.model->bridge()->status()).isRunning);
    const auto published = h.published().size();
    h.onMain([&] { c.change(*h.model); });
    EXPECT_FALSE(h.onMain([&] { return h.model->bridgeEnabled(); }));
    h.settle();
    EXPECT_FALSE(h.loop.run(h.model->bridge()->status()).isRunning);
    EXPECT_EQ(h.published().size(), published + 1);
  }
}

TEST_F(ModelStateTest, ChoosingAPeerTakesItsOnlineAddressOrClearsTheAddress) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.make();
  h.onMain([&] {
    h.model->setTailnetDevices({makePeer("on", "100.100.42.7", true), makePeer("off", "100.100.42.9", false)});
    h.model->setSelectedPeerID("on");
  });
  EXPECT_EQ(h.onMain([&] { return h.model->remoteHost(); }), "100.100.42.7");
  EXPECT_EQ(h.settings->text("Wayferry.tailnetPeer.A"), "on");
  EXPECT_EQ(h.settings->text("Wayferry.remoteHost.A"), "100.100.42.7");

  for (const std::string peer : {"off", "missing", ""}) {
    SCOPED_TRACE(peer);
    h.onMain([&] {
      h.model->setSelectedPeerID("on");
      h.model->setBridgeEnabled(true);
      h.model->setSelectedPeerID(peer);
    });
    h.settle();
    h.onMain([&] {
      EXPECT_EQ(h.model->remoteHost(), "");
      EXPECT_FALSE(h.model->bridgeEnabled());
      EXPECT_EQ(h.model->verification().verifiedAt, std::nullopt);
    });
    EXPECT_EQ(h.settings->text("Wayferry.remoteHost.A"), "");
  }
}

// Switching devices loads each device's own saved choices and never writes one device's
// derived address over another's saved address.
TEST_F(ModelStateTest, DeviceSwitchesKeepEachDevicesSavedChoices) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.settings->setText("Wayferry.tailnetPeer.A", "pa");
  h.settings->setText("Wayferry.pairedDevice.A", "core-a");
  h.settings->setText("Wayferry.remoteHost.B", "100.100.42.8");  // typed by hand, no peer
  h.settings->setText("Wayferry.pairedDevice.B", "core-b");
  h.settings->setText("Wayferry.tailnetPeer.C", "pc");
  h.make();
  h.onMain([&] {
    h.model->setTailnetDevices({makePeer("pa", "100.100.42.7", true), makePeer("pc", "100.100.42.9", true)});
    h.model->applySelectedPeerAddress();
  });

  struct Step {
    std::string device, peer, host, paired;
  };
  const std::vector<Step> steps{
      {"B", "", "100.100.42.8", "core-b"},  // from a device with a peer to one with a manual address
      {"A", "pa", "100.100.42.7", "core-a"},
      {"C", "pc", "100.100.42.9", ""},
      {"B", "", "100.100.42.8", "core-b"},
      {"D", "", "", ""},  // never chosen before
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.device);
    h.onMain([&] {
      h.model->setSelectedDeviceID(step.device);
      EXPECT_EQ(h.model->selectedPeerID(), step.peer);
      EXPECT_EQ(h.model->remoteHost(), step.host);
      EXPECT_EQ(h.model->pairedDeviceID(), step.paired);
    });
    EXPECT_EQ(h.settings->text("Wayferry.selectedDevice"), step.device);
  }
  EXPECT_EQ(h.settings->text("Wayferry.remoteHost.B"), "100.100.42.8");
  EXPECT_EQ(h.settings->text("Wayferry.pairedDevice.D"), "");
}

TEST_F(ModelStateTest, ConstructionRestoresTheSelectedDevicesChoices) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> stored;
    std::string device, peer, host, paired;
  };
  const std::vector<Case> cases{
      {"nothing stored", {}, "", "", "", ""},
      {"manual address",
       {{"Wayferry.selectedDevice", "A"}, {"Wayferry.remoteHost.A", "100.100.42.7"}, {"Wayferry.pairedDevice.A", "c"}},
       "A", "", "100.100.42.7", "c"},
      {"a peer hides the stored address",
       {{"Wayferry.selectedDevice", "A"}, {"Wayferry.tailnetPeer.A", "p"}, {"Wayferry.remoteHost.A", "100.100.42.7"}},
       "A", "p", "", ""},
      {"no device: bare prefixes", {{"Wayferry.tailnetPeer.", "p"}, {"Wayferry.pairedDevice.", "c"}}, "", "p", "", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = std::make_shared<InMemorySettingsStore>();
    for (const auto& [key, value] : c.stored) settings->setText(key, value);
    h.settings = settings;
    h.make();
    h.onMain([&] {
      EXPECT_EQ(h.model->selectedDeviceID(), c.device);
      EXPECT_EQ(h.model->selectedPeerID(), c.peer);
      EXPECT_EQ(h.model->remoteHost(), c.host);
      EXPECT_EQ(h.model->pairedDeviceID(), c.paired);
      EXPECT_FALSE(h.model->bridgeEnabled());
    });
  }
}

TEST_F(ModelStateTest, ProvidersReadTheSettings) {
  InMemorySettingsStore settings;
  EXPECT_EQ(MacAppModel::storedRemoteHost(settings), std::nullopt);
  EXPECT_EQ(MacAppModel::storedSelectedDevice(settings), "");
  settings.setText("Wayferry.selectedDevice", "A");
  EXPECT_EQ(MacAppModel::storedRemoteHost(settings), "");
  settings.setText("Wayferry.remoteHost.A", "100.100.42.7");
  EXPECT_EQ(MacAppModel::storedRemoteHost(settings), "100.100.42.7");
  EXPECT_EQ(MacAppModel::storedSelectedDevice(settings), "A");
  settings.setNonText("Wayferry.selectedDevice");
  EXPECT_EQ(MacAppModel::storedSelectedDevice(settings), "");
}

TEST_F(ModelStateTest, HostIDIsCreatedOnceAndKept) {
  h.make();
  const std::string first = h.onMain([&] { return h.model->hostID(); });
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(h.settings->text("Wayferry.hostID"), first);
  h.make();
  EXPECT_EQ(h.onMain([&] { return h.model->hostID(); }), first);
  h.settings->setText("Wayferry.hostID", "");  // an empty id is no id
  h.make();
  EXPECT_NE(h.onMain([&] { return h.model->hostID(); }), "");
}

TEST_F(ModelStateTest, AFixtureNeverTouchesTheSettings) {
  h.arguments = {"Wayferry", "--mac-state", "ready"};
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.settings->clearLog();
  h.make(false);
  h.onMain([&] {
    h.model->setBridgeSwitchIsOn(true);
    h.model->setDisplayedDeviceID("B");
    h.model->setDisplayedPeerID("p");
    h.model->setSelectedDeviceID("B");
    h.model->setSelectedPeerID("p");
    h.model->setRemoteHost("100.100.42.7");
    h.model->setPairedDeviceID("c");
  });
  h.run(h.model->start());
  h.run(h.model->sync());
  h.run(h.model->publishHostStatus(std::nullopt));
  h.run(h.model->stop());
  h.settle();
  EXPECT_THAT(h.settings->reads(), IsEmpty());
  EXPECT_THAT(h.settings->writes(), IsEmpty());
  h.onMain([&] {
    EXPECT_TRUE(h.model->cloudKitDisabled());
    EXPECT_THAT(h.model->tasks(), IsEmpty());
    EXPECT_EQ(h.model->displayedDeviceID(), "");
    EXPECT_EQ(h.model->hostStatusError(), std::nullopt);
    EXPECT_EQ(h.model->lastSyncError(), MacAppModel::disabledSyncText);
  });
}

TEST_F(ModelStateTest, SyncedDevicesAreOrderedByNameThenID) {
  h.make();
  giveRecords({
      makeRecord("d1", "apple", CoreDeviceServiceType::remotePairing, h.now()),
      makeRecord("d2", "Zed", CoreDeviceServiceType::remotePairing, h.now()),
      makeRecord("d3", "Same", CoreDeviceServiceType::mobileDevice2, h.now()),
      makeRecord("d3", "Other name", CoreDeviceServiceType::remotePairing, h.now()),
      makeRecord("d0", "Same", CoreDeviceServiceType::remotePairing, h.now()),
  });
  const auto devices = h.onMain([&] { return h.model->syncedDevices(); });
  // d3 is named after its record with the lowest record id ("_apple-mobdev2._tcp").
  EXPECT_THAT(devices, ElementsAre(SyncedDevice{"d0", "Same"}, SyncedDevice{"d3", "Same"}, SyncedDevice{"d2", "Zed"},
                                   SyncedDevice{"d1", "apple"}));
}

TEST_F(ModelStateTest, ReadinessInputFollowsTheState) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.make();
  auto input = h.onMain([&] { return h.model->readinessInput(); });
  EXPECT_EQ(input.recordCount, 0);
  EXPECT_EQ(input.recordsCapturedAt, std::nullopt);
  EXPECT_EQ(input.freshness, std::nullopt);
  EXPECT_EQ(input.syncedDeviceCount, 0);
  EXPECT_EQ(input.selectedPeerName, std::nullopt);
  EXPECT_EQ(input.peerOnline, std::nullopt);

  const Date now = h.now();
  giveRecords({makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::mobileDevice2, now - 10),
               makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, now - 400),
               makeRecord("B", "Other", CoreDeviceServiceType::remotePairing, now - 900)});
  h.onMain([&] {
    h.model->setSelectedPeerID("gone");
    h.model->setTailnetError(std::string("Tailscale is not running."));
  });
  input = h.onMain([&] { return h.model->readinessInput(); });
  EXPECT_EQ(input.recordCount, 2);
  EXPECT_EQ(input.recordsCapturedAt, now - 400);
  EXPECT_EQ(input.freshness, Freshness::stale);
  EXPECT_EQ(input.syncedDeviceCount, 2);
  EXPECT_EQ(input.selectedPeerName, "Saved device");
  EXPECT_EQ(input.peerOnline, false);
  EXPECT_TRUE(input.tailscaleUnavailable);
  EXPECT_EQ(input.tailscaleState, HostTailscaleState::unknown);

  h.onMain([&] { h.model->setTailnetDevices({makePeer("x", "100.100.42.1", true)}); });
  EXPECT_FALSE(h.onMain([&] { return h.model->readinessInput().tailscaleUnavailable; }));
}

TEST_F(ModelStateTest, OldestRecordTakesTheFirstOfEqualTimes) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.make();
  const Date at = h.now() - 5;
  giveRecords({makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::mobileDevice2, at),
               makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, at)});
  const auto oldest = h.onMain([&] { return h.model->oldestRecord(); });
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->record.serviceType, CoreDeviceServiceType::mobileDevice2);
}

TEST_F(ModelStateTest, CanEnableBridgeNeedsDeviceAcceptableAddressRecordsAndCompatibility) {
  struct Case {
    const char* name;
    std::string device;
    std::string address;
    std::optional<std::int64_t> protocolVersion;
    bool withRecords;
    bool expected;
  };
  const std::vector<Case> cases{
      {"all set", "A", "100.100.42.7", 1, true, true},
      {"no protocol version", "A", "pell.tail1234.ts.net", std::nullopt, true, true},
      {"no device", "", "100.100.42.7", 1, true, false},
      {"empty address", "A", "  ", 1, true, false},
      {"private LAN address", "A", "192.168.1.20", 1, true, false},
      {"no records", "A", "100.100.42.7", 1, false, false},
      {"protocol version 2", "A", "100.100.42.7", 2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.settings = std::make_shared<InMemorySettingsStore>();
    h.settings->setText("Wayferry.selectedDevice", c.device);
    h.settings->setText("Wayferry.remoteHost." + c.device, c.address);
    h.make();
    auto record = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now());
    record.protocolVersion = c.protocolVersion;
    if (c.withRecords) giveRecords({record});
    h.onMain([&] {
      EXPECT_EQ(h.model->canEnableBridge(), c.expected);
      EXPECT_EQ(h.model->hasIncompatibleDevice(), c.protocolVersion == 2 && c.withRecords && !c.device.empty());
    });
  }
}

TEST_F(ModelStateTest, DirectAvailabilityWithoutRecordsNeedsExactlyOneDirectObservation) {
  h.make();
  const Date now = h.now();
  auto direct = [&](std::string id) {
    return DirectAvailability(id, "Pell's iPad", std::nullopt, {}, std::string("localNetwork"), std::string("paired"),
                              std::nullopt, true, false, now);
  };
  h.onMain([&] { h.model->setDirectObservations({direct("c1")}); });
  auto available = h.onMain([&] { return h.model->directAvailability(); });
  ASSERT_TRUE(available);
  EXPECT_EQ(available->coreDeviceIdentifier, "c1");
  EXPECT_EQ(h.onMain([&] { return h.model->panelTitle(); }), "Pell's iPad");
  h.onMain([&] { h.model->setDirectObservations({direct("c1"), direct("c2")}); });
  EXPECT_EQ(h.onMain([&] { return h.model->directAvailability(); }), std::nullopt);
  h.onMain([&] {
    h.model->setDirectObservations({direct("c1")});
    h.model->setPairedDeviceID("c9");  // chosen: only a matching observation counts
  });
  EXPECT_EQ(h.onMain([&] { return h.model->directAvailability(); }), std::nullopt);
  EXPECT_EQ(h.onMain([&] { return h.model->panelTitle(); }), "Wayferry");
}

TEST_F(ModelStateTest, SuggestedPairedDeviceComesFromTheRecordsUDIDUntilOneIsChosen) {
  h.settings->setText("Wayferry.selectedDevice", "A");
  h.make();
  auto record = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now());
  record.deviceUDID = "UDID-1";
  giveRecords({record});
  h.onMain([&] {
    h.model->setPairedDevices({PairedDevice{"core-1", "Pell's iPhone", std::string("UDID-1")}});
    h.model->setDirectObservations({DirectAvailability("core-1", "Pell's iPhone", std::string("UDID-1"), {},
                                                       std::string("network"), std::string("paired"), std::nullopt,
                                                       true, false, h.now())});
    ASSERT_TRUE(h.model->suggestedPairedDevice());
    EXPECT_EQ(h.model->suggestedPairedDevice()->id, "core-1");
    EXPECT_TRUE(h.model->readinessInput().canAutoSelectPairedDevice);
    h.model->setPairedDeviceID("core-1");
    EXPECT_EQ(h.model->suggestedPairedDevice(), std::nullopt);
    EXPECT_FALSE(h.model->readinessInput().canAutoSelectPairedDevice);
  });
}

TEST_F(ModelStateTest, DeviceKindAndTitleFollowTheSelectedDevicesName) {
  struct Case {
    std::string name;
    std::string kind;
  };
  for (const auto& c : std::vector<Case>{{"Pell's IPAD Pro", "iPad"}, {"my iPad", "iPad"}, {"Pell's iPhone", "iPhone"}}) {
    SCOPED_TRACE(c.name);
    h.settings->setText("Wayferry.selectedDevice", "A");
    h.make();
    giveRecords({makeRecord("A", c.name, CoreDeviceServiceType::remotePairing, h.now())});
    h.onMain([&] {
      EXPECT_EQ(h.model->deviceKind(), c.kind);
      EXPECT_EQ(h.model->panelTitle(), c.name);
    });
  }
  h.settings->setText("Wayferry.selectedDevice", "");
  h.make();
  h.onMain([&] {
    EXPECT_EQ(h.model->deviceKind(), "iPhone");
    EXPECT_EQ(h.model->panelTitle(), "Wayferry");
  });
}

TEST_F(ModelStateTest, FixturePanelValuesShowCannedState) {
  h.arguments = {"Wayferry", "--mac-state", "peerOffline"};
  h.make(false);
  h.onMain([&] {
    const auto fixture = MacReadinessFixture(MacReadinessFixture::peerOffline);
    EXPECT_EQ(h.model->bridgeSwitchIsOn(), fixture.input(h.model->clock()).bridgeEnabled);
    const auto peers = fixture.tailnetPeers(h.model->clock());
    EXPECT_EQ(h.model->displayedPeerID(), peers.empty() ? "" : peers.front().id);
    EXPECT_TRUE(h.model->canEnableBridge());
    EXPECT_EQ(h.model->panelTitle(), "Pell's iPhone");
  });
}

TEST_F(ModelStateTest, EverySeventeenFixtureGivesItsHeadlineThroughTheModel) {
  for (const auto value : MacReadinessFixture::allCases) {
    const MacReadinessFixture fixture(value);
    SCOPED_TRACE(std::string(fixture.rawValue()));
    h.arguments = {"Wayferry", "--mac-state", std::string(fixture.rawValue())};
    h.make(false);
    EXPECT_EQ(h.onMain([&] { return std::string(h.model->readinessReport().headline.rawValue()); }),
              fixture.expectedHeadline().rawValue());
  }
}

TEST_F(ModelStateTest, RecordMenuCopiesNamesToTheClipboard) {
  h.make();
  auto record = makeRecord("A", "Pell's iPhone", CoreDeviceServiceType::remotePairing, h.now());
  EXPECT_THAT(MacAppModel::recordMenu(record),
              ElementsAre(MacAppModel::MenuItem{"Copy instance name", "Pell's iPhone service"},
                          MacAppModel::MenuItem{"Copy hostname", "A.local."}));
  record.hostName.reset();
  ASSERT_THAT(MacAppModel::recordMenu(record), ElementsAre(MacAppModel::MenuItem{"Copy instance name", "Pell's iPhone service"}));
  h.clipboard->copy("something else");
  h.onMain([&] { h.model->copyToClipboard("A.local."); });
  EXPECT_EQ(h.clipboard->contents(), "A.local.");
}

}  // namespace
}  // namespace wayferry::testing
