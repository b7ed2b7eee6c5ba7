#include "platform/cloud/engine.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <type_traits>
#include <variant>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <openssl/crypto.h>

#include "platform/cloud/codec.hpp"

namespace wayferry::cloud {
namespace {

// The worker's outcome as a value: the worker catches its own exception, so that every copy of
// it on the worker is gone before the caller's thread takes it over.
template <typename T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
};

template <typename T>
Outcome<T> callOnWorker(const std::function<T()>& work) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      work();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(work());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

std::string inQuotes(const std::string& s) { return "\u201C" + s + "\u201D"; }

void requireName(const std::string& name, const char* what) {
  if (name.empty()) throw CloudError::withCode(ErrorCode::invalidArguments, std::string("the ") + what + " is empty");
}

}  // namespace

std::string makeChangeTag(ZonePosition at) { return std::to_string(at.incarnation) + "-" + std::to_string(at.position); }

std::shared_ptr<EngineContainer> EngineContainer::create(std::string identifier, std::shared_ptr<Engine> engine,
                                                         std::shared_ptr<const ValueSealer> sealer) {
  return std::make_shared<EngineContainer>(Private{}, std::move(identifier), std::move(engine), std::move(sealer),
                                           std::filesystem::path());
}

std::shared_ptr<EngineContainer> EngineContainer::create(std::string identifier, std::shared_ptr<Engine> engine,
                                                         std::filesystem::path keyFile) {
  return std::make_shared<EngineContainer>(Private{}, std::move(identifier), std::move(engine), nullptr,
                                           std::move(keyFile));
}

