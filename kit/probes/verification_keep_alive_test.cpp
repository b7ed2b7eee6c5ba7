#include "kit/probes/verification_keep_alive.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

using testing::TestLoop;

const CoreDeviceConnection kConnected{"ID-A", "connected", true};
const CoreDeviceConnection kNoServices{"ID-A", "connected", false};
const CoreDeviceConnection kDisconnected{"ID-A", "disconnected", true};

// A check that records which devices it was asked about and answers from a script.
struct FakeCheck {
  std::vector<std::string> asked;
  std::vector<ConnectionCheckResult> answers;
};

asio::awaitable<CoreDeviceConnection> answer(std::shared_ptr<FakeCheck> fake, std::string deviceID) {
  fake->asked.push_back(deviceID);
  ConnectionCheckResult next = fake->answers.front();
  fake->answers.erase(fake->answers.begin());
  if (next.error()) std::rethrow_exception(next.error());
  co_return *next.connection();
}

VerificationKeepAlive keepAlive(std::shared_ptr<FakeCheck> fake) {
  return VerificationKeepAlive([fake](std::string id) { return answer(fake, std::move(id)); });
}

TEST(VerificationKeepAlive, RecordsResults) {
  VerificationKeepAlive value = keepAlive(std::make_shared<FakeCheck>());
  EXPECT_EQ(value.verifiedConnectedAt(), std::nullopt);
  EXPECT_FALSE(value.shouldKeepAlive(true, true));

  value.record(ConnectionCheckResult::success(kConnected), Date(10));
  EXPECT_EQ(value.connection, kConnected);
  EXPECT_EQ(value.verifiedAt, Date(10));
  EXPECT_EQ(value.error, std::nullopt);
  EXPECT_EQ(value.verifiedConnectedAt(), Date(10));
  EXPECT_TRUE(value.shouldKeepAlive(true, true));
  EXPECT_FALSE(value.shouldKeepAlive(false, true));
  EXPECT_FALSE(value.shouldKeepAlive(true, false));

  value.record(ConnectionCheckResult::success(kNoServices), Date(20));
  EXPECT_EQ(value.verifiedAt, Date(20));
  EXPECT_EQ(value.error, "Tunnel: connected; developer services: unavailable.");
  EXPECT_EQ(value.verifiedConnectedAt(), std::nullopt);
  EXPECT_FALSE(value.shouldKeepAlive(true, true));

  value.record(ConnectionCheckResult::success(kDisconnected), Date(25));
  EXPECT_EQ(value.error, "Tunnel: disconnected; developer services: available.");

  value.record(ConnectionCheckResult::success(kConnected), Date(30));
  value.record(ConnectionCheckResult::failure(RepositoryError::unavailable("A device-list command is already running.")),
               Date(40));
  EXPECT_EQ(value.connection, std::nullopt);
  EXPECT_EQ(value.verifiedAt, std::nullopt);
  EXPECT_EQ(value.error, "A device-list command is already running.");
  EXPECT_EQ(value.verifiedConnectedAt(), std::nullopt);
  EXPECT_FALSE(value.shouldKeepAlive(true, true));

  value.record(ConnectionCheckResult::failure(std::make_exception_ptr(42)), Date(50));
  EXPECT_EQ(value.error, "The connection check failed.");

  value.record(ConnectionCheckResult::success(kConnected), Date(60));
  value.reset();
  EXPECT_EQ(value.connection, std::nullopt);
  EXPECT_EQ(value.verifiedAt, std::nullopt);
  EXPECT_EQ(value.error, std::nullopt);
}

TEST(VerificationKeepAlive, OneCheckAtATime) {
  TestLoop loop;
  auto fake = std::make_shared<FakeCheck>();
  fake->answers = {ConnectionCheckResult::success(kConnected),
                   ConnectionCheckResult::failure(RepositoryError::rejected("Select the matching paired device first."))};
  VerificationKeepAlive value = keepAlive(fake);
  value.record(ConnectionCheckResult::success(kDisconnected), Date(1));

  auto job = value.begin("ID-A");
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(value.isChecking);
  EXPECT_FALSE(value.begin("ID-B").has_value());  // a check runs: nothing, nothing changed
  EXPECT_EQ(value.connection, kDisconnected);
  EXPECT_TRUE(fake->asked.empty());               // the job runs only when awaited

  value.reset();  // a reset during the check keeps it running
  EXPECT_TRUE(value.isChecking);
  const ConnectionCheckResult result = loop.run((*job)());
  EXPECT_EQ(fake->asked, std::vector<std::string>{"ID-A"});
  value.finish(result, Date(5));
  EXPECT_FALSE(value.isChecking);
  EXPECT_EQ(value.verifiedConnectedAt(), Date(5));

  // A failing check is a failure result, not an exception.
  auto second = value.begin("ID-A");
  ASSERT_TRUE(second.has_value());
  const ConnectionCheckResult failed = loop.run((*second)());
  EXPECT_EQ(failed.connection(), nullptr);
  EXPECT_EQ(failed.errorDescription(), "Select the matching paired device first.");
  // Ending a check without a result keeps the last one.
  value.finish(std::nullopt, Date(9));
  EXPECT_FALSE(value.isChecking);
  EXPECT_EQ(value.verifiedConnectedAt(), Date(5));
  EXPECT_EQ(value.error, std::nullopt);
  value.finish(failed, Date(10));
  EXPECT_EQ(value.error, "Select the matching paired device first.");
  EXPECT_FALSE(value.shouldKeepAlive(true, true));
}

}  // namespace
}  // namespace wayferry
