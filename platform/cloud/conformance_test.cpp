// One suite run against every engine: the behaviour callers rely on, with real system fields.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "platform/cloud/cloud.hpp"
#include "platform/cloud/engine.hpp"
#include "platform/cloud/testing/stores.hpp"

namespace wayferry::cloud {
namespace {

using wayferry::testing::TestLoop;

const ZoneID kZone{"Wayferry"};

// A value that may be absent, for comparisons that fail instead of crashing.
std::optional<Value> valueOf(const Value* value) { return value ? std::optional<Value>(*value) : std::nullopt; }


Record makeRecord(const std::string& name, const std::string& type = "DeviceService") {
  return Record(type, RecordID{name, kZone});
}

class ConformanceTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    std::string why;
    store_ = testing::openTestStore(GetParam(), why);
    if (!store_) GTEST_SKIP() << why;
    client_ = store_->client();
    db_ = client_->privateCloudDatabase();
    ensureZone(*db_, kZone);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return loop_.run(std::move(task));
  }

  void ensureZone(Database& db, const ZoneID& zone) {
    auto result = run(db.modifyRecordZones({zone}, {}));
    ASSERT_EQ(result.saved.size(), 1u);
    ASSERT_TRUE(result.saved[0].second.ok());
  }

  // Runs `call` and returns the code of the CloudError it throws (0 when it succeeds).
  int codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const CloudError& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
      return e.codeNumber();
    }
    return 0;
  }

  // Every change after `token`, all pages read.
  ZoneChangesPage readAll(Database& db, std::optional<ChangeToken> token, int* pages = nullptr) {
    ZoneChangesPage all;
    int count = 0;
    for (;;) {
      auto page = run(db.recordZoneChanges(kZone, token));
      ++count;
      for (auto& m : page.modifications) all.modifications.push_back(std::move(m));
      for (auto& d : page.deletions) all.deletions.push_back(std::move(d));
      token = page.changeToken;
      if (!page.moreComing) break;
      if (count > 1000) ADD_FAILURE() << "zone changes never end";
      if (count > 1000) break;
    }
    all.changeToken = *token;
    if (pages) *pages = count;
    return all;
  }

  static std::vector<std::string> names(const ZoneChangesPage& page) {
    std::vector<std::string> out;
    for (const auto& [id, result] : page.modifications) out.push_back(id.recordName);
    return out;
  }
  static std::vector<std::string> deletedNames(const ZoneChangesPage& page) {
    std::vector<std::string> out;
    for (const auto& id : page.deletions) out.push_back(id.recordName);
    return out;
  }

  TestLoop loop_;
  std::unique_ptr<testing::TestStore> store_;
  std::shared_ptr<EngineContainer> client_;
  std::shared_ptr<Database> db_;
};

TEST_P(ConformanceTest, EveryValueKindReadsBackEqualPlainAndEncrypted) {
  const std::vector<std::pair<std::string, Value>> values = {
      {"string", Value::string("caf\u00E9 \u2014 \"quoted\"")},
      {"emptyString", Value::string("")},
      {"integer", Value::integer(-9223372036854775807LL - 1)},
      {"real", Value::real(0.1)},
      {"boolean", Value::boolean(true)},
      {"date", Value::date(Date(789456123.456789))},
      {"bytes", Value::bytes(Bytes{0, 1, 2, 255, 0})},
      {"emptyBytes", Value::bytes(Bytes{})},
      {"integerList", Value::integerList({49152, -1, 0})},
      {"realList", Value::realList({1.5, 2.0})},
      {"stringList", Value::stringList({"a", ""})},
      {"reference", Value::reference(Reference{"other"})},
  };
  auto record = makeRecord("kinds");
  for (const auto& [key, value] : values) {
    record.setValue(key, value);
    record.setEncryptedValue(key, value);
  }
  auto saved = run(db_->saveRecord(record));
  ASSERT_TRUE(saved.changeTag().has_value());
  EXPECT_EQ(saved.values(), record.values());
  EXPECT_EQ(saved.encryptedValues(), record.encryptedValues());

  auto fetched = run(store_->client()->fetchRecord(record.recordID()));
  EXPECT_EQ(fetched, saved);
  EXPECT_EQ(fetched.recordType(), "DeviceService");
  for (const auto& [key, value] : values) {
    ASSERT_NE(fetched.value(key), nullptr) << key;
    EXPECT_EQ(*fetched.value(key), value) << key;
    EXPECT_EQ(fetched.value(key)->kind(), value.kind()) << key;
    ASSERT_NE(fetched.encryptedValue(key), nullptr) << key;
    EXPECT_EQ(*fetched.encryptedValue(key), value) << key;
  }
}