// One thread that runs a blocking engine's calls in the order they come. A caller hands its job
// over and signals the thread while it holds the lock, so once the destructor has taken the lock
// no caller touches the worker again. (A thread pool that signals after unlocking can be destroyed
// while a caller is still inside that signal.) The destructor runs every job handed over, then
// joins the thread.
class EngineContainer::Worker {
public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes on this thread, before the next one
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

EngineContainer::EngineContainer(Private, std::string identifier, std::shared_ptr<Engine> engine,
                                 std::shared_ptr<const ValueSealer> sealer, std::filesystem::path keyFile)
    : identifier_(std::move(identifier)),
      engine_(std::move(engine)),
      keyFile_(std::move(keyFile)),
      sealer_(std::move(sealer)) {
  if (engine_->blocks()) worker_ = std::make_unique<Worker>();
  if (!sealer_ && (keyFile_.empty() || !worker_))
    throw CloudError::withCode(ErrorCode::internalError, "a store needs a key, or a key file and a blocking engine");
  if (engine_->accountStatusBlocks()) statusWorker_ = std::make_unique<Worker>();
}

EngineContainer::~EngineContainer() = default;

// Runs `work` on the worker; the caller resumes on its own executor, which is kept from running
// out of work meanwhile.
template <typename T>
asio::awaitable<T> EngineContainer::perform(std::function<T()> work) {
  return perform(worker_.get(), std::move(work));
}

// Runs `work` on `worker`, or at once without one.
template <typename T>
asio::awaitable<T> EngineContainer::perform(Worker* worker, std::function<T()> work) {
  if (!worker) co_return work();
  // Named, not a temporary of the co_await expression (see kit/core/actor.hpp).
  auto initiation = [worker](auto handler, std::function<T()> call) {
    using Handler = decltype(handler);
    struct Job {
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> guard;
      std::function<T()> work;
    };
    auto executor = asio::get_associated_executor(handler);
    auto job = std::make_shared<Job>(Job{std::move(handler), asio::make_work_guard(executor), std::move(call)});
    worker->post([job] {
      auto result = callOnWorker<T>(job->work);
      job->work = nullptr;
      auto executor = job->guard.get_executor();
      asio::post(executor, [job, result = std::move(result)]() mutable {
        job->guard.reset();
        std::move(job->handler)(std::move(result));
      });
    });
  };
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome<T>)>(
      std::move(initiation), asio::use_awaitable, std::move(work));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

void EngineContainer::setCurrentUser(std::string userRecordName) {
  std::lock_guard lock(mutex_);
  user_ = std::move(userRecordName);
}

std::string EngineContainer::currentUser() const { return activeUser(chosenUser()); }

std::optional<std::string> EngineContainer::chosenUser() const {
  std::lock_guard lock(mutex_);
  return user_;
}

std::string EngineContainer::activeUser(const std::optional<std::string>& chosen) const {
  return chosen ? *chosen : engine_->defaultUser();
}

void EngineContainer::setPageSize(std::size_t size) {
  std::lock_guard lock(mutex_);
  pageSize_ = size == 0 ? 1 : size;
}

std::string EngineContainer::owner(const ZoneID& zone, const std::string& user) const {
  requireName(zone.zoneName, "zone name");
  if (zone.ownerName == kCurrentUserDefaultName || zone.ownerName == user) return user;
  // Another user's zones are not part of this user's private database.
  throw CloudError::withCode(ErrorCode::zoneNotFound, inQuotes(zone.zoneName) + " of " + inQuotes(zone.ownerName));
}

Record EngineContainer::toRecord(const StoredRecord& stored, const ZoneID& zone, const std::string& owner) {
  Record record(stored.recordType, RecordID{stored.recordName, zone});
  record.setChangeTag(stored.changeTag);
  detail::decodeFields(stored.fields, record, *sealer(), owner);
  return record;
}

std::shared_ptr<const ValueSealer> EngineContainer::sealer() {
  {
    std::lock_guard lock(mutex_);
    if (sealer_) return sealer_;
  }
  // Only blocking engines have a key file, and their calls run one at a time on the worker.
  auto judged = judgeKey();
  std::lock_guard lock(mutex_);
  sealer_ = judged;
  return sealer_;
}

std::shared_ptr<const ValueSealer> EngineContainer::judgeKey() {
  const auto advice = " Copy cloud.key from the machine that made it to " + keyFile_.string() +
                      " (readable only by you: chmod 600), then try again.";
  // 1. What the store knows of its key, and the key file of this machine.
  auto check = engine_->keyCheck();
  auto key = ValueSealer::loadKey(keyFile_);
  std::vector<SampledRecord> samples;
  if (!check) samples = engine_->sampleRecords(16);
  // Sealed values among the samples, and how many of them `with` opens.
  const auto tally = [&samples](const ValueSealer& with) {
    std::pair<std::size_t, std::size_t> counts{0, 0};
    for (const auto& sample : samples) {
      Record probe(sample.record.recordType, RecordID{sample.record.recordName, ZoneID{sample.zone, sample.owner}});
      try {
        detail::decodeFields(sample.record.fields, probe, with, sample.owner);
      } catch (const CloudError&) {
        continue;  // damaged: tells nothing about the key
      }
      counts.first += probe.encryptedValues().size() + probe.unopenedValues().size();
      counts.second += probe.encryptedValues().size();
    }
    return counts;
  };
  // 2. No key here: made only for a store with nothing sealed yet.
  if (!key) {
    if (check || tally(ValueSealer(ValueSealer::randomKey())).first > 0)
      throw CloudError(ErrorCode::internalError, "This machine has no Wayferry encryption key, but " + engine_->describe() +
                                                     " already uses one." + advice);
    key = ValueSealer::createKey(keyFile_);
  }
  auto sealer = std::make_shared<const ValueSealer>(*key);
  OPENSSL_cleanse(key->data(), key->size());
  const auto wrongKey = [&] {
    return CloudError(ErrorCode::internalError, "The encryption key " + keyFile_.string() +
                                                    " is not the key that sealed the values in " + engine_->describe() +
                                                    "." + advice);
  };
  // 3. The store's check value decides.
  const auto mine = sealer->keyCheck();
  if (check) {
    if (*check != mine) throw wrongKey();
    return sealer;
  }
  // 4. A store without one (made before stores kept it): the key must open a sampled sealed value.
  if (const auto [sealed, opened] = tally(*sealer); sealed > 0 && opened == 0) throw wrongKey();
  // 5. Record it; a client that recorded another first wins.
  if (engine_->recordKeyCheck(mine) != mine) throw wrongKey();
  return sealer;
}

asio::awaitable<AccountStatus> EngineContainer::accountStatus() {
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<AccountStatus()> work = [self = this, asked = std::chrono::steady_clock::now()] {
    return self->engine_->accountStatusAskedAt(asked);
  };
  co_return co_await perform(statusWorker_.get(), std::move(work));
}

asio::awaitable<RecordID> EngineContainer::userRecordID() {
  // Asking the store also proves it can be reached, as a real account lookup would.
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<std::string()> work = [self = this, chosen = chosenUser()] {
    auto user = self->engine_->defaultUser();
    return chosen ? *chosen : user;
  };
  auto user = co_await perform(engine_->accountStatusBlocks() ? worker_.get() : nullptr, std::move(work));
  RecordID id{std::move(user), ZoneID{"_defaultZone", kCurrentUserDefaultName}};
  co_return id;
}

std::shared_ptr<Database> EngineContainer::privateCloudDatabase() { return shared_from_this(); }

asio::awaitable<ZoneModifyResult> EngineContainer::modifyRecordZones(std::vector<ZoneID> saving,
                                                                    std::vector<ZoneID> deleting) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto chosen = chosenUser();
  std::function<ZoneModifyResult()> work = [self = this, chosen, saving = std::move(saving), deleting = std::move(deleting)] {
    const auto user = self->activeUser(chosen);
    ZoneModifyResult result;
    for (const auto& zone : saving) {
      try {
        self->engine_->saveZone(self->owner(zone, user), zone.zoneName);
        result.saved.emplace_back(zone, RecordZone{zone});
      } catch (const CloudError&) {
        result.saved.emplace_back(zone, std::current_exception());
      }
    }
    for (const auto& zone : deleting) {
      try {
        self->engine_->deleteZone(self->owner(zone, user), zone.zoneName);
        result.deleted.emplace_back(zone, zone);
      } catch (const CloudError&) {
        result.deleted.emplace_back(zone, std::current_exception());
      }
    }
    return result;
  };
  co_return co_await perform(std::move(work));
}

