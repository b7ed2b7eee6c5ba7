// The scripted test container: each scripted fault happens once, where it was put, and the store
// behind it stays real.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "platform/cloud/memory_engine.hpp"
#include "platform/cloud/scripted.hpp"

namespace wayferry::cloud {
namespace {

using wayferry::testing::spawnTask;
using wayferry::testing::TestLoop;

const ZoneID kZone{"Wayferry"};

class ScriptedTest : public ::testing::Test {
protected:
  void SetUp() override {
    cloud_ = ScriptedContainer::create(MemoryEngine::makeContainer());
    loop_.run(cloud_->modifyRecordZones({kZone}, {}));
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return loop_.run(std::move(task));
  }

  int codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const CloudError& e) {
      return e.codeNumber();
    }
    return 0;
  }

  Record record(const std::string& name) { return Record("DeviceService", RecordID{name, kZone}); }

  TestLoop loop_;
  std::shared_ptr<ScriptedContainer> cloud_;
};

TEST_F(ScriptedTest, NthCallFailsOnceWithoutReachingTheStoreAndEveryCallIsLogged) {
  cloud_->clearLog();
  cloud_->failCall(CloudOperation::saveRecord, 2, CloudError::withCode(ErrorCode::serverRecordChanged));
  cloud_->failNextCall(CloudOperation::fetchRecord, CloudError::withCode(ErrorCode::networkFailure, "scripted"));

  auto first = record("a");
  first.setValue("v", Value::integer(1));
  EXPECT_EQ(codeOf([&] { run(cloud_->saveRecord(first)); }), 0);
  auto second = record("b");
  EXPECT_EQ(codeOf([&] { run(cloud_->saveRecord(second)); }), 14);
  EXPECT_EQ(codeOf([&] { run(cloud_->fetchRecord(RecordID{"a", kZone})); }), 4);
  EXPECT_EQ(codeOf([&] { run(cloud_->fetchRecord(RecordID{"b", kZone})); }), 11);  // never stored
  EXPECT_EQ(codeOf([&] { run(cloud_->saveRecord(second)); }), 0);

  const auto calls = cloud_->calls();
  std::vector<std::string> seen;
  for (const auto& c : calls) seen.push_back(std::string(operationName(c.operation)) + " " + c.subject);
  EXPECT_EQ(seen, (std::vector<std::string>{"saveRecord a", "saveRecord b", "fetchRecord a", "fetchRecord b",
                                            "saveRecord b"}));
  EXPECT_EQ(cloud_->callCount(CloudOperation::saveRecord), 3);
}

TEST_F(ScriptedTest, PerRecordAndPerZoneResultsAreEditedForOneCallOnly) {
  run(cloud_->saveRecord(record("good")));
  run(cloud_->saveRecord(record("bad")));
  cloud_->failRecordInNextPage(RecordID{"bad", kZone}, std::make_exception_ptr(CloudError::withCode(ErrorCode::internalError)));
  cloud_->failRecordInNextPage(RecordID{"ghost", kZone}, std::make_exception_ptr(CloudError::withCode(ErrorCode::unknownItem)));
  auto page = run(cloud_->recordZoneChanges(kZone, std::nullopt));
  ASSERT_EQ(page.modifications.size(), 3u);
  EXPECT_TRUE(page.modifications[0].second.ok());
  EXPECT_TRUE(isCloudError(page.modifications[1].second.error(), ErrorCode::internalError));
  EXPECT_EQ(page.modifications[2].first.recordName, "ghost");
  EXPECT_TRUE(isCloudError(page.modifications[2].second.error(), ErrorCode::unknownItem));
  auto next = run(cloud_->recordZoneChanges(kZone, std::nullopt));
  for (const auto& [id, result] : next.modifications) EXPECT_TRUE(result.ok()) << id.recordName;

  cloud_->failZoneInNextSave(kZone, std::make_exception_ptr(CloudError::withCode(ErrorCode::internalError)));
  auto failed = run(cloud_->modifyRecordZones({kZone}, {}));
  ASSERT_EQ(failed.saved.size(), 1u);
  EXPECT_TRUE(isCloudError(failed.saved[0].second.error(), ErrorCode::internalError));
  cloud_->omitZoneInNextSave(kZone);
  EXPECT_TRUE(run(cloud_->modifyRecordZones({kZone}, {})).saved.empty());
  EXPECT_TRUE(run(cloud_->modifyRecordZones({kZone}, {})).saved.at(0).second.ok());
}

