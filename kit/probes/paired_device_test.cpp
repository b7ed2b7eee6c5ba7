#include "kit/probes/paired_device.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

std::string entry(std::string_view identifier, std::string_view name, std::string_view extra = "") {
  return R"({"identifier": ")" + std::string(identifier) + R"(", "deviceProperties": {"name": ")" + std::string(name) +
         R"("}, "connectionProperties": {"pairingState": "paired"})" + std::string(extra) + "}";
}

std::string document(const std::vector<std::string>& entries) {
  std::string devices;
  for (const auto& e : entries) devices += (devices.empty() ? "" : ",") + e;
  return R"({"info": {"outcome": "success"}, "result": {"devices": [)" + devices + "]}}";
}

std::vector<std::string> ids(const std::vector<PairedDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

TEST(PairedDevice, EntriesThatArePairedDevices) {
  struct Case {
    const char* entry;
    std::optional<PairedDevice> expected;
  };
  const std::vector<Case> cases = {
      {R"({"identifier": "A", "deviceProperties": {"name": "iPhone"}, "connectionProperties": {"pairingState": "paired"},
           "hardwareProperties": {"udid": "U1"}})",
       PairedDevice{"A", "iPhone", "U1"}},
      {R"({"identifier": "", "deviceProperties": {"name": ""}, "connectionProperties": {"pairingState": "paired"}})",
       PairedDevice{"", "", std::nullopt}},
      {R"({"identifier": "A", "deviceProperties": {"name": "n"}, "connectionProperties": {"pairingState": "paired"},
           "hardwareProperties": {"udid": 5}})",
       PairedDevice{"A", "n", std::nullopt}},
      {R"({"identifier": "A", "deviceProperties": {"name": "n"}, "connectionProperties": {"pairingState": "paired"},
           "hardwareProperties": "U1"})",
       PairedDevice{"A", "n", std::nullopt}},
      {R"({"identifier": "A", "deviceProperties": {"name": "n"}, "connectionProperties": {"pairingState": "unpaired"}})",
       std::nullopt},
      {R"({"identifier": "A", "deviceProperties": {"name": "n"}, "connectionProperties": {"pairingState": "Paired"}})",
       std::nullopt},
      {R"({"identifier": "A", "deviceProperties": {"name": "n"}, "connectionProperties": {"pairingState": true}})",
       std::nullopt},
      {R"({"identifier": "A", "deviceProperties": {"name": "n"}, "connectionProperties": {}})", std::nullopt},
      {R"({"identifier": "A", "deviceProperties": {"name": "n"}, "connectionProperties": "paired"})", std::nullopt},
      {R"({"identifier": 1, "deviceProperties": {"name": "n"}, "connectionProperties": {"pairingState": "paired"}})",
       std::nullopt},
      {R"({"identifier": "A", "deviceProperties": {"name": null}, "connectionProperties": {"pairingState": "paired"}})",
       std::nullopt},
      {R"({"identifier": "A", "deviceProperties": ["n"], "connectionProperties": {"pairingState": "paired"}})",
       std::nullopt},
      {R"({"identifier": "A", "connectionProperties": {"pairingState": "paired"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(PairedDevice::fromDeviceListEntry(parseJSON(c.entry)), c.expected);
  }
  EXPECT_EQ(PairedDevice::fromDeviceListEntry(Json("A")), std::nullopt);
}

TEST(PairedDevice, ListSortsByNameLikeTheFinder) {
  const auto devices = PairedDevice::list(document({
      entry("a", "iPhone 10"),
      entry("b", "iPad"),
      entry("c", "iPhone 2"),
      entry("d", "ipad"),  // compares equal to "iPad": document order stays
      R"({"identifier": "e", "deviceProperties": {"name": "Aardvark"}, "connectionProperties": {"pairingState": "unpaired"}})",
      entry("f", "Zed's iPhone"),
      entry("g", "apple watch"),
  }));
  EXPECT_EQ(ids(devices), (std::vector<std::string>{"g", "b", "d", "c", "a", "f"}));

  EXPECT_TRUE(PairedDevice::list(document({})).empty());
  std::unordered_set<PairedDevice> set{PairedDevice{"a", "n", "u"}, PairedDevice{"a", "n", std::nullopt},
                                       PairedDevice{"a", "n", "u"}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(PairedDevice, ListRefusesWrongShapes) {
  const std::vector<std::string> wrong = {
      "[]",
      R"({"result": null})",
      R"({"result": {"devices": "none"}})",
      document({entry("a", "n"), R"("b")"}),
      document({entry("a", "n"), "[]"}),
  };
  for (const auto& text : wrong) {
    SCOPED_TRACE(text);
    try {
      PairedDevice::list(text);
      ADD_FAILURE() << "accepted";
    } catch (const RepositoryError& error) {
      EXPECT_EQ(error, RepositoryError::rejected("CoreDevice returned an invalid device list."));
    }
  }
  EXPECT_THROW(PairedDevice::list("devicectl: error"), DecodingError);
}

}  // namespace
}  // namespace wayferry
