#include "kit/probes/core_device.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

const std::string kNoDetails = "rejected: CoreDevice returned no connection details for the selected device.";

// `devicectl device info details --json-output` for a device over the local network, trimmed.
std::string details(const std::string& result) {
  return R"({"info": {"arguments": ["devicectl", "device", "info", "details"], "outcome": "success"},
             "result": )" + result + "}";
}

TEST(CoreDeviceConnection, ReadsDeviceDetails) {
  struct Case {
    const char* name;
    std::string document;
    std::string asked;
    std::string expected;  // "<tunnel>/<ddi>/<connected>" or the failure
  };
  const std::string full = R"({"identifier": "ID-A", "hardwareProperties": {"udid": "UDID-A", "platform": "iOS"},
      "connectionProperties": {"tunnelState": "connected", "transportType": "localNetwork", "pairingState": "paired"},
      "deviceProperties": {"ddiServicesAvailable": true, "name": "Pell's iPhone"}})";
  const std::vector<Case> cases = {
      {"working tunnel", details(full), "ID-A", "connected/1/1"},
      {"asked by UDID", details(full), "UDID-A", "connected/1/1"},
      {"another device", details(full), "ID-B", kNoDetails},
      {"identifier compared exactly", details(full), "id-a", kNoDetails},
      {"connected without developer services",
       details(R"({"identifier": "ID-A", "hardwareProperties": {}, "connectionProperties": {"tunnelState": "connected"}})"),
       "ID-A", "connected/0/0"},
      {"mistyped developer services",
       details(R"({"identifier": "ID-A", "hardwareProperties": {}, "connectionProperties": {"tunnelState": "connected"},
                   "deviceProperties": {"ddiServicesAvailable": "true"}})"),
       "ID-A", "connected/0/0"},
      {"tunnel state in other case",
       details(R"({"identifier": "ID-A", "hardwareProperties": {}, "connectionProperties": {"tunnelState": "Connected"},
                   "deviceProperties": {"ddiServicesAvailable": true}})"),
       "ID-A", "Connected/1/0"},
      {"no hardware properties, even with the identifier",
       details(R"({"identifier": "ID-A", "connectionProperties": {"tunnelState": "connected"}})"), "ID-A", kNoDetails},
      {"hardware properties not an object",
       details(R"({"identifier": "ID-A", "hardwareProperties": "UDID-A", "connectionProperties": {"tunnelState": "connected"}})"),
       "ID-A", kNoDetails},
      {"numeric UDID", details(R"({"identifier": "ID-A", "hardwareProperties": {"udid": 7},
                                   "connectionProperties": {"tunnelState": "connected"}})"),
       "7", kNoDetails},
      {"no identifier", details(R"({"hardwareProperties": {"udid": "UDID-A"}, "connectionProperties": {"tunnelState": "x"}})"),
       "UDID-A", kNoDetails},
      {"no tunnel state", details(R"({"identifier": "ID-A", "hardwareProperties": {}, "connectionProperties": {}})"), "ID-A",
       kNoDetails},
      {"tunnel state not a string",
       details(R"({"identifier": "ID-A", "hardwareProperties": {}, "connectionProperties": {"tunnelState": 1}})"), "ID-A",
       kNoDetails},
      {"result not an object", details("[]"), "ID-A", kNoDetails},
      {"top level not an object", "[]", "ID-A", kNoDetails},
      {"not JSON", "ERROR: The device is locked.", "ID-A", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      const auto connection = CoreDeviceConnection::fromDeviceDetailsJSON(c.document, c.asked);
      EXPECT_EQ(connection.deviceID, c.asked);
      got = connection.tunnelState + "/" + std::to_string(connection.ddiServicesAvailable) + "/" +
            std::to_string(connection.isConnected());
    } catch (const RepositoryError& error) {
      got = "rejected: " + error.reason();
      EXPECT_EQ(error.kind(), RepositoryError::Kind::rejected);
    } catch (const DecodingError&) {
      got = "json";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CoreDeviceInventory, BothListsFromOneDocument) {
  const std::string list = R"({"result": {"devices": [
      {"identifier": "B", "deviceProperties": {"name": "iPhone 10"}, "connectionProperties": {"pairingState": "paired"}},
      {"identifier": "A", "deviceProperties": {"name": "iPhone 9"},
       "connectionProperties": {"pairingState": "paired", "transportType": "localNetwork"}},
      {"identifier": "C", "connectionProperties": {"pairingState": "unpaired"}}]}})";
  const auto inventory = CoreDeviceInventory::fromDeviceListJSON(list, true, Date(5));
  ASSERT_EQ(inventory.paired.size(), 2u);
  EXPECT_EQ(inventory.paired[0].id, "A");
  EXPECT_EQ(inventory.paired[1].id, "B");
  ASSERT_EQ(inventory.direct.size(), 3u);
  EXPECT_EQ(inventory.direct[0].coreDeviceIdentifier, "B");
  EXPECT_TRUE(inventory.direct[1].observedWhileBridgeRunning);
  EXPECT_EQ(inventory.direct[2].observedAt, Date(5));

  const auto empty = CoreDeviceInventory::fromDeviceListJSON(R"({"result": {"devices": []}})", false, Date(0));
  EXPECT_TRUE(empty.paired.empty());
  EXPECT_TRUE(empty.direct.empty());
  EXPECT_THROW(CoreDeviceInventory::fromDeviceListJSON(R"({"result": {"devices": [1]}})", false, Date(0)),
               RepositoryError);
  EXPECT_THROW(CoreDeviceInventory::fromDeviceListJSON("", false, Date(0)), DecodingError);

  std::unordered_set<CoreDeviceInventory> inventories{inventory, empty, inventory};
  EXPECT_EQ(inventories.size(), 2u);
  std::unordered_set<CoreDeviceConnection> connections{{"A", "connected", true}, {"A", "connected", false}};
  EXPECT_EQ(connections.size(), 2u);
}

}  // namespace
}  // namespace wayferry
