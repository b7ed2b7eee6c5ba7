// Two clients on one store: two processes on one SQLite file, and concurrent clients of every
// engine (two connections to one server for PostgreSQL). Both save one record; exactly one is
// told it changed, and nothing either wrote is lost.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "platform/cloud/sqlite_engine.hpp"
#include "platform/cloud/testing/stores.hpp"

extern char** environ;

namespace wayferry::cloud {
namespace {

using wayferry::testing::spawnTask;
using wayferry::testing::TestLoop;

const ZoneID kZone{"Wayferry"};
const RecordID kShared{"shared", kZone};

// One fetch-change-save of the counter, run again after each conflict. Returns the conflicts seen.
asio::awaitable<int> increment(std::shared_ptr<Database> db, int times) {
  int conflicts = 0;
  for (int i = 0; i < times; ++i) {
    for (int attempt = 0;; ++attempt) {
      if (attempt > 1000) throw std::runtime_error("no save got through in 1000 attempts");
      auto record = co_await db->fetchRecord(kShared);
      const auto* count = record.value("count");
      const std::int64_t next = (count && count->asInteger() ? *count->asInteger() : 0) + 1;
      record.setValue("count", Value::integer(next));
      bool saved = true;
      try {
        co_await db->saveRecord(record);
      } catch (const CloudError& e) {
        if (e.code() != ErrorCode::serverRecordChanged) throw;
        saved = false;
      }
      if (saved) break;
      ++conflicts;
    }
  }
  co_return conflicts;
}

asio::awaitable<int> incrementTogether(std::vector<std::shared_ptr<Database>> clients, int times) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<OneShot<int>>> running;
  for (auto& db : clients) running.push_back(spawnTask(executor, increment(db, times)));
  int conflicts = 0;
  for (auto& r : running) conflicts += co_await r->wait();
  co_return conflicts;
}

class TwoClientTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TwoClientTest, ConcurrentClientsLoseNoUpdate) {
  std::string why;
  auto store = testing::openTestStore(GetParam(), why);
  if (!store) GTEST_SKIP() << why;
  TestLoop loop;
  std::vector<std::shared_ptr<Database>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(store->client());
  loop.run(clients[0]->modifyRecordZones({kZone}, {}));
  Record seed("Counter", kShared);
  loop.run(clients[0]->saveRecord(seed));
  const auto token = loop.run(clients[0]->recordZoneChanges(kZone, std::nullopt)).changeToken;

  constexpr int kTimes = 20;
  loop.run(incrementTogether(clients, kTimes), std::chrono::seconds(60));

  const auto final = loop.run(clients[1]->fetchRecord(kShared));
  EXPECT_EQ(*final.value("count"), Value::integer(3 * kTimes));
  const auto page = loop.run(clients[2]->recordZoneChanges(kZone, token));
  ASSERT_EQ(page.modifications.size(), 1u);
  EXPECT_EQ(page.modifications[0].second.value(), final);
}

