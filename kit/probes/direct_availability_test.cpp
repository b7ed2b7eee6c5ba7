#include "kit/probes/direct_availability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kit/probes/paired_device.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

// A device list as `devicectl list devices --json-output` writes it, trimmed to two devices: one
// paired over the local network, one paired but reached over USB, and one that is not paired.
constexpr const char* kDeviceList = R"({
  "info": {"arguments": ["devicectl", "list", "devices"], "outcome": "success", "version": "397.21"},
  "result": {"devices": [
    {"identifier": "6A1C1B2E-8F1D-4C5E-9A0B-5D0C3E7F9A11",
     "capabilities": [{"name": "Acquire Usage Assertion", "featureIdentifier": "com.apple.coredevice.feature.acquireusageassertion"}],
     "connectionProperties": {"authenticationType": "manualPairing", "isMobileDeviceOnly": false,
       "lastConnectionDate": "2024-05-02T09:12:44.112Z", "pairingState": "paired",
       "potentialHostnames": ["00008110-001A2B3C4D5E801E.coredevice.local", "pells-iphone.coredevice.local"],
       "transportType": "localNetwork", "tunnelState": "disconnected"},
     "deviceProperties": {"bootedFromSnapshot": true, "ddiServicesAvailable": true, "developerModeStatus": "enabled",
       "name": "Pell's iPhone", "osBuildUpdate": "21E236", "osVersionNumber": "17.4.1"},
     "hardwareProperties": {"cpuType": {"name": "arm64e", "subType": 2, "type": 16777228}, "deviceType": "iPhone",
       "marketingName": "iPhone 13", "platform": "iOS", "productType": "iPhone14,5", "udid": "00008110-001A2B3C4D5E801E"}},
    {"identifier": "1F2E3D4C-0000-4B4B-8C8C-0A0B0C0D0E0F",
     "connectionProperties": {"pairingState": "paired", "potentialHostnames": ["studio-ipad.coredevice.local"],
       "transportType": "wired", "tunnelState": "connected"},
     "deviceProperties": {"ddiServicesAvailable": false, "name": "Studio iPad"},
     "hardwareProperties": {"udid": "00008027-000A1B2C3D4E5F60"}},
    {"identifier": "99999999-AAAA-BBBB-CCCC-DDDDDDDDDDDD",
     "connectionProperties": {"pairingState": "unpaired", "tunnelState": "unavailable"},
     "deviceProperties": {"name": "Guest iPhone"}}
  ]}
})";

const Date kObserved(736000000);

DirectAvailability observationWith(std::string identifier, std::optional<std::string> udid,
                                   std::vector<std::string> hostnames) {
  return DirectAvailability(std::move(identifier), "", std::move(udid), std::move(hostnames), "localNetwork",
                            "paired", std::nullopt, true, false, kObserved);
}

std::string reasonOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const RepositoryError& error) {
    return error.kind() == RepositoryError::Kind::rejected ? "rejected: " + error.reason() : "unavailable";
  } catch (const DecodingError&) {
    return "json";
  }
  return "";
}

TEST(DirectAvailability, ReadsEveryEntryOfARealDeviceList) {
  const auto list = DirectAvailability::list(kDeviceList, false, kObserved);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], DirectAvailability("6A1C1B2E-8F1D-4C5E-9A0B-5D0C3E7F9A11", "Pell's iPhone",
                                        "00008110-001A2B3C4D5E801E",
                                        {"00008110-001A2B3C4D5E801E.coredevice.local", "pells-iphone.coredevice.local"},
                                        "localNetwork", "paired", "disconnected", true, false, kObserved));
  EXPECT_EQ(list[1].transportType, "wired");
  EXPECT_EQ(list[2].coreDeviceIdentifier, "99999999-AAAA-BBBB-CCCC-DDDDDDDDDDDD");
  EXPECT_EQ(list[2].pairingState, "unpaired");
  EXPECT_EQ(list[2].deviceUDID, std::nullopt);
  EXPECT_FALSE(list[2].ddiServicesAvailable);

  const auto running = DirectAvailability::list(kDeviceList, true, kObserved + 1);
  EXPECT_TRUE(running[0].observedWhileBridgeRunning);
  EXPECT_EQ(running[0].observedAt, kObserved + 1);
}