TEST_P(ConformanceTest, UnsetKeysAreRemovedAndUnknownKeysSurviveFetchThenSave) {
  auto record = makeRecord("keys");
  record.setValue("deviceID", Value::string("D1"));
  record.setValue("futureField", Value::integer(7));
  record.setEncryptedValue("port", Value::integer(62078));
  record.setEncryptedValue("futureSecret", Value::string("kept"));
  run(db_->saveRecord(record));

  // Another client that knows only some keys edits the record.
  auto other = store_->client();
  auto fetched = run(other->fetchRecord(record.recordID()));
  fetched.setValue("deviceID", Value::string("D2"));
  fetched.setEncryptedValue("port", std::nullopt);
  run(other->saveRecord(fetched));

  auto after = run(db_->fetchRecord(record.recordID()));
  EXPECT_EQ(valueOf(after.value("deviceID")), Value::string("D2"));
  EXPECT_EQ(valueOf(after.value("futureField")), Value::integer(7));
  EXPECT_EQ(after.encryptedValue("port"), nullptr);
  EXPECT_EQ(valueOf(after.encryptedValue("futureSecret")), Value::string("kept"));
}

TEST_P(ConformanceTest, ChangeTagsDetectEveryConflict) {
  auto first = run(db_->saveRecord(makeRecord("r")));
  // A new record whose name is taken.
  EXPECT_EQ(codeOf([&] { run(db_->saveRecord(makeRecord("r"))); }), 14);

  auto copyA = run(db_->fetchRecord(first.recordID()));
  auto copyB = run(db_->fetchRecord(first.recordID()));
  EXPECT_EQ(copyA.changeTag(), first.changeTag());
  copyA.setValue("v", Value::integer(1));
  auto savedA = run(db_->saveRecord(copyA));
  EXPECT_NE(savedA.changeTag(), first.changeTag());
  // Saving the same unchanged record again still makes a new version.
  auto savedAgain = run(db_->saveRecord(savedA));
  EXPECT_NE(savedAgain.changeTag(), savedA.changeTag());

  copyB.setValue("v", Value::integer(2));
  EXPECT_EQ(codeOf([&] { run(db_->saveRecord(copyB)); }), 14);
  EXPECT_EQ(*run(db_->fetchRecord(first.recordID())).value("v"), Value::integer(1));

  // A copy of a record deleted since it was read conflicts too; a fresh record may take the name.
  auto stale = run(db_->fetchRecord(first.recordID()));
  run(db_->deleteRecord(first.recordID()));
  EXPECT_EQ(codeOf([&] { run(db_->saveRecord(stale)); }), 14);
  EXPECT_EQ(codeOf([&] { run(db_->saveRecord(makeRecord("r"))); }), 0);
}

TEST_P(ConformanceTest, MissingRecordsAreUnknownItems) {
  const RecordID missing{"missing", kZone};
  EXPECT_EQ(codeOf([&] { run(db_->fetchRecord(missing)); }), 11);
  EXPECT_EQ(codeOf([&] { run(db_->deleteRecord(missing)); }), 11);
  auto saved = run(db_->saveRecord(makeRecord("gone")));
  run(db_->deleteRecord(saved.recordID()));
  EXPECT_EQ(codeOf([&] { run(db_->fetchRecord(saved.recordID())); }), 11);
  EXPECT_EQ(codeOf([&] { run(db_->deleteRecord(saved.recordID())); }), 11);
}

