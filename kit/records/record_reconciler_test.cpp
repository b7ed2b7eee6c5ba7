#include "kit/records/record_reconciler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wayferry {
namespace {

constexpr double kNow = 900000000;
const RecordLifetimePolicy kPolicy = RecordLifetimePolicy::standard;

DeviceServiceRecord record(std::string device, CoreDeviceServiceType type, double age = 10, std::int64_t port = 49152) {
  DeviceServiceRecord r(std::move(device), "Phone", std::nullopt, type, "inst", TXTRecord{{"identifier", "X"}},
                        "phone.local.", port, {60000}, "net", Date(kNow - age), 1);
  r.sessionID = "S1";
  return r;
}

const auto RP = CoreDeviceServiceType::remotePairing;
const auto MD = CoreDeviceServiceType::mobileDevice2;

std::vector<std::string> ids(const std::vector<DeviceServiceRecord>& records) {
  std::vector<std::string> result;
  for (const auto& r : records) result.push_back(r.id());
  return result;
}

TEST(RecordReconciler, EmptyInputsGiveAnEmptyPlan) {
  const ReconcilePlan plan = RecordReconciler::plan({}, {}, Date(kNow), kPolicy);
  EXPECT_EQ(plan, ReconcilePlan{});
  EXPECT_TRUE(plan.isEmpty());
}

TEST(RecordReconciler, SortsEveryListAndPutsEachIDInOneList) {
  DeviceServiceRecord movedPort = record("C", RP, 10, 50000);
  const std::vector<DeviceServiceRecord> current = {record("Z", MD), record("C", RP), record("E", RP),
                                                    record("D", MD)};
  const std::vector<DeviceServiceRecord> desired = {record("B", RP), movedPort, record("A", MD), record("E", RP)};
  const ReconcilePlan plan = RecordReconciler::plan(current, desired, Date(kNow), kPolicy);
  EXPECT_EQ(ids(plan.toAdvertise), (std::vector<std::string>{"A|_apple-mobdev2._tcp", "B|_remotepairing._tcp"}));
  ASSERT_EQ(plan.toUpdate.size(), 1u);
  EXPECT_EQ(plan.toUpdate[0], movedPort);  // the desired (new) record
  EXPECT_EQ(plan.toWithdraw, (std::vector<std::string>{"D|_apple-mobdev2._tcp", "Z|_apple-mobdev2._tcp"}));
  EXPECT_EQ(plan.unchanged, (std::vector<std::string>{"E|_remotepairing._tcp"}));
  EXPECT_FALSE(plan.isEmpty());
}

TEST(RecordReconciler, OnlyAdvertisedContentDecidesBetweenUpdateAndUnchanged) {
  const DeviceServiceRecord advertised = record("A", RP, 100);
  struct Case {
    const char* name;
    std::function<void(DeviceServiceRecord&)> change;
    bool update;
  };
  const std::vector<Case> cases = {
      {"newer capture", [](auto& r) { r.capturedAt = Date(kNow - 1); }, false},
      {"higher revision", [](auto& r) { r.revision = 9; }, false},
      {"device name", [](auto& r) { r.deviceName = "Renamed"; }, false},
      {"session id", [](auto& r) { r.sessionID = "S2"; }, false},
      {"tunnel ports reordered", [](auto& r) { r.observedTunnelPorts = {60000, 60000}; }, false},
      {"port", [](auto& r) { r.port = 1; }, true},
      {"txt", [](auto& r) { r.txt.append("authTag", "t"); }, true},
      {"network session", [](auto& r) { r.networkSession = std::nullopt; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceServiceRecord wanted = advertised;
    c.change(wanted);
    const ReconcilePlan plan = RecordReconciler::plan({advertised}, {wanted}, Date(kNow), kPolicy);
    if (c.update) {
      EXPECT_EQ(plan.toUpdate, std::vector<DeviceServiceRecord>{wanted});
      EXPECT_TRUE(plan.unchanged.empty());
      EXPECT_FALSE(plan.isEmpty());
    } else {
      EXPECT_TRUE(plan.toUpdate.empty());
      EXPECT_EQ(plan.unchanged, std::vector<std::string>{"A|_remotepairing._tcp"});
      EXPECT_TRUE(plan.isEmpty());
    }
  }
}

TEST(RecordReconciler, ExpiredDesiredRecordsAreNeverWanted) {
  const RecordLifetimePolicy policy(1, 100);  // staleAfter plays no part
  const DeviceServiceRecord advertised = record("A", RP, 50);
  const ReconcilePlan expired =
      RecordReconciler::plan({advertised}, {record("A", RP, 100), record("B", RP, 100)}, Date(kNow), policy);
  EXPECT_EQ(expired.toWithdraw, std::vector<std::string>{"A|_remotepairing._tcp"});
  EXPECT_TRUE(expired.toAdvertise.empty());
  EXPECT_TRUE(expired.toUpdate.empty());
  EXPECT_TRUE(expired.unchanged.empty());

  const ReconcilePlan almost = RecordReconciler::plan({}, {record("B", RP, 99.999), record("C", RP, -30)},
                                                      Date(kNow), policy);
  EXPECT_EQ(ids(almost.toAdvertise), (std::vector<std::string>{"B|_remotepairing._tcp", "C|_remotepairing._tcp"}));

  // Current records are not aged: an old advertised record with a fresh desired copy stays.
  const ReconcilePlan oldCurrent =
      RecordReconciler::plan({record("A", RP, 5000)}, {record("A", RP, 5)}, Date(kNow), kPolicy);
  EXPECT_EQ(oldCurrent.unchanged, std::vector<std::string>{"A|_remotepairing._tcp"});
}

TEST(RecordReconciler, DuplicateDesiredRecordsAreSettledByTheNewerRule) {
  DeviceServiceRecord older = record("A", RP, 60, 1);
  DeviceServiceRecord later = record("A", RP, 30, 2);
  for (const auto& order : {std::vector{older, later}, std::vector{later, older}}) {
    const ReconcilePlan plan = RecordReconciler::plan({}, order, Date(kNow), kPolicy);
    EXPECT_EQ(plan.toAdvertise, std::vector<DeviceServiceRecord>{later});
  }
  DeviceServiceRecord tieFirst = record("A", RP, 30, 3);
  DeviceServiceRecord tieSecond = record("A", RP, 30, 4);
  EXPECT_EQ(RecordReconciler::plan({}, {tieFirst, tieSecond}, Date(kNow), kPolicy).toAdvertise,
            std::vector<DeviceServiceRecord>{tieFirst});
  tieSecond.revision = 2;
  EXPECT_EQ(RecordReconciler::plan({}, {tieFirst, tieSecond}, Date(kNow), kPolicy).toAdvertise,
            std::vector<DeviceServiceRecord>{tieSecond});

  // Of duplicated current records the later one is compared.
  const DeviceServiceRecord currentOld = record("A", RP, 10, 7);
  const DeviceServiceRecord currentNew = record("A", RP, 10, 8);
  const ReconcilePlan plan =
      RecordReconciler::plan({currentOld, currentNew}, {record("A", RP, 10, 8)}, Date(kNow), kPolicy);
  EXPECT_EQ(plan.unchanged, std::vector<std::string>{"A|_remotepairing._tcp"});
}

}  // namespace
}  // namespace wayferry
