#include "platform/dnssd/avahi_backend.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "platform/dnssd/reply_queue.hpp"

namespace wayferry::avahi {

using dnssd::ErrorCode;
namespace error = dnssd::error;

dnssd::ErrorCode dnssdError(int avahiError) noexcept {
  switch (avahiError) {
    case AVAHI_OK:
      return error::noError;
    case AVAHI_ERR_COLLISION:
      return error::nameConflict;
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DBUS_ERROR:
      return error::serviceNotRunning;
    case AVAHI_ERR_NO_MEMORY:
    case AVAHI_ERR_TOO_MANY_CLIENTS:
    case AVAHI_ERR_TOO_MANY_OBJECTS:
    case AVAHI_ERR_TOO_MANY_ENTRIES:
      return error::noMemory;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_TTL:
    case AVAHI_ERR_IS_PATTERN:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_ADDRESS:
    case AVAHI_ERR_INVALID_PROTOCOL:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_RDATA:
    case AVAHI_ERR_INVALID_DNS_CLASS:
    case AVAHI_ERR_INVALID_DNS_TYPE:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_IS_EMPTY:
      return error::badParam;
    case AVAHI_ERR_INVALID_FLAGS:
      return error::badFlags;
    case AVAHI_ERR_INVALID_INTERFACE:
      return error::badInterfaceIndex;
    case AVAHI_ERR_BAD_STATE:
    case AVAHI_ERR_INVALID_OPERATION:
      return error::badState;
    case AVAHI_ERR_INVALID_OBJECT:
      return error::badReference;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
      return error::refused;
    case AVAHI_ERR_NOT_SUPPORTED:
      return error::unsupported;
    case AVAHI_ERR_TIMEOUT:
      return error::timeout;
    case AVAHI_ERR_NOT_FOUND:
      return error::noSuchRecord;
    default:
      return error::unknown;
  }
}

namespace {

AvahiIfIndex avahiInterface(std::uint32_t interfaceIndex) {
  return interfaceIndex == dnssd::interfaceIndexAny ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(interfaceIndex);
}

// One entry group: a service, or one record of a connection. Touched only on the Avahi thread,
// except `replies`, which is thread-safe.
struct GroupEntry {
  std::shared_ptr<dnssd::ReplyQueue> replies;
  AvahiEntryGroup* group = nullptr;
  bool failed = false;  // has reported an error; produces nothing more

  explicit GroupEntry(std::shared_ptr<dnssd::ReplyQueue> queue) : replies(std::move(queue)) {}
  virtual ~GroupEntry() = default;
  virtual void reply(ErrorCode code) = 0;

  void report(ErrorCode code) {
    if (failed) return;
    if (code != error::noError) failed = true;
    reply(code);
  }
};

struct ServiceEntry final : GroupEntry {
  dnssd::Flags flags;
  std::uint32_t interfaceIndex;
  std::string name, type, domain, host;
  std::uint16_t port;
  std::vector<std::uint8_t> txt;
  dnssd::RegisterReplyHandler handler;

  using GroupEntry::GroupEntry;
  void reply(ErrorCode code) override {
    dnssd::RegisterReply reply{0, code, name, type, domain};
    replies->push([handler = handler, reply = std::move(reply)] { handler(reply); });
  }
};

struct RecordEntry final : GroupEntry {
  dnssd::Flags flags;
  std::uint32_t interfaceIndex;
  std::string fullName;
  std::uint16_t recordType, recordClass;
  std::vector<std::uint8_t> data;
  std::uint32_t ttl;
  dnssd::RecordReplyHandler handler;

  using GroupEntry::GroupEntry;
  void reply(ErrorCode code) override {
    replies->push([handler = handler, code] { handler(0, code); });
  }
};

struct ConnectionEntry {
  std::shared_ptr<dnssd::ReplyQueue> replies = std::make_shared<dnssd::ReplyQueue>();
  std::vector<std::shared_ptr<RecordEntry>> records;  // Avahi thread only
};

}  // namespace

struct AvahiBackend::Core {
  using Job = std::function<void(Core&)>;

  // Shared with the calling threads.
  std::mutex mutex;
  std::condition_variable connectedChanged;
  std::deque<Job> jobs;
  std::atomic<bool> connected{false};
  int wakeFd = -1;

  // Avahi thread only.
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiWatch* wakeWatch = nullptr;
  bool lost = false;
  bool stopping = false;
  std::set<std::shared_ptr<GroupEntry>> groups;  // entries that own an entry group

  Core() {
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    poll = avahi_simple_poll_new();
  }
  ~Core() {
    if (poll) avahi_simple_poll_free(poll);
    if (wakeFd >= 0) close(wakeFd);
  }

  void post(Job job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd, &one, sizeof one);
  }

  void setConnected(bool value) {
    {
      std::lock_guard lock(mutex);
      connected = value;
    }
    connectedChanged.notify_all();
  }