TEST_P(ConformanceTest, ZonesMissingDeletedAndMadeAgain) {
  const ZoneID other{"Other"};
  const RecordID inOther{"x", other};
  // Never made: 26 for every operation.
  EXPECT_EQ(codeOf([&] { run(db_->fetchRecord(inOther)); }), 26);
  EXPECT_EQ(codeOf([&] { run(db_->saveRecord(Record("T", inOther))); }), 26);
  EXPECT_EQ(codeOf([&] { run(db_->deleteRecord(inOther)); }), 26);
  EXPECT_EQ(codeOf([&] { run(db_->recordZoneChanges(other, std::nullopt)); }), 26);
  // A zone of another owner is not in this private database.
  EXPECT_EQ(codeOf([&] { run(db_->fetchRecord(RecordID{"x", ZoneID{"Wayferry", "_someoneElse"}})); }), 26);

  // Saving an existing zone succeeds and keeps its records and tokens.
  auto saved = run(db_->saveRecord(makeRecord("kept")));
  auto token = readAll(*db_, std::nullopt).changeToken;
  ensureZone(*db_, kZone);
  EXPECT_EQ(run(db_->fetchRecord(saved.recordID())).changeTag(), saved.changeTag());
  EXPECT_EQ(codeOf([&] { run(db_->recordZoneChanges(kZone, token)); }), 0);

  // Deleted: 28 until made again; made again it is empty and old tokens are expired.
  auto result = run(db_->modifyRecordZones({}, {kZone}));
  ASSERT_EQ(result.deleted.size(), 1u);
  EXPECT_TRUE(result.deleted[0].second.ok());
  EXPECT_EQ(codeOf([&] { run(db_->fetchRecord(saved.recordID())); }), 28);
  EXPECT_EQ(codeOf([&] { run(db_->recordZoneChanges(kZone, token)); }), 28);
  EXPECT_EQ(codeOf([&] { run(db_->recordZoneChanges(kZone, std::nullopt)); }), 28);
  auto again = run(db_->modifyRecordZones({}, {kZone}));
  EXPECT_TRUE(isCloudError(again.deleted.at(0).second.error(), ErrorCode::zoneNotFound));

  ensureZone(*db_, kZone);
  EXPECT_EQ(codeOf([&] { run(db_->recordZoneChanges(kZone, token)); }), 21);
  EXPECT_EQ(codeOf([&] { run(db_->fetchRecord(saved.recordID())); }), 11);
  EXPECT_TRUE(readAll(*db_, std::nullopt).modifications.empty());
}

TEST_P(ConformanceTest, ZoneChangesComeInPagesThenOnlyWhatChanged) {
  client_->setPageSize(2);
  for (int i = 0; i < 5; ++i) run(db_->saveRecord(makeRecord("r" + std::to_string(i))));
  run(db_->deleteRecord(RecordID{"r1", kZone}));

  // A first read has no tombstones; five changes in pages of two.
  int pages = 0;
  auto all = readAll(*db_, std::nullopt, &pages);
  EXPECT_EQ(names(all), (std::vector<std::string>{"r0", "r2", "r3", "r4"}));
  EXPECT_TRUE(all.deletions.empty());
  EXPECT_EQ(pages, 2);
  for (const auto& [id, result] : all.modifications) EXPECT_TRUE(result.ok());

  // Nothing new: an empty page that says nothing more is coming.
  auto empty = run(db_->recordZoneChanges(kZone, all.changeToken));
  EXPECT_TRUE(empty.modifications.empty());
  EXPECT_TRUE(empty.deletions.empty());
  EXPECT_FALSE(empty.moreComing);

  // Another client changes, deletes and adds; this client sees just that, in change order.
  auto other = store_->client();
  auto r3 = run(other->fetchRecord(RecordID{"r3", kZone}));
  r3.setValue("v", Value::integer(3));
  run(other->saveRecord(r3));
  run(other->deleteRecord(RecordID{"r0", kZone}));
  run(other->saveRecord(makeRecord("r5")));
  auto since = readAll(*db_, empty.changeToken);
  EXPECT_EQ(names(since), (std::vector<std::string>{"r3", "r5"}));
  EXPECT_EQ(deletedNames(since), (std::vector<std::string>{"r0"}));
  EXPECT_EQ(*since.modifications[0].second.value().value("v"), Value::integer(3));
  EXPECT_EQ(since.modifications[0].first.zoneID, kZone);
}

