#include "kit/sync/cloudkit_repository.hpp"

#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <cmath>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "platform/cloud/engine.hpp"
#include "kit/records/testing/repository_contract.hpp"
#include "platform/cloud/memory_engine.hpp"
#include "platform/cloud/scripted.hpp"
#include "platform/cloud/testing/stores.hpp"

namespace wayferry {
namespace {

using testing::TestLoop;
using Repository = CloudKitDeviceServiceRepository;
using Changes = std::vector<RepositoryChange>;
using namespace std::chrono_literals;

constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();
const cloud::ZoneID kZone{"Wayferry"};

DeviceServiceRecord device(std::string deviceID, CoreDeviceServiceType type, double capturedAt, std::int64_t revision,
                           std::string instance = "instance") {
  DeviceServiceRecord record(std::move(deviceID), "Ada's iPhone", std::nullopt, type, std::move(instance),
                             TXTRecord({{"identifier", "C0FFEE"}}), "ada.local.", 49152, {62078}, std::nullopt,
                             Date(capturedAt), revision);
  record.protocolVersion = 1;
  return record;
}

DeviceServiceRecord pairing(double capturedAt, std::int64_t revision, std::string instance = "instance") {
  return device("A1", CoreDeviceServiceType::remotePairing, capturedAt, revision, std::move(instance));
}

HostStatusRecord host(std::string hostID, double capturedAt, std::int64_t revision, std::string launch = "L1") {
  HostStatusRecord status;
  status.hostID = std::move(hostID);
  status.launchID = std::move(launch);
  status.protocolVersion = 1;
  status.buildIdentity = "1.0 (1)";
  status.capturedAt = Date(capturedAt);
  status.revision = revision;
  status.isRunning = true;
  return status;
}

// A cloud record holding `record` as the schema stores it, under `name` (default: its ID).
cloud::Record deviceCloudRecord(const DeviceServiceRecord& record, std::optional<std::string> name = std::nullopt) {
  cloud::Record cloudRecord(std::string(RecordField::deviceRecordType), cloud::RecordID{name.value_or(record.id()), kZone});
  Repository::write(record, cloudRecord);
  return cloudRecord;
}

cloud::Record hostCloudRecord(const EncodedRecordFields& fields) {
  cloud::Record cloudRecord(std::string(HostStatusRecordCoder::recordType), cloud::RecordID{fields.recordName, kZone});
  for (const auto& [key, value] : fields.plain) {
    if (auto* text = value.asString()) cloudRecord.setValue(key, cloud::Value::string(*text));
    if (auto* date = value.asDate()) cloudRecord.setValue(key, cloud::Value::date(*date));
    if (auto* integer = value.asInteger()) cloudRecord.setValue(key, cloud::Value::integer(*integer));
  }
  cloudRecord.setEncryptedValue(std::string(HostStatusRecordCoder::hostStatusData),
                                cloud::Value::bytes(*fields.encrypted.at("hostStatusData").asData()));
  return cloudRecord;
}

// One account's cloud store with two clients: `mac`, on which the repository under test runs,
// and `other`, the device side, which writes and deletes behind its back.
class CloudRepositoryTest : public ::testing::Test {
protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return loop.run(std::move(task));
  }

  std::shared_ptr<Repository> makeRepository() { return Repository::create(loop.executor(), mac); }

  void ensureZone() {
    auto result = run(other->modifyRecordZones({kZone}, {}));
    ASSERT_TRUE(result.saved.at(0).second.ok());
  }
  // Writes whatever is stored under the record's name, without the change-tag check.
  void put(cloud::Record record) { run(other->overwriteRecord(std::move(record))); }
  void putDevice(const DeviceServiceRecord& record) { put(deviceCloudRecord(record)); }
  void putHost(const HostStatusRecord& record) { put(hostCloudRecord(HostStatusRecordCoder::encode(record))); }
  void erase(const std::string& name) { run(other->deleteRecord(cloud::RecordID{name, kZone})); }
  std::optional<cloud::Record> stored(const std::string& name) {
    try {
      return run(other->fetchRecord(cloud::RecordID{name, kZone}));
    } catch (const cloud::CloudError& error) {
      if (error.code() != cloud::ErrorCode::unknownItem) throw;
      return std::nullopt;
    }
  }

  // The next `count` changes of `stream`.
  Changes take(AsyncStream<RepositoryChange>& stream, std::size_t count) {
    Changes changes;
    while (changes.size() < count) {
      auto next = run(stream.next());
      if (!next) break;
      changes.push_back(std::move(*next));
    }
    return changes;
  }

  // Every change the repository published before a probe: the device side saves a marker record
  // and the repository refreshes, which publishes exactly its `saved` last.
  Changes publishedUpToProbe(const std::shared_ptr<Repository>& repository, AsyncStream<RepositoryChange>& stream) {
    const auto marker = device("zz-probe-" + std::to_string(++probes), CoreDeviceServiceType::remotePairing, 1, 0);
    putDevice(marker);
    run(repository->refresh());
    Changes changes;
    for (int i = 0; i < 100; ++i) {
      auto next = run(stream.next());
      if (!next || *next == RepositoryChange::saved(marker)) return changes;
      changes.push_back(std::move(*next));
    }
    ADD_FAILURE() << "probe never arrived";
    return changes;
  }

  TestLoop loop;
  std::shared_ptr<cloud::EngineContainer> mac = cloud::MemoryEngine::makeContainer();
  std::shared_ptr<cloud::EngineContainer> other =
      cloud::MemoryEngine::makeContainer(std::static_pointer_cast<cloud::MemoryEngine>(mac->engine()));
  int probes = 0;
};

}  // namespace

void PrintTo(const RepositoryChange& change, std::ostream* out) {
  switch (change.kind()) {
    case RepositoryChange::Kind::saved:
      *out << "saved(" << change.savedRecord()->id() << " r" << change.savedRecord()->revision << ")";
      break;
    case RepositoryChange::Kind::deleted:
      *out << "deleted(" << *change.deletedKey() << ")";
      break;
    case RepositoryChange::Kind::hostSaved:
      *out << "hostSaved(" << change.savedHostStatus()->id() << " r" << change.savedHostStatus()->revision << ")";
      break;
    case RepositoryChange::Kind::invalidated:
      *out << "invalidated";
      break;
  }
}