  // The thread's body.
  void run() {
    if (!poll || wakeFd < 0) return;
    const AvahiPoll* api = avahi_simple_poll_get(poll);
    wakeWatch = api->watch_new(api, wakeFd, AVAHI_WATCH_IN, &Core::onWake, this);
    connect();
    while (!stopping) {
      // Without a client (no bus yet) try again every half second.
      if (avahi_simple_poll_iterate(poll, client ? -1 : 500) != 0) break;
      if (lost) dropClient();
      if (!client && !stopping) connect();
    }
    for (const auto& entry : groups) avahi_entry_group_free(entry->group), entry->group = nullptr;
    groups.clear();
    if (client) avahi_client_free(client);
    client = nullptr;
    api->watch_free(wakeWatch);
    setConnected(false);
  }

  static void onWake(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    std::uint64_t count;
    [[maybe_unused]] auto n = read(fd, &count, sizeof count);
    auto& core = *static_cast<Core*>(userdata);
    std::deque<Job> ready;
    {
      std::lock_guard lock(core.mutex);
      ready.swap(core.jobs);
    }
    for (auto& job : ready) job(core);
  }

  void connect() {
    int avahiError = 0;
    client =
        avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Core::onClientState, this, &avahiError);
    if (client) onClientState(client, avahi_client_get_state(client), this);
  }

  static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto& core = *static_cast<Core*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        core.setConnected(true);
        break;
      case AVAHI_CLIENT_CONNECTING:
        core.setConnected(false);
        break;
      case AVAHI_CLIENT_FAILURE:
        core.setConnected(false);
        // Freed outside the client's own callback, by the loop.
        if (client == core.client || core.client == nullptr) core.lost = true;
        break;
    }
  }

  // The daemon went away: every live entry hears so, then the client starts over.
  void dropClient() {
    lost = false;
    for (const auto& entry : groups) {
      entry->report(error::serviceNotRunning);
      avahi_entry_group_free(entry->group);
      entry->group = nullptr;
    }
    groups.clear();
    if (client) avahi_client_free(client);
    client = nullptr;
  }

  bool clientRunning() const {
    if (!client) return false;
    const auto state = avahi_client_get_state(client);
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING || state == AVAHI_CLIENT_S_COLLISION;
  }

  static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* entry = static_cast<GroupEntry*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        entry->report(error::noError);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        entry->report(error::nameConflict);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        entry->report(dnssdError(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
      default:
        break;
    }
  }

  // Creates the entry's group and lets `fill` add its entries; then commits. Failures are replies.
  template <typename Fill>
  void start(const std::shared_ptr<GroupEntry>& entry, Fill fill) {
    if (entry->replies->closed()) return;  // released before it started
    if (!clientRunning()) {
      entry->report(error::serviceNotRunning);
      return;
    }
    AvahiEntryGroup* group = avahi_entry_group_new(client, &Core::onGroupState, entry.get());
    if (!group) {
      entry->report(dnssdError(avahi_client_errno(client)));
      return;
    }
    entry->group = group;
    groups.insert(entry);
    int result = fill(group);
    if (result >= 0) result = avahi_entry_group_commit(group);
    if (result < 0) {
      entry->report(dnssdError(result));
      release(entry);
    }
  }

  void release(const std::shared_ptr<GroupEntry>& entry) {
    if (entry->group) avahi_entry_group_free(entry->group);
    entry->group = nullptr;
    groups.erase(entry);
  }

  void startService(const std::shared_ptr<ServiceEntry>& entry) {
    start(entry, [&](AvahiEntryGroup* group) {
      AvahiStringList* txt = nullptr;
      if (!entry->txt.empty() && avahi_string_list_parse(entry->txt.data(), entry->txt.size(), &txt) < 0) {
        return static_cast<int>(AVAHI_ERR_INVALID_RECORD);
      }
      const int result = avahi_entry_group_add_service_strlst(
          group, avahiInterface(entry->interfaceIndex), AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_COOKIE,
          entry->name.c_str(), entry->type.c_str(), entry->domain.empty() ? nullptr : entry->domain.c_str(),
          entry->host.empty() ? nullptr : entry->host.c_str(), entry->port, txt);
      avahi_string_list_free(txt);
      return result;
    });
  }

  void startRecord(const std::shared_ptr<RecordEntry>& entry) {
    start(entry, [&](AvahiEntryGroup* group) {
      const AvahiPublishFlags publishFlags =
          (entry->flags & dnssd::flags::unique) ? AVAHI_PUBLISH_UNIQUE : static_cast<AvahiPublishFlags>(0);
      return avahi_entry_group_add_record(group, avahiInterface(entry->interfaceIndex), AVAHI_PROTO_UNSPEC,
                                          publishFlags, entry->fullName.c_str(), entry->recordClass, entry->recordType,
                                          entry->ttl, entry->data.data(), entry->data.size());
    });
  }
};