asio::awaitable<ZoneChangesPage> EngineContainer::recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto chosen = chosenUser();
  std::size_t limit;
  {
    std::lock_guard lock(mutex_);
    limit = pageSize_;
  }
  std::function<ZoneChangesPage()> work = [self = this, chosen, limit, zone = std::move(zone), since = std::move(since)] {
    const auto owner = self->owner(zone, self->activeUser(chosen));
    self->sealer();  // a key that cannot be used fails every read, also of an empty zone
    std::optional<ZonePosition> from;
    if (since) {
      auto content = detail::decodeToken(*since);
      if (!content || content->storeID != self->engine_->storeID() || content->user != owner ||
          content->zoneName != zone.zoneName)
        throw CloudError::withCode(ErrorCode::changeTokenExpired, inQuotes(zone.zoneName));
      from = ZonePosition{content->incarnation, content->position, content->baseline};
    }
    auto slice = self->engine_->zoneChanges(owner, zone.zoneName, from, limit);
    ZoneChangesPage page;
    page.modifications.reserve(slice.modified.size());
    for (const auto& stored : slice.modified) {
      RecordID id{stored.recordName, zone};
      try {
        page.modifications.emplace_back(id, self->toRecord(stored, zone, owner));
      } catch (const CloudError&) {
        page.modifications.emplace_back(id, std::current_exception());
      }
    }
    for (auto& name : slice.deleted) page.deletions.push_back(RecordID{std::move(name), zone});
    detail::TokenContent token{self->engine_->storeID(), owner, zone.zoneName, slice.end.incarnation,
                               slice.end.position, slice.end.baseline};
    page.changeToken = detail::encodeToken(token);
    page.moreComing = slice.moreComing;
    return page;
  };
  co_return co_await perform(std::move(work));
}

asio::awaitable<Record> EngineContainer::fetchRecord(RecordID id) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto chosen = chosenUser();
  std::function<Record()> work = [self = this, chosen, id = std::move(id)] {
    const auto owner = self->owner(id.zoneID, self->activeUser(chosen));
    requireName(id.recordName, "record name");
    self->sealer();
    auto stored = self->engine_->fetch(owner, id.zoneID.zoneName, id.recordName);
    return self->toRecord(stored, id.zoneID, owner);
  };
  co_return co_await perform(std::move(work));
}

Record EngineContainer::saveNow(Record record, SaveMode mode, const std::string& user) {
  const auto owner = this->owner(record.recordID().zoneID, user);
  requireName(record.recordID().recordName, "record name");
  requireName(record.recordType(), "record type");
  StoredRecord stored{record.recordType(), record.recordID().recordName, record.changeTag().value_or(""),
                      detail::encodeFields(record, *sealer(), owner)};
  record.setChangeTag(engine_->save(owner, record.recordID().zoneID.zoneName, stored, mode));
  return record;
}

asio::awaitable<Record> EngineContainer::saveRecord(Record record) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<Record()> work = [self = this, chosen = chosenUser(), record = std::move(record)] {
    return self->saveNow(record, SaveMode::checkTag, self->activeUser(chosen));
  };
  co_return co_await perform(std::move(work));
}

asio::awaitable<Record> EngineContainer::overwriteRecord(Record record) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  std::function<Record()> work = [self = this, chosen = chosenUser(), record = std::move(record)] {
    return self->saveNow(record, SaveMode::overwrite, self->activeUser(chosen));
  };
  co_return co_await perform(std::move(work));
}

asio::awaitable<void> EngineContainer::writeUndecodable(RecordID id, std::string recordType) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto chosen = chosenUser();
  std::function<void()> work = [self = this, chosen, id = std::move(id), recordType = std::move(recordType)] {
    const auto owner = self->owner(id.zoneID, self->activeUser(chosen));
    StoredRecord stored{recordType, id.recordName, "", Bytes{0xFF, 0x00}};
    self->engine_->save(owner, id.zoneID.zoneName, stored, SaveMode::overwrite);
  };
  co_await perform(std::move(work));
}

asio::awaitable<void> EngineContainer::deleteRecord(RecordID id) {
  auto keepAlive = shared_from_this();  // the work below uses this container
  const auto chosen = chosenUser();
  std::function<void()> work = [self = this, chosen, id = std::move(id)] {
    const auto owner = self->owner(id.zoneID, self->activeUser(chosen));
    requireName(id.recordName, "record name");
    self->engine_->remove(owner, id.zoneID.zoneName, id.recordName);
  };
  co_await perform(std::move(work));
}

}  // namespace wayferry::cloud