namespace {

// AccountAvailability has no empty state, so the test loop carries it in an optional.
asio::awaitable<std::optional<AccountAvailability>> availabilityOf(std::shared_ptr<Repository> repository) {
  co_return co_await repository->accountAvailability();
}

template <typename Call>
std::exception_ptr failureOf(Call call) {
  try {
    call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// --- Fields of cloud records ------------------------------------------------------------------

TEST(CloudRecordFieldsTest, ValuesConvertByTheReadingRules) {
  using C = cloud::Value;
  using R = RecordFieldValue;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<C, std::optional<R>>> cases = {
      {C::string("x"), R::string("x")},
      {C::date(Date(5.5)), R::date(Date(5.5))},
      {C::bytes({1, 2}), R::data({1, 2})},
      {C::integerList({3, 1}), R::intList({3, 1})},
      {C::realList({3.0, -1.0}), R::intList({3, -1})},
      {C::realList({}), R::intList({})},
      {C::realList({3.5}), std::nullopt},
      {C::realList({1e300}), std::nullopt},
      {C::integer(-7), R::integer(-7)},
      {C::real(49152.9), R::integer(49152)},
      {C::real(-2.5), R::integer(-2)},
      {C::real(1e300), R::integer(kMaxRevision)},
      {C::real(-1e300), R::integer(std::numeric_limits<std::int64_t>::min())},
      {C::real(nan), std::nullopt},
      {C::boolean(true), R::integer(1)},
      {C::boolean(false), R::integer(0)},
      {C::stringList({"a"}), std::nullopt},
      {C::reference({"other"}), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Repository::readValue(cases[i].first), cases[i].second) << i;
}

TEST(CloudRecordFieldsTest, ReadingTakesTheSchemaKeysOfTheRecordType) {
  cloud::Record record("SomethingElse", cloud::RecordID{"name", kZone});
  record.setValue("deviceID", cloud::Value::string("D1"));
  record.setValue("hostID", cloud::Value::string("H1"));               // not a device key
  record.setValue("extra", cloud::Value::string("never read"));
  record.setEncryptedValue("port", cloud::Value::real(80.5));
  record.setEncryptedValue("deviceName", cloud::Value::string("in the wrong map"));
  record.setEncryptedValue("sessionID", cloud::Value::reference({"x"}));  // does not convert
  const auto fields = Repository::readFields(record);
  EXPECT_EQ(fields.recordName, "name");
  EXPECT_EQ(fields.plain, (RecordFieldMap{{"deviceID", RecordFieldValue::string("D1")}}));
  EXPECT_EQ(fields.encrypted, (RecordFieldMap{{"port", RecordFieldValue::integer(80)}}));

  cloud::Record hostRecord("HostStatus", cloud::RecordID{"host|H1", kZone});
  hostRecord.setValue("hostID", cloud::Value::string("H1"));
  hostRecord.setValue("deviceID", cloud::Value::string("D1"));
  hostRecord.setEncryptedValue("hostStatusData", cloud::Value::bytes({'{', '}'}));
  hostRecord.setEncryptedValue("instanceName", cloud::Value::string("x"));
  const auto hostFields = Repository::readFields(hostRecord);
  EXPECT_EQ(hostFields.plain, (RecordFieldMap{{"hostID", RecordFieldValue::string("H1")}}));
  EXPECT_EQ(hostFields.encrypted, (RecordFieldMap{{"hostStatusData", RecordFieldValue::data({'{', '}'})}}));
}

TEST(CloudRecordFieldsTest, WritingClearsOptionalFieldsTheRecordLacksAndKeepsForeignKeys) {
  auto full = pairing(100, 1);
  full.deviceUDID = "UDID";
  full.sessionID = "S1";
  cloud::Record record = deviceCloudRecord(full);
  record.setValue("foreign", cloud::Value::string("kept"));
  record.setEncryptedValue("foreignSecret", cloud::Value::integer(1));
  EXPECT_EQ(DeviceServiceRecordCoder::decode(Repository::readFields(record)), full);

  auto sparse = pairing(200, 2);
  sparse.port.reset();
  sparse.observedTunnelPorts.clear();
  sparse.hostName = "";
  Repository::write(sparse, record);
  EXPECT_EQ(record.encryptedValue("port"), nullptr);
  EXPECT_EQ(record.encryptedValue("observedTunnelPorts"), nullptr);
  EXPECT_EQ(record.encryptedValue("sessionID"), nullptr);
  EXPECT_EQ(record.encryptedValue("deviceUDID"), nullptr);
  EXPECT_EQ(*record.encryptedValue("hostName"), cloud::Value::string(""));
  EXPECT_EQ(*record.value("foreign"), cloud::Value::string("kept"));
  EXPECT_EQ(*record.encryptedValue("foreignSecret"), cloud::Value::integer(1));
  EXPECT_EQ(DeviceServiceRecordCoder::decode(Repository::readFields(record)), sparse);

  // A TXT entry that cannot be encoded leaves the record untouched.
  auto tooLong = sparse;
  tooLong.txt = TXTRecord{{std::string(300, 'k'), std::nullopt}};
  const auto before = record;
  EXPECT_THROW(Repository::write(tooLong, record), TXTRecord::EncodeError);
  EXPECT_EQ(record, before);
}

// --- Zone sync --------------------------------------------------------------------------------

// The same store on each engine, with clients made as a test needs them.
class EngineRepositoryTest : public CloudRepositoryTest, public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    std::string why;
    store = cloud::testing::openTestStore(GetParam(), why);
    if (!store) GTEST_SKIP() << why;
    run(store->client()->modifyRecordZones({kZone}, {}));
  }
  std::shared_ptr<Repository> repositoryOn(std::shared_ptr<cloud::EngineContainer> client) {
    return Repository::create(loop.executor(), std::move(client));
  }
  static void flipLastByte(cloud::Bytes& fields) { fields.back() ^= 0x01; }

  std::unique_ptr<cloud::testing::TestStore> store;
};

TEST_F(CloudRepositoryTest, FirstReadSyncsTheWholeZoneAndPublishesEveryRecord) {
  ensureZone();
  putDevice(device("B", CoreDeviceServiceType::remotePairing, 10, 0));
  putDevice(device("A", CoreDeviceServiceType::remotePairing, 10, 0));
  putDevice(device("A", CoreDeviceServiceType::mobileDevice2, 10, 0));
  putHost(host("M1", 10, 3));
  auto repository = makeRepository();
  auto stream = run(repository->changes());
  std::vector<std::string> ids;
  for (const auto& record : run(repository->records())) ids.push_back(record.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"A|_apple-mobdev2._tcp", "A|_remotepairing._tcp", "B|_remotepairing._tcp"}));
  EXPECT_EQ(run(repository->hostStatuses()), std::vector<HostStatusRecord>{host("M1", 10, 3)});
  EXPECT_FALSE(run(repository->hasUnreadableHostStatus()));

  const auto changes = publishedUpToProbe(repository, stream);
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[0], RepositoryChange::invalidated());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(changes[i].kind(), RepositoryChange::Kind::saved) << i;
  EXPECT_EQ(changes[4], RepositoryChange::hostSaved(host("M1", 10, 3)));
}

