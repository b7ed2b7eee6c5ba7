// The model over a store that stops answering, on a clock that runs: stop and quit end within
// their bounds and say what they gave up on, and a store call that goes unanswered shows in the
// error field the panel renders until the call's own outcome replaces it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "WayferryMac/model/testing/model_test_support.hpp"

namespace wayferry::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// A store whose every call waits until the test releases it; then it answers as an empty store
// that takes every save, or fails its reads and saves with `failure`.
class StalledRepository final : public DeviceServiceRepository {
public:
  asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord record) override {
    co_await stall(true);
    co_return record;
  }
  asio::awaitable<void> remove(std::string) override { co_await stall(true); }
  asio::awaitable<std::vector<DeviceServiceRecord>> records() override {
    co_await stall(true);
    co_return std::vector<DeviceServiceRecord>{};
  }
  asio::awaitable<void> refresh() override { co_await stall(true); }
  asio::awaitable<AsyncStream<RepositoryChange>> changes() override {
    co_await stall(false);
    auto [stream, producer] = AsyncStream<RepositoryChange>::make();
    producer.finish();
    co_return std::move(stream);
  }
  asio::awaitable<AccountAvailability> accountAvailability() override {
    co_await stall(false);
    co_return AccountAvailability::available();
  }
  asio::awaitable<HostStatusRecord> saveHostStatus(HostStatusRecord record) override {
    co_await stall(true);
    co_return record;
  }
  asio::awaitable<std::vector<HostStatusRecord>> hostStatuses() override {
    co_await stall(true);
    co_return std::vector<HostStatusRecord>{};
  }
  asio::awaitable<bool> hasUnreadableHostStatus() override {
    co_await stall(false);
    co_return false;
  }

  // Calls waiting now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& shot : parked_) count += shot->isResumed() ? 0 : 1;
    return count;
  }

  // Answers every waiting call and every later one; with a failure, the calls that may fail do.
  void release(std::exception_ptr failure = nullptr) {
    std::vector<std::shared_ptr<OneShot<void>>> parked;
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      failure_ = failure;
      parked = std::move(parked_);
      parked_.clear();
    }
    for (const auto& shot : parked) shot->resume();
  }

private:
  asio::awaitable<void> stall(bool mayFail) {
    std::shared_ptr<OneShot<void>> shot;
    {
      std::lock_guard lock(mutex_);
      if (!released_) {
        shot = OneShot<void>::create();
        parked_.push_back(shot);
      }
    }
    if (shot) co_await shot->wait();
    std::exception_ptr failure;
    {
      std::lock_guard lock(mutex_);
      failure = failure_;
    }
    if (mayFail && failure) std::rethrow_exception(failure);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<OneShot<void>>> parked_;
  bool released_ = false;
  std::exception_ptr failure_;
};

class StalledStoreTest : public ::testing::Test {
protected:
  static constexpr milliseconds kStopLimit{400};
  static constexpr milliseconds kStallLimit{300};
  // What a loaded sanitizer build may add to a bound.
  static constexpr milliseconds kSlack{1500};

  ModelHarness h;
  std::shared_ptr<StalledRepository> store = std::make_shared<StalledRepository>();

  // The model on `repository` with short limits on the real timers the model takes by default.
  void make(std::shared_ptr<DeviceServiceRepository> repository) {
    auto environment = h.environment();
    environment.stopStepLimit = kStopLimit;
    environment.storeStallLimit = kStallLimit;
    h.model = MacAppModel::create(std::move(environment), std::move(repository));
  }

  void TearDown() override {
    // Whatever still waits on the store ends, so nothing outlives the test.
    store->release();
    if (!h.model) return;
    h.loop.waitFor([&] { return store->waiting() == 0 && h.model->pendingSwitchTasks() == 0; }, std::chrono::seconds(10));
    h.settle();
  }
};

