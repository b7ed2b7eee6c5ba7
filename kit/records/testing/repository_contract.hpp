#pragma once
// The repository contract as tests every store runs: the save rule, removal, order, change streams
// and callers on several strands. A test executable includes this header once and instantiates
// the suite with its stores:
//
//   INSTANTIATE_TEST_SUITE_P(InMemory, RepositoryContractTest,
//                            ::testing::Values(RepositoryContractStore{"memory", makeStore}));
//
// A store is made with the given records stored as they are (no save rule), and with nothing
// published to streams opened afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/testing/test_loop.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {

struct RepositoryContractStore {
  std::string name;
  std::function<asio::awaitable<std::shared_ptr<DeviceServiceRepository>>(asio::any_io_executor,
                                                                          std::vector<DeviceServiceRecord>)>
      make;
};

inline void PrintTo(const RepositoryContractStore& store, std::ostream* out) { *out << store.name; }

namespace contract_test {

using testing::spawnTask;
using testing::TestLoop;
using Repository = DeviceServiceRepository;
using MakeStore = decltype(RepositoryContractStore::make);

constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

inline DeviceServiceRecord record(std::string deviceID, CoreDeviceServiceType type, double capturedAt, std::int64_t revision,
                           std::string instance = "instance") {
  return DeviceServiceRecord(std::move(deviceID), "Ada's iPhone", std::nullopt, type, std::move(instance),
                             TXTRecord({{"identifier", "C0FFEE"}}), "ada.local.", 49152, {}, std::nullopt,
                             Date(capturedAt), revision);
}

inline DeviceServiceRecord pairing(double capturedAt, std::int64_t revision, std::string instance = "instance") {
  return record("A1", CoreDeviceServiceType::remotePairing, capturedAt, revision, std::move(instance));
}

inline HostStatusRecord host(std::string hostID, double capturedAt, std::int64_t revision, bool running = true) {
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

// Everything a stream has buffered right now, without waiting for more. A probe change (the
// deletion of an ID made for the purpose) marks the end of what was there before.
inline asio::awaitable<std::vector<RepositoryChange>> drainedUpTo(AsyncStream<RepositoryChange>& stream,
                                                           std::shared_ptr<Repository> store) {
  co_await store->save(record("zz-probe", CoreDeviceServiceType::remotePairing, 0, 0));
  co_await store->remove("zz-probe|_remotepairing._tcp");
  std::vector<RepositoryChange> changes;
  while (auto change = co_await stream.next()) {
    if (change->deletedKey() && *change->deletedKey() == "zz-probe|_remotepairing._tcp") break;
    if (change->savedRecord() && change->savedRecord()->deviceID == "zz-probe") continue;
    changes.push_back(std::move(*change));
  }
  co_return changes;
}

class RepositoryContractTest : public ::testing::TestWithParam<RepositoryContractStore> {};

// --- The save rule ----------------------------------------------------------------------------

struct SaveCase {
  const char* name;
  std::optional<DeviceServiceRecord> stored;
  DeviceServiceRecord incoming;
  DeviceServiceRecord expected;  // returned, and held afterwards
  bool published;
};

inline asio::awaitable<void> runSaveCase(SaveCase c, asio::any_io_executor executor, MakeStore make) {
  std::vector<DeviceServiceRecord> initial;
  if (c.stored) initial.push_back(*c.stored);
  auto store = co_await make(executor, initial);
  auto stream = co_await store->changes();
  const auto returned = co_await store->save(c.incoming);
  EXPECT_EQ(returned, c.expected);
  const auto held = co_await store->records();
  const std::vector<DeviceServiceRecord> expectedHeld{c.expected};
  EXPECT_EQ(held, expectedHeld);
  std::vector<RepositoryChange> expectedChanges;
  if (c.published) expectedChanges.push_back(RepositoryChange::saved(c.expected));
  EXPECT_EQ(co_await drainedUpTo(stream, store), expectedChanges);
}

TEST_P(RepositoryContractTest, SaveRule) {
  auto withRevision = [](DeviceServiceRecord r, std::int64_t revision) {
    r.revision = revision;
    return r;
  };
  const std::vector<SaveCase> cases = {
      {"new record is stored unchanged", std::nullopt, pairing(100, 3), pairing(100, 3), true},
      {"older capture loses", pairing(100, 3), pairing(99, 9, "other"), pairing(100, 3), false},
      {"newer capture with a smaller revision gets stored + 1", pairing(100, 5), pairing(101, 2, "other"),
       pairing(101, 6, "other"), true},
      {"newer capture keeps its own larger revision", pairing(100, 5), pairing(101, 9, "other"),
       pairing(101, 9, "other"), true},
      {"same capture, higher revision keeps its own", pairing(100, 5), pairing(100, 6, "other"),
       pairing(100, 6, "other"), true},
      {"same capture, lower revision loses", pairing(100, 5), pairing(100, 4, "other"), pairing(100, 5), false},
      {"full tie with other content loses", pairing(100, 5), pairing(100, 5, "other"), pairing(100, 5), false},
      {"identical re-save raises the revision", pairing(100, 5), pairing(100, 5), pairing(100, 6), true},
      {"revision saturates instead of wrapping", pairing(100, kMaxRevision), pairing(100, kMaxRevision),
       pairing(100, kMaxRevision), true},
      {"newer capture over a saturated revision", withRevision(pairing(100, 0), kMaxRevision), pairing(200, 1, "other"),
       pairing(200, kMaxRevision, "other"), true},
  };
  TestLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop.run(runSaveCase(c, loop.executor(), GetParam().make));
  }
}

inline asio::awaitable<void> hostSaves(asio::any_io_executor executor, MakeStore make) {
  std::vector<DeviceServiceRecord> none;
  auto store = co_await make(executor, none);
  auto stream = co_await store->changes();
  auto first = co_await store->saveHostStatus(host("M1", 100, 0));
  EXPECT_EQ(first, host("M1", 100, 0));
  auto again = co_await store->saveHostStatus(host("M1", 100, 0));
  EXPECT_EQ(again.revision, 1);
  auto older = co_await store->saveHostStatus(host("M1", 50, 7, false));
  EXPECT_EQ(older, host("M1", 100, 1));
  co_await store->saveHostStatus(host("A0", 10, 0));
  // Host statuses live apart from device records, ascending by "host|" + hostID.
  EXPECT_TRUE((co_await store->records()).empty());
  const std::vector<HostStatusRecord> expected{host("A0", 10, 0), host("M1", 100, 1)};
  EXPECT_EQ(co_await store->hostStatuses(), expected);
  const std::vector<RepositoryChange> published{RepositoryChange::hostSaved(host("M1", 100, 0)),
                                                RepositoryChange::hostSaved(host("M1", 100, 1)),
                                                RepositoryChange::hostSaved(host("A0", 10, 0))};
  EXPECT_EQ(co_await drainedUpTo(stream, store), published);
}

TEST_P(RepositoryContractTest, HostStatusesFollowTheSameRuleAndPublishHostSaved) {
  TestLoop loop;
  loop.run(hostSaves(loop.executor(), GetParam().make));
}

// --- Creation, removal, order -------------------------------------------------------------------

inline asio::awaitable<void> removal(asio::any_io_executor executor, MakeStore make) {
  std::vector<DeviceServiceRecord> initial{pairing(100, 1)};
  auto store = co_await make(executor, initial);
  co_await store->saveHostStatus(host("M1", 1, 0));
  auto stream = co_await store->changes();
  co_await store->remove("A1|_apple-mobdev2._tcp");  // unknown
  co_await store->remove("host|M1");                // host statuses are not device records
  co_await store->remove("A1|_remotepairing._tcp");
  co_await store->remove("A1|_remotepairing._tcp");  // already gone
  EXPECT_TRUE((co_await store->records()).empty());
  EXPECT_EQ((co_await store->hostStatuses()).size(), 1u);
  const std::vector<RepositoryChange> expected{RepositoryChange::deleted("A1|_remotepairing._tcp")};
  EXPECT_EQ(co_await drainedUpTo(stream, store), expected);
}

TEST_P(RepositoryContractTest, RemovePublishesOnlyWhatItRemoved) {
  TestLoop loop;
  loop.run(removal(loop.executor(), GetParam().make));
}

inline asio::awaitable<void> sortedRecords(asio::any_io_executor executor, MakeStore make) {
  std::vector<DeviceServiceRecord> none;
  auto store = co_await make(executor, none);
  EXPECT_TRUE((co_await store->records()).empty());
  EXPECT_TRUE((co_await store->hostStatuses()).empty());
  co_await store->save(record("B", CoreDeviceServiceType::remotePairing, 1, 0));
  co_await store->save(record("A", CoreDeviceServiceType::remotePairing, 1, 0));
  co_await store->save(record("B", CoreDeviceServiceType::mobileDevice2, 1, 0));
  co_await store->save(record("A", CoreDeviceServiceType::mobileDevice2, 1, 0));
  std::vector<std::string> ids;
  for (const auto& r : co_await store->records()) ids.push_back(r.id());
  const std::vector<std::string> expected{"A|_apple-mobdev2._tcp", "A|_remotepairing._tcp", "B|_apple-mobdev2._tcp",
                                          "B|_remotepairing._tcp"};
  EXPECT_EQ(ids, expected);
}

TEST_P(RepositoryContractTest, ListsAreSortedByKey) {
  TestLoop loop;
  loop.run(sortedRecords(loop.executor(), GetParam().make));
}

// --- Change streams ---------------------------------------------------------------------------

inline asio::awaitable<void> streams(asio::any_io_executor executor, MakeStore make) {
  std::vector<DeviceServiceRecord> none;
  auto store = co_await make(executor, none);
  co_await store->save(pairing(1, 0));  // before any stream: nobody hears of it
  auto first = co_await store->changes();
  co_await store->save(pairing(2, 0));  // buffered until read
  auto second = co_await store->changes();
  co_await store->remove("A1|_remotepairing._tcp");
  co_await store->refresh();  // changes nothing

  const std::vector<RepositoryChange> both{RepositoryChange::saved(pairing(2, 1)),
                                           RepositoryChange::deleted("A1|_remotepairing._tcp")};
  const std::vector<RepositoryChange> later{RepositoryChange::deleted("A1|_remotepairing._tcp")};
  EXPECT_EQ(co_await drainedUpTo(first, store), both);
  EXPECT_EQ(co_await drainedUpTo(second, store), later);

  // A consumer that stops while waiting gets nothing more; a stream opened afterwards hears the
  // next change.
  auto stopped = co_await store->changes();
  std::stop_source stop;
  auto reader = spawnTask(executor, stopped.next(stop.get_token()));
  stop.request_stop();
  EXPECT_EQ(co_await reader->wait(), std::nullopt);
  auto third = co_await store->changes();
  co_await store->save(pairing(3, 0));
  EXPECT_EQ(co_await stopped.next(), std::nullopt);
  EXPECT_EQ(co_await third.next(), RepositoryChange::saved(pairing(3, 0)));
}

TEST_P(RepositoryContractTest, ChangeStreamsReceiveEveryLaterChangeInOrder) {
  TestLoop loop;
  loop.run(streams(loop.executor(), GetParam().make));
}

inline asio::awaitable<void> storeLifetime(asio::any_io_executor executor, MakeStore make) {
  std::vector<DeviceServiceRecord> none;
  auto store = co_await make(executor, none);
  std::weak_ptr<Repository> weak = store;
  auto stream = co_await store->changes();
  co_await store->save(pairing(1, 0));
  store.reset();
  // The stream does not keep the store alive; the store's end ends the stream after its buffer.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(co_await stream.next(), RepositoryChange::saved(pairing(1, 0)));
  EXPECT_EQ(co_await stream.next(), std::nullopt);
}

TEST_P(RepositoryContractTest, DestroyedStoreEndsItsStreams) {
  TestLoop loop;
  loop.run(storeLifetime(loop.executor(), GetParam().make));
}

inline asio::awaitable<void> saveDevices(std::shared_ptr<Repository> store, int caller, int count) {
  for (int i = 0; i < count; ++i) {
    auto device = "D" + std::to_string(caller) + "-" + std::to_string(100 + i);
    co_await store->save(record(device, CoreDeviceServiceType::remotePairing, 1, 0));
    co_await store->save(record(device, CoreDeviceServiceType::remotePairing, 1, 0));  // revision 1
  }
}

inline asio::awaitable<void> concurrentCallers(asio::any_io_executor executor, MakeStore make) {
  std::vector<DeviceServiceRecord> none;
  auto store = co_await make(executor, none);
  auto stream = co_await store->changes();
  std::vector<std::shared_ptr<OneShot<void>>> callers;
  for (int c = 0; c < 4; ++c) callers.push_back(spawnTask(makeStrand(executor), saveDevices(store, c, 25)));
  for (auto& caller : callers) co_await caller->wait();
  // Nothing lost: every record is held once, re-saved once, and both saves were published, the
  // first before the second.
  const auto held = co_await store->records();
  EXPECT_EQ(held.size(), 100u);
  for (const auto& r : held) EXPECT_EQ(r.revision, 1) << r.deviceID;
  std::map<std::string, std::vector<std::int64_t>> published;
  for (const auto& change : co_await drainedUpTo(stream, store))
    published[change.savedRecord()->deviceID].push_back(change.savedRecord()->revision);
  EXPECT_EQ(published.size(), 100u);
  const std::vector<std::int64_t> inOrder{0, 1};
  for (const auto& [device, revisions] : published) EXPECT_EQ(revisions, inOrder) << device;
}

TEST_P(RepositoryContractTest, CallsFromSeveralStrandsAreSerialised) {
  TestLoop loop;
  loop.run(concurrentCallers(loop.executor(), GetParam().make));
}

}  // namespace contract_test
}  // namespace wayferry