INSTANTIATE_TEST_SUITE_P(Engines, TwoClientTest, ::testing::ValuesIn(testing::testEngines()),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// Two processes on one SQLite file. The child is this test program run again with the child
// test selected; lines starting "@@" on its standard output are its side of the conversation.

constexpr const char* kChildMode = "WAYFERRY_CLOUD_TEST_CHILD";

SqliteEngine::Options childOptions() {
  return {std::getenv("WAYFERRY_CLOUD_TEST_FILE"), std::getenv("WAYFERRY_CLOUD_TEST_KEY"), ""};
}

void say(const std::string& line) {
  std::printf("@@%s\n", line.c_str());
  std::fflush(stdout);
}

std::string hear() {
  char buffer[256];
  if (!std::fgets(buffer, sizeof buffer, stdin)) return {};
  std::string line(buffer);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST(TwoProcessChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (!mode) GTEST_SKIP() << "runs only as the child of the two-process tests";
  TestLoop loop;
  auto db = SqliteEngine::open("iCloud.test", childOptions());
  if (std::string(mode) == "duel") {
    auto mine = loop.run(db->fetchRecord(kShared));
    say("fetched");
    if (hear() != "save") return;
    mine.setValue("writer", Value::string("child"));
    try {
      loop.run(db->saveRecord(mine));
      say("saved");
    } catch (const CloudError& e) {
      say("error " + std::to_string(e.codeNumber()));
    }
  } else {
    say("ready");
    if (hear() != "go") return;
    loop.run(increment(db, std::atoi(mode)), std::chrono::seconds(60));
    say("done");
  }
}

// The child process and both ends of its conversation.
class Child {
public:
  Child(const std::string& mode, const std::filesystem::path& file, const std::filesystem::path& key) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> env = {std::string(kChildMode) + "=" + mode, "WAYFERRY_CLOUD_TEST_FILE=" + file.string(),
                                    "WAYFERRY_CLOUD_TEST_KEY=" + key.string()};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=TwoProcessChild.Run";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const int rc = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = ::fdopen(in[1], "w");
    fromChild_ = ::fdopen(out[0], "r");
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~Child() {
    if (toChild_) std::fclose(toChild_);
    if (fromChild_) std::fclose(fromChild_);
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  void tell(const std::string& line) {
    std::fprintf(toChild_, "%s\n", line.c_str());
    std::fflush(toChild_);
  }
  // The child's next "@@" line; empty when it ended without one.
  std::string next() {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, fromChild_)) {
      std::string line(buffer);
      if (line.rfind("@@", 0) != 0) continue;
      line = line.substr(2);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      return line;
    }
    return {};
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

class TwoProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv(kChildMode)) GTEST_SKIP() << "not inside a child";
    db_ = SqliteEngine::open("iCloud.test", {file_, key_, ""});
    loop_.run(db_->modifyRecordZones({kZone}, {}));
    Record seed("DeviceService", kShared);
    seed.setValue("writer", Value::string("seed"));
    loop_.run(db_->saveRecord(seed));
  }

  TestLoop loop_;
  testing::TempFolder folder_;
  std::filesystem::path file_ = folder_.path() / "store.sqlite";
  std::filesystem::path key_ = folder_.path() / "key";
  std::shared_ptr<EngineContainer> db_;
};

TEST_F(TwoProcessTest, BothFetchBothSaveExactlyOneConflictsAndTheWinnerShowsInZoneChanges) {
  const auto token = loop_.run(db_->recordZoneChanges(kZone, std::nullopt)).changeToken;
  Child child("duel", file_, key_);
  ASSERT_EQ(child.next(), "fetched");
  auto mine = loop_.run(db_->fetchRecord(kShared));
  mine.setValue("writer", Value::string("parent"));

  // Both save at once: whoever commits first wins.
  child.tell("save");
  int myCode = 0;
  try {
    loop_.run(db_->saveRecord(mine));
  } catch (const CloudError& e) {
    myCode = e.codeNumber();
  }
  const auto theirs = child.next();
  EXPECT_EQ(child.wait(), 0);
  ASSERT_TRUE(theirs == "saved" || theirs == "error 14") << theirs;
  const bool childWon = theirs == "saved";
  EXPECT_EQ(myCode, childWon ? 14 : 0);

  // The winner's write is what the store holds and what this client's next zone changes show.
  const auto winner = Value::string(childWon ? "child" : "parent");
  const auto page = loop_.run(db_->recordZoneChanges(kZone, token));
  ASSERT_EQ(page.modifications.size(), 1u);
  EXPECT_EQ(*page.modifications[0].second.value().value("writer"), winner);
  EXPECT_EQ(*loop_.run(db_->fetchRecord(kShared)).value("writer"), winner);
}

TEST_F(TwoProcessTest, ProcessesCountingTogetherLoseNoUpdate) {
  constexpr int kTimes = 40;
  Child child(std::to_string(kTimes), file_, key_);
  ASSERT_EQ(child.next(), "ready");
  child.tell("go");
  loop_.run(increment(db_, kTimes), std::chrono::seconds(60));
  EXPECT_EQ(child.next(), "done");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(*loop_.run(db_->fetchRecord(kShared)).value("count"), Value::integer(2 * kTimes));
}

}  // namespace
}  // namespace wayferry::cloud