TEST_F(StalledStoreTest, StopAndQuitEndWithinTheirBoundsAndNameWhatTheyGaveUpOn) {
  struct Case {
    const char* name;
    bool stalled;
    bool bridgeOn;
    bool quit;
    int limitsSpent;  // how many stop steps run into their limit
    std::vector<std::string> abandoned;
  };
  const std::vector<Case> cases{
      {"stalled store, bridge on, Quit", true, true, true, 2,
       {"the bridge to stop (gave up after 0.4 s)", "the host status saying the Mac is not running (gave up after 0.4 s)",
        "a host status save (still unanswered)", "a sync's store call (still unanswered)"}},
      {"stalled store, bridge off, stop", true, false, false, 1,
       {"the host status saying the Mac is not running (gave up after 0.4 s)", "a host status save (still unanswered)",
        "a sync's store call (still unanswered)"}},
      {"store that answers, bridge on, Quit", false, true, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.model.reset();
    store = std::make_shared<StalledRepository>();
    h.application = std::make_shared<RecordingApplication>();
    if (!c.stalled) store->release();
    make(store);
    h.run(h.model->start());
    const auto tasks = h.onMain([&] { return h.model->tasks(); });
    if (c.bridgeOn) h.onMain([&] { h.model->setBridgeEnabled(true); });
    // The first sync (and the bridge's start) are out before the user quits.
    if (c.stalled) h.loop.waitFor([&] { return store->waiting() >= (c.bridgeOn ? 2 : 1); }, std::chrono::seconds(10));

    const auto began = Steady::now();
    if (c.quit) {
      h.run(h.model->quit());
    } else {
      h.run(h.model->stop());
    }
    const auto took = std::chrono::duration_cast<milliseconds>(Steady::now() - began);

    EXPECT_GE(took, kStopLimit * c.limitsSpent);
    EXPECT_LT(took, kStopLimit * c.limitsSpent + kSlack);
    EXPECT_EQ(h.onMain([&] { return h.model->abandonedAtStop(); }), c.abandoned);
    EXPECT_EQ(h.application->terminations(), c.quit ? 1 : 0);
    h.onMain([&] {
      EXPECT_FALSE(h.model->started());
      EXPECT_FALSE(h.model->bridgeEnabled());
    });

    // Once the store answers, everything that waited ends, and a later stop waits for nothing.
    store->release();
    h.loop.waitFor(
        [&] {
          return store->waiting() == 0 && h.model->pendingSwitchTasks() == 0 &&
                 std::all_of(tasks.begin(), tasks.end(), [](const auto& task) { return task->isFinished(); });
        },
        std::chrono::seconds(10));
    h.run(h.model->stop());
    EXPECT_THAT(h.onMain([&] { return h.model->abandonedAtStop(); }), IsEmpty());
    h.settle();
  }
}

TEST_F(StalledStoreTest, AnUnansweredStoreCallShowsInItsErrorFieldUntilItsOutcomeComes) {
  struct Case {
    const char* name;
    bool sync;  // else a host status save
    std::exception_ptr failure;
    std::optional<std::string> after;
  };
  const auto gone = std::make_exception_ptr(RepositoryError::unavailable("The server went away."));
  const std::vector<Case> cases{
      {"sync, then it answers", true, nullptr, std::nullopt},
      {"sync, then it fails", true, gone, std::string("The server went away.")},
      {"host status save, then it answers", false, nullptr, std::nullopt},
      {"host status save, then it fails", false, gone, std::string("The server went away.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.model.reset();
    store = std::make_shared<StalledRepository>();
    make(store);
    const auto field = [&] { return c.sync ? h.model->lastSyncError() : h.model->hostStatusError(); };
    // When the field first shows the stall, seen by an observer on the main executor.
    std::mutex mutex;
    std::optional<Steady::time_point> shownAt;
    const int observer = h.onMain([&] {
      return h.model->addObserver([&](ModelField) {
        std::lock_guard lock(mutex);
        if (!shownAt && field() == MacAppModel::storeStalledText) shownAt = Steady::now();
      });
    });
    const auto shown = [&] {
      std::lock_guard lock(mutex);
      return shownAt;
    };

    const auto began = Steady::now();
    auto call = spawnTask(h.main, c.sync ? h.model->sync() : h.model->publishHostStatus(std::nullopt));
    h.loop.waitFor([&] { return shown().has_value(); }, std::chrono::seconds(10));
    EXPECT_GE(*shown() - began, kStallLimit);
    if (c.sync) {
      // The panel's headline says the sync failed instead of waiting for a device.
      EXPECT_EQ(h.onMain([&] { return h.model->readinessReport().headline; }), MacReadinessHeadline::iCloudUnavailable);
    }
    EXPECT_FALSE(call->isResumed());

    store->release(c.failure);
    h.run(call->wait());
    EXPECT_EQ(h.onMain(field), c.after);
    h.onMain([&] { h.model->removeObserver(observer); });
  }
}

}  // namespace
}  // namespace wayferry::testing