namespace {

class ServiceReference final : public dnssd::Reference {
public:
  ServiceReference(std::weak_ptr<AvahiBackend::Core> core, std::shared_ptr<ServiceEntry> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}
  ~ServiceReference() override {
    entry_->replies->close();
    if (auto core = core_.lock()) {
      core->post([entry = entry_](AvahiBackend::Core& c) { c.release(entry); });
    }
  }
  dnssd::ErrorCode setDispatchQueue(asio::any_io_executor executor) override {
    return entry_->replies->bind(std::move(executor)) ? error::noError : error::badParam;
  }

private:
  std::weak_ptr<AvahiBackend::Core> core_;
  std::shared_ptr<ServiceEntry> entry_;
};

class ConnectionReference final : public dnssd::Reference {
public:
  explicit ConnectionReference(std::weak_ptr<AvahiBackend::Core> core)
      : core_(std::move(core)), entry_(std::make_shared<ConnectionEntry>()) {}
  ~ConnectionReference() override {
    entry_->replies->close();
    if (auto core = core_.lock()) {
      core->post([entry = entry_](AvahiBackend::Core& c) {
        for (const auto& record : entry->records) c.release(record);
        entry->records.clear();
      });
    }
  }
  dnssd::ErrorCode setDispatchQueue(asio::any_io_executor executor) override {
    return entry_->replies->bind(std::move(executor)) ? error::noError : error::badParam;
  }
  const std::shared_ptr<ConnectionEntry>& entry() const { return entry_; }

private:
  std::weak_ptr<AvahiBackend::Core> core_;
  std::shared_ptr<ConnectionEntry> entry_;
};

}  // namespace

AvahiBackend::AvahiBackend() : core_(std::make_shared<Core>()) {
  thread_ = std::thread([core = core_] { core->run(); });
}

AvahiBackend::~AvahiBackend() {
  core_->post([](Core& core) {
    core.stopping = true;
    avahi_simple_poll_quit(core.poll);
  });
  thread_.join();
}

bool AvahiBackend::isConnected() const { return core_->connected; }

bool AvahiBackend::waitUntilConnected(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mutex);
  return core_->connectedChanged.wait_for(lock, limit, [&] { return core_->connected.load(); });
}

dnssd::ReferenceResult AvahiBackend::registerService(dnssd::Flags flags, std::uint32_t interfaceIndex, std::string name,
                                                     std::string type, std::string domain, std::string host,
                                                     std::uint16_t port, std::vector<std::uint8_t> txt,
                                                     dnssd::RegisterReplyHandler reply) {
  if (!reply || txt.size() > 0xFFFF) return {error::badParam, nullptr};
  if (!core_->connected) return {error::serviceNotRunning, nullptr};
  auto entry = std::make_shared<ServiceEntry>(std::make_shared<dnssd::ReplyQueue>());
  entry->flags = flags;
  entry->interfaceIndex = interfaceIndex;
  entry->name = std::move(name);
  entry->type = std::move(type);
  entry->domain = std::move(domain);
  entry->host = std::move(host);
  entry->port = port;
  entry->txt = std::move(txt);
  entry->handler = std::move(reply);
  core_->post([entry](Core& core) { core.startService(entry); });
  return {error::noError, std::make_unique<ServiceReference>(core_, std::move(entry))};
}

dnssd::ReferenceResult AvahiBackend::createConnection() {
  if (!core_->connected) return {error::serviceNotRunning, nullptr};
  return {error::noError, std::make_unique<ConnectionReference>(core_)};
}

dnssd::ErrorCode AvahiBackend::registerRecord(dnssd::Reference& connection, dnssd::Flags flags,
                                              std::uint32_t interfaceIndex, std::string fullName,
                                              std::uint16_t recordType, std::uint16_t recordClass,
                                              std::vector<std::uint8_t> data, std::uint32_t ttl,
                                              dnssd::RecordReplyHandler reply) {
  auto* owner = dynamic_cast<ConnectionReference*>(&connection);
  if (!owner) return error::badReference;
  if (!reply || data.size() > 0xFFFF) return error::badParam;
  auto entry = std::make_shared<RecordEntry>(owner->entry()->replies);
  entry->flags = flags;
  entry->interfaceIndex = interfaceIndex;
  entry->fullName = std::move(fullName);
  entry->recordType = recordType;
  entry->recordClass = recordClass;
  entry->data = std::move(data);
  entry->ttl = ttl;
  entry->handler = std::move(reply);
  core_->post([connectionEntry = owner->entry(), entry](Core& core) {
    if (connectionEntry->replies->closed()) return;
    connectionEntry->records.push_back(entry);
    core.startRecord(entry);
  });
  return error::noError;
}

}  // namespace wayferry::avahi