TEST(DirectAvailability, DocumentShapeAndEntryDefaults) {
  const std::string invalid = "rejected: CoreDevice returned an invalid device list.";
  struct Case {
    const char* document;
    std::string failure;  // empty: parses
    std::vector<std::string> identifiers;
  };
  const std::vector<Case> cases = {
      {"", "json", {}},
      {"{\"result\":", "json", {}},
      {"[]", invalid, {}},
      {R"({"devices": []})", invalid, {}},
      {R"({"result": []})", invalid, {}},
      {R"({"result": {"devices": {}}})", invalid, {}},
      {R"({"result": {"devices": null}})", invalid, {}},
      {R"({"result": {"devices": [{"identifier": "A"}, "B", {"identifier": "C"}]}})", invalid, {}},
      {R"({"result": {"devices": []}})", "", {}},
      {R"({"result": {"devices": [{"identifier": "A"}, {"identifier": 7}, {}, {"identifier": "C"}]}})", "", {"A", "C"}},
      {R"({"result": {"devices": [{"identifier": ""}]}})", "", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    std::vector<std::string> identifiers;
    EXPECT_EQ(reasonOf([&] {
                for (const auto& o : DirectAvailability::list(c.document, false, kObserved)) {
                  identifiers.push_back(o.coreDeviceIdentifier);
                }
              }),
              c.failure);
    EXPECT_EQ(identifiers, c.identifiers);
  }

  // Mistyped groups and fields take their defaults instead of failing.
  const auto list = DirectAvailability::list(R"({"result": {"devices": [
      {"identifier": "A"},
      {"identifier": "B", "deviceProperties": "Pell", "hardwareProperties": [], "connectionProperties": 3},
      {"identifier": "C", "deviceProperties": {"name": 5, "ddiServicesAvailable": "yes"},
       "hardwareProperties": {"udid": 42},
       "connectionProperties": {"potentialHostnames": ["a.coredevice.local", 7], "transportType": null,
                                "pairingState": true, "tunnelState": {}}}]}})",
                                             false, kObserved);
  ASSERT_EQ(list.size(), 3u);
  for (const auto& o : list) {
    SCOPED_TRACE(o.coreDeviceIdentifier);
    EXPECT_EQ(o, DirectAvailability(o.coreDeviceIdentifier, "", std::nullopt, {}, std::nullopt, std::nullopt,
                                    std::nullopt, false, false, kObserved));
    EXPECT_EQ(o.verdict(kObserved), DirectPathVerdict::unknown);
  }
}

