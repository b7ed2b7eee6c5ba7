#include "kit/records/in_memory_repository.hpp"
#include "kit/records/repository.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/this_coro.hpp>

#include "kit/core/testing/test_loop.hpp"
#include "kit/records/testing/repository_contract.hpp"

namespace wayferry {
namespace {

using testing::TestLoop;
using Repository = InMemoryDeviceServiceRepository;
using contract_test::RepositoryContractTest;

DeviceServiceRecord record(std::string deviceID, CoreDeviceServiceType type, double capturedAt, std::int64_t revision,
                           std::string instance = "instance") {
  return DeviceServiceRecord(std::move(deviceID), "Ada's iPhone", std::nullopt, type, std::move(instance),
                             TXTRecord({{"identifier", "C0FFEE"}}), "ada.local.", 49152, {}, std::nullopt,
                             Date(capturedAt), revision);
}

DeviceServiceRecord pairing(double capturedAt, std::int64_t revision, std::string instance = "instance") {
  return record("A1", CoreDeviceServiceType::remotePairing, capturedAt, revision, std::move(instance));
}

HostStatusRecord host(std::string hostID, double capturedAt, std::int64_t revision, bool running = true) {
  HostStatusRecord status;
  status.hostID = std::move(hostID);
  status.launchID = "L1";
  status.protocolVersion = 1;
  status.buildIdentity = "1.0 (1)";
  status.capturedAt = Date(capturedAt);
  status.revision = revision;
  status.isRunning = running;
  return status;
}

// --- Creation, removal, order -------------------------------------------------------------------

asio::awaitable<void> creationKeepsTheLaterDuplicate(asio::any_io_executor executor) {
  auto store = Repository::create(executor, {pairing(200, 9, "earlier in list"), pairing(100, 1, "later in list")});
  const std::vector<DeviceServiceRecord> expected{pairing(100, 1, "later in list")};
  EXPECT_EQ(co_await store->records(), expected);
}

asio::awaitable<std::shared_ptr<DeviceServiceRepository>> makeInMemory(asio::any_io_executor executor,
                                                                       std::vector<DeviceServiceRecord> records) {
  co_return Repository::create(std::move(executor), std::move(records));
}

INSTANTIATE_TEST_SUITE_P(InMemory, RepositoryContractTest,
                         ::testing::Values(RepositoryContractStore{"memory", makeInMemory}));

TEST(InMemoryRepositoryTest, CreationKeepsTheLaterOfTwoRecordsWithOneID) {
  TestLoop loop;
  loop.run(creationKeepsTheLaterDuplicate(loop.executor()));
}

// --- Contract defaults and value types --------------------------------------------------------

// A store that provides only the five required operations.
class MinimalStore final : public DeviceServiceRepository {
public:
  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord record) override { co_return record; }
  asio::awaitable<void> remove(std::string) override { co_return; }
  asio::awaitable<std::vector<DeviceServiceRecord>> records() override { co_return std::vector<DeviceServiceRecord>(); }
  asio::awaitable<void> refresh() override { co_return; }
  asio::awaitable<AsyncStream<RepositoryChange>> changes() override { co_return AsyncStream<RepositoryChange>(); }
};

asio::awaitable<void> defaults(std::shared_ptr<DeviceServiceRepository> store, bool keepsHostStatus) {
  EXPECT_EQ(co_await store->accountAvailability(), AccountAvailability::available());
  EXPECT_FALSE(co_await store->hasUnreadableHostStatus());
  EXPECT_TRUE((co_await store->hostStatuses()).empty());
  std::optional<RepositoryError> error;
  try {
    co_await store->saveHostStatus(host("M1", 1, 0));
  } catch (const RepositoryError& e) {
    error = e;
  }
  if (keepsHostStatus) {
    EXPECT_FALSE(error.has_value());
  } else if (error) {
    EXPECT_EQ(*error, RepositoryError::unavailable("This repository cannot exchange Mac status."));
    EXPECT_STREQ(error->what(), "This repository cannot exchange Mac status.");
  } else {
    ADD_FAILURE() << "saveHostStatus should fail";
  }
}

TEST(RepositoryContractDefaultsTest, DefaultsAnswerAtOnce) {
  TestLoop loop;
  loop.run(defaults(std::make_shared<MinimalStore>(), false));
  loop.run(defaults(Repository::create(loop.executor()), true));
}

TEST(RepositoryContractDefaultsTest, ValueTypesCompareAndHashByCaseAndPayload) {
  const std::vector<RepositoryChange> changes{
      RepositoryChange::saved(pairing(1, 0)),       RepositoryChange::saved(pairing(1, 1)),
      RepositoryChange::deleted("A1|_remotepairing._tcp"), RepositoryChange::deleted("other"),
      RepositoryChange::hostSaved(host("M1", 1, 0)), RepositoryChange::invalidated(),
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    for (size_t j = 0; j < changes.size(); ++j) EXPECT_EQ(changes[i] == changes[j], i == j) << i << " vs " << j;
  }
  EXPECT_EQ(changes[0], RepositoryChange::saved(pairing(1, 0)));
  EXPECT_EQ(std::hash<RepositoryChange>{}(changes[0]), std::hash<RepositoryChange>{}(RepositoryChange::saved(pairing(1, 0))));
  std::unordered_set<RepositoryChange> changeSet(changes.begin(), changes.end());
  EXPECT_EQ(changeSet.size(), changes.size());
  EXPECT_EQ(changes[3].kind(), RepositoryChange::Kind::deleted);
  EXPECT_EQ(changes[4].savedHostStatus()->hostID, "M1");
  EXPECT_EQ(changes[4].savedRecord(), nullptr);

  const std::vector<AccountAvailability> states{AccountAvailability::available(), AccountAvailability::unavailable("a"),
                                                AccountAvailability::unavailable("b"), AccountAvailability::unknown()};
  for (size_t i = 0; i < states.size(); ++i) {
    for (size_t j = 0; j < states.size(); ++j) EXPECT_EQ(states[i] == states[j], i == j) << i << " vs " << j;
  }
  std::unordered_set<AccountAvailability> stateSet(states.begin(), states.end());
  EXPECT_EQ(stateSet.size(), states.size());

  EXPECT_EQ(RepositoryError::rejected("x"), RepositoryError::rejected("x"));
  EXPECT_FALSE(RepositoryError::rejected("x") == RepositoryError::unavailable("x"));
  EXPECT_FALSE(RepositoryError::rejected("x") == RepositoryError::rejected("y"));
  EXPECT_STREQ(RepositoryError::rejected("Refused.").what(), "Refused.");
}

}  // namespace
}  // namespace wayferry