TEST_F(CloudRepositoryTest, LaterSyncsPublishOnlyWhatChanged) {
  ensureZone();
  const auto kept = device("A", CoreDeviceServiceType::remotePairing, 10, 0);
  const auto changed = device("A", CoreDeviceServiceType::mobileDevice2, 10, 0);
  const auto removed = device("B", CoreDeviceServiceType::remotePairing, 10, 0);
  for (const auto& record : {kept, changed, removed}) putDevice(record);
  putHost(host("M1", 10, 0));
  putHost(host("M2", 10, 0));
  auto repository = makeRepository();
  run(repository->refresh());
  auto stream = run(repository->changes());

  putDevice(kept);  // rewritten with every field equal
  auto newer = changed;
  newer.revision = 1;
  putDevice(newer);
  erase(removed.id());
  erase("host|M2");
  // Modified and deleted in one page: deleted wins.
  const auto flash = device("C", CoreDeviceServiceType::remotePairing, 10, 0);
  putDevice(flash);
  erase(flash.id());
  run(repository->refresh());

  const Changes expected{RepositoryChange::deleted(removed.id()), RepositoryChange::saved(newer),
                         RepositoryChange::deleted("host|M2")};
  EXPECT_EQ(publishedUpToProbe(repository, stream), expected);
  auto records = run(repository->records());
  EXPECT_EQ(records.size(), 3u);  // kept, newer, the probe
  EXPECT_EQ(run(repository->hostStatuses()), std::vector<HostStatusRecord>{host("M1", 10, 0)});
}

TEST_F(CloudRepositoryTest, ManyPagesAreAppliedBeforeAnythingIsPublished) {
  ensureZone();
  mac->setPageSize(1);
  for (const char* id : {"A", "B", "C"}) putDevice(device(id, CoreDeviceServiceType::remotePairing, 10, 0));
  erase("B|_remotepairing._tcp");
  auto repository = makeRepository();
  auto stream = run(repository->changes());
  EXPECT_EQ(run(repository->records()).size(), 2u);
  const Changes expected{RepositoryChange::invalidated(),
                         RepositoryChange::saved(device("A", CoreDeviceServiceType::remotePairing, 10, 0)),
                         RepositoryChange::saved(device("C", CoreDeviceServiceType::remotePairing, 10, 0))};
  EXPECT_EQ(take(stream, 3), expected);
}

TEST_F(CloudRepositoryTest, UnreadableHostStatusIsMarkedAndTheSyncGoesOn) {
  ensureZone();
  putHost(host("M1", 10, 0));
  auto repository = makeRepository();
  run(repository->refresh());
  auto stream = run(repository->changes());

  // The envelope disagrees with the JSON now.
  auto fields = HostStatusRecordCoder::encode(host("M1", 20, 1));
  fields.plain.insert_or_assign("revision", RecordFieldValue::integer(2));
  put(hostCloudRecord(fields));
  // A host status filed under another host's name.
  auto misfiled = HostStatusRecordCoder::encode(host("M3", 20, 0));
  misfiled.recordName = "host|M4";
  put(hostCloudRecord(misfiled));
  run(repository->refresh());
  EXPECT_TRUE(run(repository->hostStatuses()).empty());
  EXPECT_TRUE(run(repository->hasUnreadableHostStatus()));
  EXPECT_EQ(publishedUpToProbe(repository, stream), Changes{RepositoryChange::deleted("host|M1")});

  putHost(host("M1", 30, 2));
  erase("host|M4");
  run(repository->refresh());
  EXPECT_FALSE(run(repository->hasUnreadableHostStatus()));
  EXPECT_EQ(publishedUpToProbe(repository, stream), Changes{RepositoryChange::hostSaved(host("M1", 30, 2))});
}

TEST_F(CloudRepositoryTest, UndecodableDeviceRecordFailsTheSyncAndChangesNothing) {
  ensureZone();
  const auto good = device("A", CoreDeviceServiceType::remotePairing, 10, 0);
  putDevice(good);
  auto repository = makeRepository();
  run(repository->refresh());
  auto stream = run(repository->changes());

  struct Case {
    const char* name;
    std::function<cloud::Record()> make;
    RecordCodingError expected;
  };
  const std::vector<Case> cases = {
      {"revision stored as text",
       [] {
         auto record = deviceCloudRecord(device("B", CoreDeviceServiceType::remotePairing, 10, 0));
         record.setValue("revision", cloud::Value::string("1"));
         return record;
       },
       RecordCodingError::missingField("revision")},
      {"TXT bytes that do not parse",
       [] {
         auto record = deviceCloudRecord(device("B", CoreDeviceServiceType::remotePairing, 10, 0));
         record.setEncryptedValue("txtData", cloud::Value::bytes({5}));
         return record;
       },
       RecordCodingError::invalidField("txtData", "truncatedEntry(offset: 0)")},
      // Filed under another name, it would outlive that name's deletion.
      {"fields of another record ID",
       [] { return deviceCloudRecord(device("B", CoreDeviceServiceType::remotePairing, 10, 0), "Z|_remotepairing._tcp"); },
       RecordCodingError::invalidField("deviceID", "Device slot mismatch")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bad = c.make();
    put(bad);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the next refresh reads from the same token again
      auto failure = failureOf([&] { run(repository->refresh()); });
      try {
        if (failure) std::rethrow_exception(failure);
        ADD_FAILURE() << "refresh should fail";
      } catch (const RecordCodingError& error) {
        EXPECT_EQ(error, c.expected);
      }
    }
    erase(bad.recordID().recordName);
  }
  EXPECT_EQ(run(repository->records()), std::vector<DeviceServiceRecord>{good});
  EXPECT_EQ(publishedUpToProbe(repository, stream), Changes{});
}

TEST_F(CloudRepositoryTest, RecordsThatCannotBeReadFailTheSync) {
  ensureZone();
  run(other->writeUndecodable(cloud::RecordID{"A|_remotepairing._tcp", kZone}, "DeviceService"));
  auto repository = makeRepository();
  EXPECT_THROW(run(repository->records()), cloud::CloudError);
  // No sync completed, so the next read syncs again.
  erase("A|_remotepairing._tcp");
  EXPECT_TRUE(run(repository->records()).empty());
}

TEST_F(CloudRepositoryTest, LostTokenOrZoneSyncsOnceMoreFromScratch) {
  ensureZone();
  const auto first = device("A", CoreDeviceServiceType::remotePairing, 10, 0);
  putDevice(first);
  auto repository = makeRepository();
  run(repository->refresh());
  auto stream = run(repository->changes());

  // The zone is deleted and made again elsewhere: the stored token belongs to its earlier life (21).
  run(other->modifyRecordZones({}, {kZone}));
  ensureZone();
  const auto second = device("B", CoreDeviceServiceType::remotePairing, 20, 0);
  putDevice(second);
  run(repository->refresh());
  EXPECT_EQ(run(repository->records()), std::vector<DeviceServiceRecord>{second});
  EXPECT_EQ(take(stream, 2), (Changes{RepositoryChange::invalidated(), RepositoryChange::saved(second)}));

  // The zone is deleted and not made again (28): the repository saves it again and finds it empty.
  run(other->modifyRecordZones({}, {kZone}));
  run(repository->refresh());
  EXPECT_TRUE(run(repository->records()).empty());
  EXPECT_TRUE(stored("zz").has_value() == false);
  EXPECT_EQ(take(stream, 1), Changes{RepositoryChange::invalidated()});
  EXPECT_TRUE(run(other->modifyRecordZones({kZone}, {})).saved.at(0).second.ok());
}