TEST_F(ScriptedTest, AccountStatusAndUserFollowTheScript) {
  EXPECT_EQ(run(cloud_->accountStatus()), AccountStatus::available);
  cloud_->setAccountStatus(AccountStatus::noAccount);
  EXPECT_EQ(run(cloud_->accountStatus()), AccountStatus::noAccount);
  cloud_->setAccountStatus(static_cast<AccountStatus>(7));
  EXPECT_EQ(static_cast<int>(run(cloud_->accountStatus())), 7);
  cloud_->setAccountStatus(std::nullopt);
  EXPECT_EQ(run(cloud_->accountStatus()), AccountStatus::available);

  const auto before = run(cloud_->userRecordID());
  cloud_->switchUser("_other");
  EXPECT_EQ(run(cloud_->userRecordID()).recordName, "_other");
  EXPECT_NE(run(cloud_->userRecordID()), before);
  // The database follows the user: the first user's zone is not the new user's.
  EXPECT_EQ(codeOf([&] { run(cloud_->recordZoneChanges(kZone, std::nullopt)); }), 26);
  cloud_->switchUser(before.recordName);
  EXPECT_EQ(codeOf([&] { run(cloud_->recordZoneChanges(kZone, std::nullopt)); }), 0);
}

asio::awaitable<void> gatedFetchWhileOthersProceed(std::shared_ptr<ScriptedContainer> cloud) {
  auto executor = co_await asio::this_coro::executor;
  // Named values only: g++ 12 destroys aggregate temporaries of a co_await expression twice.
  const RecordID id{"held", kZone};
  auto seed = Record("DeviceService", id);
  co_await cloud->saveRecord(seed);
  auto gate = cloud->holdNext(CloudOperation::fetchRecord);
  auto held = spawnTask(executor, cloud->fetchRecord(id));
  std::function<bool()> reached = [gate] { return gate->reached(); };
  co_await wayferry::testing::eventually(std::move(reached));
  // Other calls go on while the fetch waits, and the fetch sees what they did.
  auto edited = co_await cloud->fetchRecord(id);
  edited.setValue("v", Value::integer(5));
  co_await cloud->saveRecord(edited);
  EXPECT_FALSE(held->isResumed());
  gate->release();
  auto fetched = co_await held->wait();
  EXPECT_EQ(*fetched.value("v"), Value::integer(5));
}

TEST_F(ScriptedTest, GateHoldsOneCallUntilReleased) { run(gatedFetchWhileOthersProceed(cloud_)); }

TEST_F(ScriptedTest, RawWritesSkipTheTagCheckAndCanStoreUndecodableFields) {
  auto saved = run(cloud_->saveRecord(record("r")));
  auto stale = saved;
  run(cloud_->saveRecord(saved));
  stale.setValue("v", Value::string("forced"));
  EXPECT_EQ(codeOf([&] { run(cloud_->saveRecord(stale)); }), 14);
  run(cloud_->overwriteRecord(stale));
  EXPECT_EQ(*run(cloud_->fetchRecord(RecordID{"r", kZone})).value("v"), Value::string("forced"));

  run(cloud_->writeUndecodable(RecordID{"broken", kZone}, "HostStatus"));
  try {
    run(cloud_->fetchRecord(RecordID{"broken", kZone}));
    ADD_FAILURE() << "an undecodable record was read";
  } catch (const CloudError& e) {
    EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos) << e.what();
  }
  auto page = run(cloud_->recordZoneChanges(kZone, std::nullopt));
  int errors = 0;
  for (const auto& [id, result] : page.modifications) errors += result.ok() ? 0 : 1;
  EXPECT_EQ(errors, 1);
}

}  // namespace
}  // namespace wayferry::cloud