TEST(DirectAvailability, Verdict) {
  struct Case {
    const char* name;
    std::optional<std::string> pairing;
    std::optional<std::string> transport;
    bool bridgeRunning;
    double age;  // now - observedAt
    DirectPathVerdict expected;
  };
  const std::vector<Case> cases = {
      {"paired over the local network", "paired", "localNetwork", false, 10, DirectPathVerdict::direct},
      {"the same through the running bridge", "paired", "localNetwork", true, 10, DirectPathVerdict::unknown},
      {"59 s old", "paired", "localNetwork", false, 59, DirectPathVerdict::direct},
      {"59.9 s in the future", "paired", "localNetwork", false, -59.9, DirectPathVerdict::direct},
      {"60 s old", "paired", "localNetwork", false, 60, DirectPathVerdict::unknown},
      {"60 s in the future", "paired", "localNetwork", false, -60, DirectPathVerdict::unknown},
      {"not a number", "paired", "localNetwork", false, std::numeric_limits<double>::quiet_NaN(),
       DirectPathVerdict::unknown},
      {"no pairing state", std::nullopt, "localNetwork", false, 0, DirectPathVerdict::unknown},
      {"no transport", "paired", std::nullopt, false, 0, DirectPathVerdict::unknown},
      {"unpaired over the local network", "unpaired", "localNetwork", false, 0, DirectPathVerdict::notDirect},
      {"pairing state in other case", "Paired", "localNetwork", false, 0, DirectPathVerdict::notDirect},
      {"paired over USB", "paired", "wired", false, 0, DirectPathVerdict::notDirect},
      {"transport in other case", "paired", "LocalNetwork", false, 0, DirectPathVerdict::notDirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectAvailability o("A", "n", std::nullopt, {}, c.transport, c.pairing, "connected", true, c.bridgeRunning,
                               kObserved);
    EXPECT_EQ(o.verdict(kObserved + c.age), c.expected);
  }
  EXPECT_EQ(DirectAvailability::observationWindow, 60);
  EXPECT_EQ(DirectAvailability::directTransportTypes(), (std::set<std::string, std::less<>>{"localNetwork"}));
}

TEST(DirectAvailability, BestMatchByHostName) {
  const std::vector<DirectAvailability> observations = {
      observationWith("ID-A", "UDID-A", {"pells-iphone.coredevice.local", "ID-A.coredevice.local"}),
      observationWith("ID-B", "UDID-B", {"STUDIO-IPAD.CoreDevice.Local", "udid-b.coredevice.local",
                                          "x.y.coredevice.local", ".coredevice.local"}),
      observationWith("ID-C", std::nullopt, {"twin.coredevice.local", "pells-iphone-2b.coredevice.local"}),
      observationWith("ID-D", std::nullopt, {"twin.coredevice.local", "x.coredevice.localhost"}),
  };
  struct Case {
    std::optional<std::string> hostName;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Pells-iPhone.local", "ID-A"},
      {"studio-ipad.local", "ID-B"},
      {"pells-iphone-2.local", "ID-A"},     // base label after a Bonjour conflict suffix
      {"pells-iphone-2b.local", "ID-C"},    // its own label
      {"pells-iphone-3b.local", std::nullopt},  // no second try without a "-<digits>" suffix
      {"-2.local", std::nullopt},
      {"pells-iphone-.local", std::nullopt},
      {"pells-iphone.local.", std::nullopt},  // trailing dot
      {"pells-iphone.lan", std::nullopt},
      {"a.b.local", std::nullopt},
      {".local", std::nullopt},
      {"pells-iphone", std::nullopt},
      {std::nullopt, std::nullopt},
      {"id-a.local", std::nullopt},    // an identifier is not a name label
      {"udid-b.local", std::nullopt},  // nor is a UDID, in any case
      {"x.local", std::nullopt},       // "x.y" has a dot; ".coredevice.localhost" is another suffix
      {"twin.local", std::nullopt},    // two carriers, and no base to fall back to
      {"twin-7.local", std::nullopt},  // two carriers of the base too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostName.value_or("(none)"));
    const auto match = DirectAvailability::bestMatch(std::nullopt, c.hostName, std::nullopt, observations);
    EXPECT_EQ(match ? std::optional(match->coreDeviceIdentifier) : std::nullopt, c.expected);
  }
}

TEST(DirectAvailability, BestMatchPrefersUDIDThenIdentifier) {
  const std::vector<DirectAvailability> observations = {
      observationWith("ID-A", "UDID-A", {"pells-iphone.coredevice.local"}),
      observationWith("ID-B", "UDID-B", {}),
      observationWith("ID-B", "UDID-B2", {}),
  };
  struct Case {
    std::optional<std::string> udid;
    std::optional<std::string> preferred;
    std::optional<std::string> expectedUDID;
  };
  const std::vector<Case> cases = {
      {"UDID-B", "ID-A", "UDID-B"},          // the UDID wins over the preferred identifier
      {"UDID-B2", std::nullopt, "UDID-B2"},
      {"udid-b", std::nullopt, "UDID-A"},    // UDIDs are exact; falls through to the host name
      {"", "ID-B", "UDID-B"},                // empty UDID is not set; first with that identifier
      {"UDID-X", "ID-B", "UDID-B"},
      {std::nullopt, "", "UDID-A"},          // empty identifier is not set
      {std::nullopt, "id-b", "UDID-A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udid.value_or("-") + " / " + c.preferred.value_or("-"));
    const auto match = DirectAvailability::bestMatch(c.udid, "pells-iphone.local", c.preferred, observations);
    EXPECT_EQ(match ? match->deviceUDID : std::nullopt, c.expectedUDID);
  }
  EXPECT_EQ(DirectAvailability::bestMatch("UDID-A", std::nullopt, std::nullopt, {}), std::nullopt);
}

TEST(DirectAvailability, RecordAndPairedDeviceLinks) {
  const auto observations = DirectAvailability::list(kDeviceList, false, kObserved);
  const auto paired = PairedDevice::list(kDeviceList);
  DeviceServiceRecord record("dev-1", "Pell's iPhone", std::nullopt, CoreDeviceServiceType::remotePairing, "i", {},
                             "pells-iphone.local", 49152, {}, std::nullopt, kObserved, 1);

  // By host name; a preferred identifier only comes after the UDID.
  EXPECT_EQ(DirectAvailability::observation(&record, std::nullopt, observations)->coreDeviceIdentifier,
            "6A1C1B2E-8F1D-4C5E-9A0B-5D0C3E7F9A11");
  EXPECT_EQ(DirectAvailability::observation(&record, "1F2E3D4C-0000-4B4B-8C8C-0A0B0C0D0E0F", observations)->deviceName,
            "Studio iPad");
  record.deviceUDID = "00008027-000A1B2C3D4E5F60";
  EXPECT_EQ(DirectAvailability::observation(&record, "6A1C1B2E-8F1D-4C5E-9A0B-5D0C3E7F9A11", observations)->deviceName,
            "Studio iPad");
  EXPECT_EQ(DirectAvailability::observation(nullptr, std::nullopt, observations), std::nullopt);
  EXPECT_EQ(DirectAvailability::observation(nullptr, "99999999-AAAA-BBBB-CCCC-DDDDDDDDDDDD", observations)->deviceName,
            "Guest iPhone");

  EXPECT_EQ(DirectAvailability::pairedDevice(&record, paired, observations)->name, "Studio iPad");
  EXPECT_EQ(DirectAvailability::pairedDevice(nullptr, paired, observations), std::nullopt);
  // The guest device is observed but not paired: no paired device, and no other observation is tried.
  record.deviceUDID = std::nullopt;
  record.hostName = "guest-iphone.local";
  auto withGuestName = observations;
  withGuestName[2].potentialHostnames = {"guest-iphone.coredevice.local"};
  withGuestName[1].potentialHostnames = {"guest-iphone-2.coredevice.local"};
  EXPECT_EQ(DirectAvailability::bestMatch(std::nullopt, record.hostName, std::nullopt, withGuestName)->deviceName,
            "Guest iPhone");
  EXPECT_EQ(DirectAvailability::pairedDevice(&record, paired, withGuestName), std::nullopt);
}

TEST(DirectAvailability, JSONCodingAndVerdictRawValues) {
  const auto full = DirectAvailability::list(kDeviceList, true, Date(736000000.25))[0];
  const Json encoded = full.toJSON();
  EXPECT_EQ(dumpJSON(encoded),
            R"({"coreDeviceIdentifier":"6A1C1B2E-8F1D-4C5E-9A0B-5D0C3E7F9A11","deviceName":"Pell's iPhone",)"
            R"("deviceUDID":"00008110-001A2B3C4D5E801E","potentialHostnames":["00008110-001A2B3C4D5E801E.coredevice.local",)"
            R"("pells-iphone.coredevice.local"],"transportType":"localNetwork","pairingState":"paired",)"
            R"("tunnelState":"disconnected","ddiServicesAvailable":true,"observedWhileBridgeRunning":true,)"
            R"("observedAt":736000000.25})");
  EXPECT_EQ(DirectAvailability::fromJSON(parseJSON(dumpJSON(encoded))), full);

  const DirectAvailability sparse("A", "", std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, false, false,
                                  Date(1));
  EXPECT_EQ(dumpJSON(sparse.toJSON()),
            R"({"coreDeviceIdentifier":"A","deviceName":"","potentialHostnames":[],"ddiServicesAvailable":false,)"
            R"("observedWhileBridgeRunning":false,"observedAt":1.0})");
  EXPECT_EQ(DirectAvailability::fromJSON(sparse.toJSON()), sparse);
  EXPECT_THROW(DirectAvailability::fromJSON(parseJSON(R"({"coreDeviceIdentifier":"A"})")), DecodingError);
  EXPECT_THROW(DirectAvailability::fromJSON(Json::array()), DecodingError);

  std::unordered_set<DirectAvailability> set{full, sparse, sparse};
  EXPECT_EQ(set.size(), 2u);

  for (DirectPathVerdict v : {DirectPathVerdict::direct, DirectPathVerdict::unknown, DirectPathVerdict::notDirect}) {
    EXPECT_EQ(DirectPathVerdict::fromRawValue(v.rawValue()), v);
    EXPECT_EQ(DirectPathVerdict::fromJSON(v.toJSON()), v);
  }
  EXPECT_EQ(DirectPathVerdict(DirectPathVerdict::notDirect).rawValue(), "notDirect");
  EXPECT_EQ(DirectPathVerdict::fromRawValue("Direct"), std::nullopt);
  EXPECT_THROW(DirectPathVerdict::fromJSON(Json("maybe")), DecodingError);
}

}  // namespace
}  // namespace wayferry