TEST_F(CloudRepositoryTest, AnotherUserStartsFromScratch) {
  ensureZone();
  putDevice(pairing(10, 0));
  auto repository = makeRepository();
  auto stream = run(repository->changes());
  EXPECT_EQ(run(repository->records()).size(), 1u);
  EXPECT_EQ(take(stream, 2), (Changes{RepositoryChange::invalidated(), RepositoryChange::saved(pairing(10, 0))}));

  mac->setCurrentUser("_otherUser");
  EXPECT_TRUE(run(repository->records()).empty());  // the other user's zone, saved afresh and empty
  EXPECT_EQ(take(stream, 1), Changes{RepositoryChange::invalidated()});
  mac->setCurrentUser(other->currentUser());
  EXPECT_EQ(run(repository->records()), std::vector<DeviceServiceRecord>{pairing(10, 0)});
}

// --- Delete -----------------------------------------------------------------------------------

TEST_F(CloudRepositoryTest, RemovePublishesOnlyCachedRecords) {
  ensureZone();
  const auto a = device("A", CoreDeviceServiceType::remotePairing, 10, 0);
  const auto b = device("B", CoreDeviceServiceType::remotePairing, 10, 0);
  putDevice(a);
  putDevice(b);
  putHost(host("M1", 1, 0));
  auto repository = makeRepository();
  run(repository->refresh());
  auto stream = run(repository->changes());

  run(repository->remove(a.id()));
  erase(b.id());
  run(repository->remove(b.id()));  // already gone on the server (11), but cached
  run(repository->remove("Z|_remotepairing._tcp"));  // neither cached nor stored
  run(repository->remove("host|M1"));                // host statuses leave only by a sync
  EXPECT_FALSE(stored(a.id()));
  EXPECT_FALSE(stored("host|M1"));
  EXPECT_EQ(run(repository->hostStatuses()).size(), 1u);
  run(repository->refresh());
  EXPECT_EQ(publishedUpToProbe(repository, stream),
            (Changes{RepositoryChange::deleted(a.id()), RepositoryChange::deleted(b.id()),
                     RepositoryChange::deleted("host|M1")}));
  EXPECT_TRUE(run(repository->hostStatuses()).empty());
}

// --- Upserts ----------------------------------------------------------------------------------

struct DeviceUpsertCase {
  const char* name;
  std::optional<cloud::Record> server;
  DeviceServiceRecord local;
  DeviceServiceRecord expected;  // returned, cached and on the server afterwards
  bool written;
};