TEST_P(ConformanceTest, TokensOfAnotherStoreUserOrShapeExpire) {
  auto token = readAll(*db_, std::nullopt).changeToken;

  std::string why;
  auto otherStore = testing::openTestStore(GetParam(), why);
  ASSERT_TRUE(otherStore) << why;
  auto foreign = otherStore->client();
  ensureZone(*foreign, kZone);
  EXPECT_EQ(codeOf([&] { run(foreign->recordZoneChanges(kZone, token)); }), 21);

  auto garbage = token;
  garbage.bytes.resize(garbage.bytes.size() / 2);
  EXPECT_EQ(codeOf([&] { run(db_->recordZoneChanges(kZone, garbage)); }), 21);
  EXPECT_EQ(codeOf([&] { run(db_->recordZoneChanges(kZone, ChangeToken{})); }), 21);

  // Another user of the same store has a private database of its own.
  auto bob = store_->client();
  bob->setCurrentUser("_bob");
  EXPECT_EQ(codeOf([&] { run(bob->recordZoneChanges(kZone, std::nullopt)); }), 26);
  ensureZone(*bob, kZone);
  EXPECT_EQ(codeOf([&] { run(bob->recordZoneChanges(kZone, token)); }), 21);
  EXPECT_NE(run(bob->userRecordID()), run(client_->userRecordID()));
  EXPECT_EQ(run(bob->userRecordID()).recordName, "_bob");
}

TEST_P(ConformanceTest, TwoClientsSaveOneRecordExactlyOneConflictsNothingIsLost) {
  auto seed = makeRecord("shared");
  seed.setValue("revision", Value::integer(0));
  run(db_->saveRecord(seed));
  auto token = readAll(*db_, std::nullopt).changeToken;

  auto second = store_->client();
  auto mine = run(db_->fetchRecord(seed.recordID()));
  auto theirs = run(second->fetchRecord(seed.recordID()));
  theirs.setValue("revision", Value::integer(2));
  mine.setValue("revision", Value::integer(1));
  const int theirCode = codeOf([&] { run(second->saveRecord(theirs)); });
  const int myCode = codeOf([&] { run(db_->saveRecord(mine)); });
  EXPECT_EQ(theirCode, 0);
  EXPECT_EQ(myCode, 14);

  auto seen = readAll(*db_, token);
  ASSERT_EQ(names(seen), std::vector<std::string>{"shared"});
  EXPECT_EQ(*seen.modifications[0].second.value().value("revision"), Value::integer(2));
}

TEST_P(ConformanceTest, AValueThatDoesNotOpenIsKeptSealedAndItsRecordStillReads) {
  auto record = makeRecord("r");
  record.setValue("deviceName", Value::string("plain"));
  record.setEncryptedValue("a", Value::string("opens"));
  record.setEncryptedValue("b", Value::integer(7));
  run(db_->saveRecord(record));
  // One byte of the last sealed value ("b", its authentication tag) changed behind the store's back.
  store_->tamper("r", [](Bytes& fields) { fields.back() ^= 0x01; });

  const auto check = [&](const Record& read) {
    EXPECT_EQ(read.recordType(), "DeviceService");
    EXPECT_EQ(valueOf(read.value("deviceName")), Value::string("plain"));
    EXPECT_EQ(valueOf(read.encryptedValue("a")), Value::string("opens"));
    EXPECT_EQ(read.encryptedValue("b"), nullptr);
    EXPECT_EQ(read.unopenedValues().size(), 1u);
    EXPECT_TRUE(read.unopenedValues().contains("b"));
  };
  auto fetched = run(db_->fetchRecord(RecordID{"r", kZone}));
  check(fetched);
  auto page = readAll(*db_, std::nullopt);
  ASSERT_EQ(page.modifications.size(), 1u);
  ASSERT_TRUE(page.modifications[0].second.ok());
  check(page.modifications[0].second.value());

  // A save that leaves "b" alone keeps it sealed as it was; setting it replaces it.
  fetched.setValue("deviceName", Value::string("renamed"));
  fetched = run(db_->saveRecord(fetched));
  auto other = store_->client();
  EXPECT_TRUE(run(other->fetchRecord(RecordID{"r", kZone})).unopenedValues().contains("b"));
  fetched.setEncryptedValue("b", Value::integer(8));
  run(db_->saveRecord(fetched));
  auto mended = run(other->fetchRecord(RecordID{"r", kZone}));
  EXPECT_TRUE(mended.unopenedValues().empty());
  EXPECT_EQ(valueOf(mended.encryptedValue("b")), Value::integer(8));
  EXPECT_EQ(valueOf(mended.value("deviceName")), Value::string("renamed"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConformanceTest, ::testing::ValuesIn(testing::testEngines()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace wayferry::cloud