TEST_F(CloudRepositoryTest, DeviceSavesSettleAgainstTheServerCopy) {
  auto otherInstance = pairing(100, 5, "other");
  auto unparsable = deviceCloudRecord(pairing(300, 9));
  unparsable.setEncryptedValue("txtData", cloud::Value::bytes({5}));
  auto misfiled = deviceCloudRecord(pairing(300, 9));
  misfiled.setValue("deviceID", cloud::Value::string("A2"));
  auto saturated = pairing(100, kMaxRevision);
  const std::vector<DeviceUpsertCase> cases = {
      {"not on the server", std::nullopt, pairing(100, 3), pairing(100, 3), true},
      {"server capture later", deviceCloudRecord(pairing(101, 0)), pairing(100, 9), pairing(101, 0), false},
      {"same capture, server revision 5 over 3", deviceCloudRecord(pairing(100, 5)), pairing(100, 3), pairing(100, 5),
       false},
      {"same capture, local revision 5 over 3", deviceCloudRecord(pairing(100, 3)), pairing(100, 5), pairing(100, 5),
       true},
      {"local later over revision 7", deviceCloudRecord(pairing(100, 7)), pairing(200, 0), pairing(200, 8), true},
      {"full tie with another instance name", deviceCloudRecord(otherInstance), pairing(100, 5), otherInstance, false},
      {"identical copy is written one higher", deviceCloudRecord(pairing(100, 5)), pairing(100, 5), pairing(100, 6),
       true},
      {"revision saturates", deviceCloudRecord(saturated), saturated, saturated, true},
      {"unparsable server copy is overwritten", unparsable, pairing(100, 2), pairing(100, 2), true},
      {"server copy of another ID is overwritten", misfiled, pairing(100, 2), pairing(100, 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = cloud::MemoryEngine::makeContainer();
    mac = local;
    other = cloud::MemoryEngine::makeContainer(std::static_pointer_cast<cloud::MemoryEngine>(mac->engine()));
    ensureZone();
    auto repository = makeRepository();
    run(repository->hostStatuses());  // synced: later reads come from the cache
    if (c.server) put(*c.server);
    auto stream = run(repository->changes());
    EXPECT_EQ(run(repository->save(c.local)), c.expected);
    EXPECT_EQ(run(repository->records()), std::vector<DeviceServiceRecord>{c.expected});
    if (c.written) {
      EXPECT_EQ(DeviceServiceRecordCoder::decode(Repository::readFields(*stored(c.local.id()))), c.expected);
      EXPECT_EQ(take(stream, 1), Changes{RepositoryChange::saved(c.expected)});
    } else {
      EXPECT_EQ(Repository::readFields(*stored(c.local.id())), Repository::readFields(*c.server));
    }
  }
}

TEST_F(CloudRepositoryTest, HostStatusSavesSettleAgainstTheServerCopy) {
  ensureZone();
  auto repository = makeRepository();
  run(repository->refresh());
  auto stream = run(repository->changes());

  // The first save of a host status is written as it is.
  EXPECT_EQ(run(repository->saveHostStatus(host("M1", 100, 0))), host("M1", 100, 0));
  // A record of an earlier launch with revision 12: written with revision 13.
  putHost(host("M1", 50, 12, "L0"));
  EXPECT_EQ(run(repository->saveHostStatus(host("M1", 200, 0))), host("M1", 200, 13));
  // An older status, the stored one not dated in the future: the server copy stands and is cached.
  EXPECT_EQ(run(repository->saveHostStatus(host("M1", 150, 0, "L2"))), host("M1", 200, 13));
  EXPECT_EQ(HostStatusRecordCoder::decodeInSlot(Repository::readFields(*stored("host|M1"))), host("M1", 200, 13));
  EXPECT_EQ(take(stream, 2), (Changes{RepositoryChange::hostSaved(host("M1", 100, 0)),
                                      RepositoryChange::hostSaved(host("M1", 200, 13))}));

  // An unreadable server copy is overwritten, and its name is readable again.
  auto fields = HostStatusRecordCoder::encode(host("M2", 10, 4));
  fields.plain.insert_or_assign("revision", RecordFieldValue::integer(5));
  put(hostCloudRecord(fields));
  run(repository->refresh());
  EXPECT_TRUE(run(repository->hasUnreadableHostStatus()));
  EXPECT_EQ(run(repository->saveHostStatus(host("M2", 5, 0))), host("M2", 5, 0));
  EXPECT_FALSE(run(repository->hasUnreadableHostStatus()));
  EXPECT_EQ(run(repository->hostStatuses()), (std::vector<HostStatusRecord>{host("M1", 200, 13), host("M2", 5, 0)}));
}

// A record whose sealed value does not open (one byte changed beside the program) is handled as
// data that does not decode: a host status is unreadable and the sync goes on, a device record
// fails the sync, and a save writes over either.
TEST_P(EngineRepositoryTest, ASealedValueThatDoesNotOpenNeitherStopsTheSyncNorResistsASave) {
  auto deviceSide = repositoryOn(store->client());
  auto otherMac = repositoryOn(store->client());
  const auto pairingRecord = device("A", CoreDeviceServiceType::remotePairing, 10, 0);
  run(deviceSide->save(pairingRecord));
  run(repositoryOn(store->client())->saveHostStatus(host("M1", 10, 0)));
  run(otherMac->saveHostStatus(host("M2", 10, 0)));

  store->tamper("host|M1", flipLastByte);
  auto mac = repositoryOn(store->client());  // a new launch reads the whole zone
  run(mac->refresh());
  EXPECT_EQ(run(mac->hostStatuses()), std::vector<HostStatusRecord>{host("M2", 10, 0)});
  EXPECT_TRUE(run(mac->hasUnreadableHostStatus()));
  EXPECT_EQ(run(mac->records()), std::vector<DeviceServiceRecord>{pairingRecord});
  // The Mac's next status replaces the one that does not open.
  EXPECT_EQ(run(mac->saveHostStatus(host("M1", 20, 0))), host("M1", 20, 0));
  EXPECT_FALSE(run(mac->hasUnreadableHostStatus()));
  run(otherMac->refresh());
  EXPECT_EQ(run(otherMac->hostStatuses()), (std::vector<HostStatusRecord>{host("M1", 20, 0), host("M2", 10, 0)}));

  store->tamper("A|_remotepairing._tcp", flipLastByte);
  auto launch = repositoryOn(store->client());
  auto failure = failureOf([&] { run(launch->refresh()); });
  try {
    if (failure) std::rethrow_exception(failure);
    ADD_FAILURE() << "refresh should fail";
  } catch (const RecordCodingError& error) {
    EXPECT_EQ(error.kind(), RecordCodingError::Kind::invalidField);
    EXPECT_EQ(error.key(), "txtData");
  }
  // The device's next save of the record writes over it.
  const auto recaptured = device("A", CoreDeviceServiceType::remotePairing, 30, 0);
  EXPECT_EQ(run(deviceSide->save(recaptured)), recaptured);
  run(launch->refresh());
  EXPECT_EQ(run(launch->records()), std::vector<DeviceServiceRecord>{recaptured});
}

// Two machines share one store; the second has no key file yet. It must not make a key of its
// own and seal with it: it says what to do, and once the key is copied over everything works.
TEST_P(EngineRepositoryTest, ASecondMachineWithoutTheKeyIsToldToCopyItAndPoisonsNothing) {
  cloud::testing::TempFolder folder;
  const auto secondKey = folder.path() / "wayferry" / "cloud.key";
  auto secondClient = store->client(secondKey);
  if (!secondClient) GTEST_SKIP() << "this engine has no key files";
  std::filesystem::create_directories(secondKey.parent_path());
  ::chmod(secondKey.parent_path().c_str(), 0700);

  auto first = repositoryOn(store->client());
  const auto pairingRecord = device("A", CoreDeviceServiceType::remotePairing, 10, 0);
  run(repositoryOn(store->client())->save(pairingRecord));
  run(first->saveHostStatus(host("M1", 10, 0)));

  auto second = repositoryOn(secondClient);
  for (const auto& call : std::vector<std::function<void()>>{[&] { run(second->refresh()); },
                                                              [&] { run(second->saveHostStatus(host("M2", 10, 0))); }}) {
    auto failure = failureOf(call);
    try {
      if (failure) std::rethrow_exception(failure);
      ADD_FAILURE() << "the second machine went on without the key";
    } catch (const cloud::CloudError& error) {
      EXPECT_NE(std::string(error.what()).find("Copy cloud.key from the machine that made it to " + secondKey.string()),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(secondKey));
  run(first->refresh());
  EXPECT_EQ(run(first->hostStatuses()), std::vector<HostStatusRecord>{host("M1", 10, 0)});
  EXPECT_FALSE(run(first->hasUnreadableHostStatus()));

  std::filesystem::copy_file(store->keyFile(), secondKey);
  run(second->refresh());
  EXPECT_EQ(run(second->records()), std::vector<DeviceServiceRecord>{pairingRecord});
  EXPECT_EQ(run(second->hostStatuses()), std::vector<HostStatusRecord>{host("M1", 10, 0)});
  EXPECT_EQ(run(second->saveHostStatus(host("M2", 20, 0))), host("M2", 20, 0));
  run(first->refresh());
  EXPECT_EQ(run(first->hostStatuses()), (std::vector<HostStatusRecord>{host("M1", 10, 0), host("M2", 20, 0)}));
  EXPECT_FALSE(run(first->hasUnreadableHostStatus()));
}

// A date that is not a finite number, written beside the program, never wins: the record does not
// decode, and the device's real record replaces it.
TEST_P(EngineRepositoryTest, ANonFiniteCaptureDateIsRefusedAndReplaced) {
  auto deviceSide = repositoryOn(store->client());
  auto forged = deviceCloudRecord(device("A", CoreDeviceServiceType::remotePairing, 10, 0));
  forged.setValue("capturedAt", cloud::Value::date(Date(std::numeric_limits<double>::quiet_NaN())));
  run(store->client()->overwriteRecord(forged));
  auto mac = repositoryOn(store->client());
  auto failure = failureOf([&] { run(mac->refresh()); });
  try {
    if (failure) std::rethrow_exception(failure);
    ADD_FAILURE() << "refresh should fail";
  } catch (const RecordCodingError& error) {
    EXPECT_EQ(error, RecordCodingError::invalidField("capturedAt", "not a finite date"));
  }
  const auto real = device("A", CoreDeviceServiceType::remotePairing, 20, 0);
  EXPECT_EQ(run(deviceSide->save(real)), real);
  run(mac->refresh());
  EXPECT_EQ(run(mac->records()), std::vector<DeviceServiceRecord>{real});
}

// The Mac is the only writer of its host status: after its clock stepped back, its save replaces
// its own record dated later, and what the save reports is what the store holds.
TEST_P(EngineRepositoryTest, HostStatusAfterTheClockStepsBackIsStored) {
  auto mac = repositoryOn(store->client());
  auto deviceSide = repositoryOn(store->client());
  const double now = Date::now().secondsSinceReferenceDate;
  // Saved while the Mac's clock ran an hour ahead.
  EXPECT_EQ(run(mac->saveHostStatus(host("M1", now + 3600, 0))), host("M1", now + 3600, 0));
  auto stream = run(mac->changes());
  // The clock steps back to the right time; the status now says the bridge stopped.
  auto later = host("M1", Date::now().secondsSinceReferenceDate, 0, "L2");
  later.isRunning = false;
  auto expected = later;
  expected.revision = 1;
  EXPECT_EQ(run(mac->saveHostStatus(later)), expected);
  EXPECT_EQ(take(stream, 1), Changes{RepositoryChange::hostSaved(expected)});
  EXPECT_EQ(run(mac->hostStatuses()), std::vector<HostStatusRecord>{expected});
  // The device side reads what the Mac saved last.
  EXPECT_EQ(run(deviceSide->hostStatuses()), std::vector<HostStatusRecord>{expected});
  // A stale status (the stored one not dated in the future) still loses, by the newer rule.
  auto stale = host("M1", expected.capturedAt.secondsSinceReferenceDate - 60, 0, "L2");
  EXPECT_EQ(run(mac->saveHostStatus(stale)), expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineRepositoryTest, ::testing::ValuesIn(cloud::testing::testEngines()),
                         [](const auto& info) { return info.param; });

TEST_F(CloudRepositoryTest, TooLongTXTEntryFailsBeforeAnySave) {
  ensureZone();
  auto repository = makeRepository();
  auto record = pairing(100, 0);
  record.txt = TXTRecord{{std::string(300, 'k'), std::nullopt}};
  EXPECT_THROW(run(repository->save(record)), TXTRecord::EncodeError);
  EXPECT_FALSE(stored(record.id()));
  EXPECT_TRUE(run(repository->records()).empty());
}

// --- Account, lock and failures, on a scripted cloud ----------------------------------------------

using cloud::CloudOperation;
using cloud::ErrorCode;

// The repository runs on a scripted client of the store; `other` is a plain second client.
class ScriptedRepositoryTest : public CloudRepositoryTest {
protected:
  ScriptedRepositoryTest() {
    scripted = cloud::ScriptedContainer::create(mac);
    ensureZone();
  }
  std::shared_ptr<Repository> makeRepository() { return Repository::create(loop.executor(), scripted); }

  int count(CloudOperation op) const { return scripted->callCount(op); }

  std::vector<std::string> log() const {
    std::vector<std::string> calls;
    for (const auto& call : scripted->calls())
      calls.push_back(std::string(cloud::operationName(call.operation)) + " " + call.subject);
    return calls;
  }

  // Waits until the gate holds its call.
  void reach(const std::shared_ptr<cloud::CallGate>& gate) {
    loop.waitFor([&] { return gate->reached(); }, std::chrono::seconds(10));
  }

  static std::exception_ptr networkFailure() {
    return std::make_exception_ptr(cloud::CloudError::withCode(ErrorCode::networkFailure, "offline"));
  }
  static cloud::CloudError coded(ErrorCode code) { return cloud::CloudError::withCode(code); }

  std::shared_ptr<cloud::ScriptedContainer> scripted;
};

TEST_F(ScriptedRepositoryTest, AccountStatesDecideEveryLockedOperation) {
  struct Case {
    std::optional<cloud::AccountStatus> status;  // nullopt: the status query fails
    std::string sentence;
    AccountAvailability availability;
  };
  const std::string noAccount = "No iCloud account is signed in. Sign in to iCloud to sync this device.";
  const std::vector<Case> cases = {
      {cloud::AccountStatus::restricted,
       "iCloud is restricted on this device by Screen Time or a configuration profile.",
       AccountAvailability::unavailable("iCloud is restricted on this device by Screen Time or a configuration profile.")},
      {cloud::AccountStatus::noAccount, noAccount, AccountAvailability::unavailable(noAccount)},
      {cloud::AccountStatus::temporarilyUnavailable, "iCloud is temporarily unavailable. It usually recovers on its own.",
       AccountAvailability::unavailable("iCloud is temporarily unavailable. It usually recovers on its own.")},
      {cloud::AccountStatus::couldNotDetermine, "iCloud is not available right now (status 0).",
       AccountAvailability::unknown()},
      {static_cast<cloud::AccountStatus>(7), "iCloud is not available right now (status 7).", AccountAvailability::unknown()},
      {std::nullopt, "iCloud account status check failed: The cloud database server could not be reached: offline (4).",
       AccountAvailability::unknown()},
  };
  putDevice(pairing(10, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    auto repository = makeRepository();
    EXPECT_EQ(run(repository->records()).size(), 1u);
    if (c.status) {
      scripted->setAccountStatus(c.status);
    } else {
      scripted->failCall(CloudOperation::accountStatus, count(CloudOperation::accountStatus) + 1, networkFailure());
      scripted->failCall(CloudOperation::accountStatus, count(CloudOperation::accountStatus) + 2, networkFailure());
    }
    const auto failure = failureOf([&] { run(repository->refresh()); });
    try {
      if (failure) std::rethrow_exception(failure);
      ADD_FAILURE() << "refresh should fail";
    } catch (const RepositoryError& error) {
      EXPECT_EQ(error, RepositoryError::unavailable(c.sentence));
    }
    EXPECT_EQ(*run(availabilityOf(repository)), c.availability);
    scripted->setAccountStatus(std::nullopt);
    // A failed status query changes nothing; an unusable account empties the caches.
    const auto before = count(CloudOperation::recordZoneChanges);
    EXPECT_EQ(run(repository->records()).size(), 1u);
    EXPECT_EQ(count(CloudOperation::recordZoneChanges), before + (c.status ? 1 : 0));
  }
  EXPECT_EQ(*run(availabilityOf(makeRepository())), AccountAvailability::available());
}

TEST_F(ScriptedRepositoryTest, AnUnusableAccountInvalidatesOnlyWhatItDrops) {
  putDevice(pairing(10, 0));
  auto repository = makeRepository();
  auto stream = run(repository->changes());
  run(repository->records());
  scripted->setAccountStatus(cloud::AccountStatus::noAccount);
  for (int i = 0; i < 3; ++i) EXPECT_THROW(run(repository->records()), RepositoryError);
  scripted->setAccountStatus(std::nullopt);
  EXPECT_EQ(run(repository->records()).size(), 1u);
  // One invalidation for the dropped caches, one for the account that came back; none for the
  // calls in between, which had nothing left to drop.
  const Changes expected{RepositoryChange::invalidated(), RepositoryChange::saved(pairing(10, 0)),
                         RepositoryChange::invalidated(), RepositoryChange::invalidated(),
                         RepositoryChange::saved(pairing(10, 0))};
  EXPECT_EQ(publishedUpToProbe(repository, stream), expected);
}

TEST_F(ScriptedRepositoryTest, UserRecordIDFailurePassesThroughUnchanged) {
  auto repository = makeRepository();
  scripted->failCall(CloudOperation::userRecordID, 1, networkFailure());
  EXPECT_THROW(run(repository->records()), cloud::CloudError);
  EXPECT_TRUE(run(repository->records()).empty());
}

TEST_F(ScriptedRepositoryTest, ZoneIsSavedOnceAndAgainAfterAFailedSave) {
  const std::string prefix = "Could not create the Wayferry zone: ";
  struct Case {
    std::function<void(cloud::ScriptedContainer&)> script;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {[](auto& s) { s.failCall(CloudOperation::modifyRecordZones, s.callCount(CloudOperation::modifyRecordZones) + 1, networkFailure()); },
       prefix + "The cloud database server could not be reached: offline (4)."},
      {[](auto& s) { s.omitZoneInNextSave(kZone); }, "CloudKit returned no result for the Wayferry zone."},
      {[](auto& s) { s.failZoneInNextSave(kZone, std::make_exception_ptr(coded(ErrorCode::internalError))); },
       prefix + "The cloud database failed (1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    auto repository = makeRepository();
    c.script(*scripted);
    const auto zoneSaves = count(CloudOperation::modifyRecordZones);
    const auto failure = failureOf([&] { run(repository->refresh()); });
    try {
      if (failure) std::rethrow_exception(failure);
      ADD_FAILURE() << "refresh should fail";
    } catch (const RepositoryError& error) {
      EXPECT_EQ(error, RepositoryError::unavailable(c.sentence));
    }
    // The next operations save the zone once more, and only once.
    run(repository->refresh());
    run(repository->records());
    run(repository->refresh());
    EXPECT_EQ(count(CloudOperation::modifyRecordZones), zoneSaves + 2);
  }
}

TEST_F(ScriptedRepositoryTest, ReadsSyncUntilOneSyncCompletedAndRefreshAlwaysSyncs) {
  auto repository = makeRepository();
  scripted->failCall(CloudOperation::recordZoneChanges, 1, networkFailure());
  EXPECT_THROW(run(repository->records()), cloud::CloudError);
  run(repository->records());
  run(repository->hostStatuses());
  run(repository->records());
  EXPECT_EQ(count(CloudOperation::recordZoneChanges), 2);
  run(repository->refresh());
  run(repository->refresh());
  EXPECT_EQ(count(CloudOperation::recordZoneChanges), 4);
  // Every locked operation checks the account and the user.
  EXPECT_EQ(count(CloudOperation::accountStatus), 6);
  EXPECT_EQ(count(CloudOperation::userRecordID), 6);
}

TEST_F(ScriptedRepositoryTest, LockedOperationsRunOneAtATimeInArrivalOrder) {
  putDevice(pairing(10, 0));
  auto unreadable = HostStatusRecordCoder::encode(host("M1", 10, 0));
  unreadable.recordName = "host|M2";
  put(hostCloudRecord(unreadable));
  auto repository = makeRepository();
  run(repository->records());
  scripted->clearLog();

  auto gate = scripted->holdNext(CloudOperation::recordZoneChanges);
  auto first = testing::spawnTask(loop.executor(), repository->refresh());
  reach(gate);
  erase("host|M2");
  // Spawned in order on one strand, so they reach the lock in that order also when the loop runs on
  // several threads.
  auto inOrder = asio::make_strand(loop.executor());
  auto second = testing::spawnTask(inOrder, repository->save(pairing(20, 0)));
  std::stop_source stop;
  auto cancelled = testing::spawnTask(inOrder, repository->refresh(stop.get_token()));
  auto third = testing::spawnTask(inOrder, repository->remove("B|_remotepairing._tcp"));
  // While the first waits on the cloud, the unlocked operations answer from the last state.
  EXPECT_TRUE(run(repository->hasUnreadableHostStatus()));
  run(repository->changes());
  EXPECT_EQ(log().size(), 3u);  // the first operation's calls only
  stop.request_stop();  // a waiter keeps its place; it ends when its turn comes
  gate->release();
  run(first->wait());
  EXPECT_FALSE(run(repository->hasUnreadableHostStatus()));
  EXPECT_EQ(run(second->wait()), pairing(20, 1));
  EXPECT_THROW(run(cancelled->wait()), CancellationError);
  run(third->wait());
  const std::vector<std::string> expected{
      "accountStatus ", "userRecordID ", "recordZoneChanges Wayferry",            // first
      "accountStatus ", "userRecordID ", "fetchRecord A1|_remotepairing._tcp",      // second
      "saveRecord A1|_remotepairing._tcp",                                        //
      "accountStatus ", "userRecordID ", "deleteRecord B|_remotepairing._tcp"};     // third
  EXPECT_EQ(log(), expected);
}

TEST_F(ScriptedRepositoryTest, ConflictsRetryTheWholeSaveUpToThreeTimes) {
  auto repository = makeRepository();
  run(repository->records());
  auto stream = run(repository->changes());

  // One conflict, then success: one `saved`, for the second run's read-back.
  scripted->failCall(CloudOperation::saveRecord, 1, coded(ErrorCode::serverRecordChanged));
  EXPECT_EQ(run(repository->save(pairing(10, 0))), pairing(10, 0));
  EXPECT_EQ(count(CloudOperation::fetchRecord), 2);
  EXPECT_EQ(count(CloudOperation::saveRecord), 2);

  // Three conflicts: the third is thrown, nothing is cached or published.
  for (int n = 3; n <= 5; ++n) scripted->failCall(CloudOperation::saveRecord, n, coded(ErrorCode::serverRecordChanged));
  try {
    run(repository->save(pairing(20, 0)));
    ADD_FAILURE() << "save should fail";
  } catch (const cloud::CloudError& error) {
    EXPECT_EQ(error.code(), ErrorCode::serverRecordChanged);
  }
  EXPECT_EQ(count(CloudOperation::saveRecord), 5);
  EXPECT_EQ(run(repository->records()), std::vector<DeviceServiceRecord>{pairing(10, 0)});

  // Host status saves retry the same way.
  scripted->failCall(CloudOperation::saveRecord, 6, coded(ErrorCode::serverRecordChanged));
  EXPECT_EQ(run(repository->saveHostStatus(host("M1", 10, 0))), host("M1", 10, 0));
  EXPECT_EQ(count(CloudOperation::saveRecord), 7);

  // A fetch that fails ends the save at once.
  scripted->failNextCall(CloudOperation::fetchRecord, cloud::CloudError::withCode(ErrorCode::networkFailure));
  EXPECT_THROW(run(repository->save(pairing(30, 0))), cloud::CloudError);
  EXPECT_EQ(count(CloudOperation::saveRecord), 7);

  EXPECT_EQ(take(stream, 2), (Changes{RepositoryChange::saved(pairing(10, 0)), RepositoryChange::hostSaved(host("M1", 10, 0))}));
  EXPECT_EQ(publishedUpToProbe(repository, stream), Changes{});
}

TEST_F(ScriptedRepositoryTest, AWriteBetweenFetchAndSaveIsSettledOnTheRetry) {
  putDevice(pairing(10, 0));
  auto repository = makeRepository();
  run(repository->records());
  auto stream = run(repository->changes());

  // The device side writes a newer copy while the save waits: the save meets a real conflict,
  // fetches again and finds the newer copy, which wins.
  auto gate = scripted->holdNext(CloudOperation::saveRecord);
  auto save = testing::spawnTask(loop.executor(), repository->save(pairing(20, 0)));
  reach(gate);
  putDevice(pairing(30, 0, "newer"));
  gate->release();
  EXPECT_EQ(run(save->wait()), pairing(30, 0, "newer"));
  EXPECT_EQ(count(CloudOperation::fetchRecord), 2);
  EXPECT_EQ(count(CloudOperation::saveRecord), 1);
  EXPECT_EQ(run(repository->records()), std::vector<DeviceServiceRecord>{pairing(30, 0, "newer")});
  // The cache took the server copy without publishing; the next sync finds nothing new.
  EXPECT_EQ(publishedUpToProbe(repository, stream), Changes{});
}

TEST_F(ScriptedRepositoryTest, SyncFailuresLeaveEverythingAsItWas) {
  putDevice(pairing(10, 0));
  auto repository = makeRepository();
  run(repository->records());
  auto stream = run(repository->changes());
  putDevice(device("B", CoreDeviceServiceType::remotePairing, 10, 0));

  // An error entry in a page fails the run.
  scripted->failRecordInNextPage(cloud::RecordID{"B|_remotepairing._tcp", kZone},
                                 std::make_exception_ptr(coded(ErrorCode::internalError)));
  EXPECT_THROW(run(repository->refresh()), cloud::CloudError);
  // A cancelled sync.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(run(repository->refresh(stop.get_token())), CancellationError);
  // An expired token twice: one reset, one more run, and its error.
  const int fetches = count(CloudOperation::recordZoneChanges);
  scripted->failCall(CloudOperation::recordZoneChanges, fetches + 1, coded(ErrorCode::changeTokenExpired));
  scripted->failCall(CloudOperation::recordZoneChanges, fetches + 2, coded(ErrorCode::zoneNotFound));
  EXPECT_THROW(run(repository->refresh()), cloud::CloudError);
  EXPECT_EQ(count(CloudOperation::recordZoneChanges), fetches + 2);
  EXPECT_EQ(take(stream, 1), Changes{RepositoryChange::invalidated()});

  // The reset left nothing; the next read syncs the whole zone.
  EXPECT_EQ(run(repository->records()).size(), 2u);
}

TEST_F(ScriptedRepositoryTest, ExpiredTokenSyncsTheWholeZoneAgain) {
  putDevice(pairing(10, 0));
  auto repository = makeRepository();
  run(repository->records());
  auto stream = run(repository->changes());
  const int zoneSaves = count(CloudOperation::modifyRecordZones);
  scripted->failNextCall(CloudOperation::recordZoneChanges, coded(ErrorCode::changeTokenExpired));
  run(repository->refresh());
  EXPECT_EQ(count(CloudOperation::modifyRecordZones), zoneSaves + 1);
  EXPECT_EQ(take(stream, 2), (Changes{RepositoryChange::invalidated(), RepositoryChange::saved(pairing(10, 0))}));
}

TEST_F(ScriptedRepositoryTest, RemoveFailureKeepsTheCache) {
  putDevice(pairing(10, 0));
  auto repository = makeRepository();
  run(repository->records());
  scripted->failNextCall(CloudOperation::deleteRecord, coded(ErrorCode::internalError));
  EXPECT_THROW(run(repository->remove(pairing(10, 0).id())), cloud::CloudError);
  EXPECT_EQ(run(repository->records()).size(), 1u);
}

// --- The repository contract -----------------------------------------------------------------

// Stores of the contract suite live until the test program ends.
std::vector<std::shared_ptr<cloud::testing::TestStore>>& contractStores() {
  static std::vector<std::shared_ptr<cloud::testing::TestStore>> stores;
  return stores;
}

asio::awaitable<std::shared_ptr<DeviceServiceRepository>> makeContractStore(std::string engine,
                                                                            asio::any_io_executor executor,
                                                                            std::vector<DeviceServiceRecord> records) {
  std::string why;
  std::shared_ptr<cloud::testing::TestStore> store = cloud::testing::openTestStore(engine, why);
  if (!store) throw std::runtime_error("no " + engine + " store: " + why);
  contractStores().push_back(store);
  auto writer = store->client();
  std::vector<cloud::ZoneID> zones{kZone};
  std::vector<cloud::ZoneID> none;
  co_await writer->modifyRecordZones(std::move(zones), std::move(none));
  for (const auto& record : records) {
    auto cloudRecord = deviceCloudRecord(record);
    co_await writer->overwriteRecord(std::move(cloudRecord));
  }
  auto repository = Repository::create(executor, store->client());
  // The first call's reset and whole-zone sync publish before any stream is opened.
  co_await repository->records();
  co_return repository;
}

asio::awaitable<std::shared_ptr<DeviceServiceRepository>> onMemory(asio::any_io_executor executor,
                                                                   std::vector<DeviceServiceRecord> records) {
  return makeContractStore("memory", std::move(executor), std::move(records));
}

asio::awaitable<std::shared_ptr<DeviceServiceRepository>> onSQLite(asio::any_io_executor executor,
                                                                   std::vector<DeviceServiceRecord> records) {
  return makeContractStore("sqlite", std::move(executor), std::move(records));
}

using contract_test::RepositoryContractTest;
INSTANTIATE_TEST_SUITE_P(Cloud, RepositoryContractTest,
                         ::testing::Values(RepositoryContractStore{"memory", onMemory},
                                           RepositoryContractStore{"sqlite", onSQLite}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wayferry
