#include "platform/dnssd/avahi_backend.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "platform/dnssd/reply_queue.hpp"

namespace wayferry::avahi {

using dnssd::ErrorCode;
namespace error = dnssd::error;

std::optional<std::filesystem::path> systemBusSocketPath(const char* address) {
  // The libdbus default, when no address is set.
  if (address == nullptr || *address == '\0') return std::filesystem::path("/var/run/dbus/system_bus_socket");
  // The first "unix:" entry with a path; other transports have no file to watch.
  std::string_view rest(address);
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!entry.starts_with("unix:")) continue;
    std::string_view keys = entry.substr(5);
    while (!keys.empty()) {
      const auto comma = keys.find(',');
      const std::string_view pair = keys.substr(0, comma);
      keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
      if (pair.starts_with("path=") && pair.size() > 5) return std::filesystem::path(std::string(pair.substr(5)));
    }
  }
  return std::nullopt;
}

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

std::string interfaceTypeName(const std::string& interfaceName, const std::filesystem::path& sysClassNet) {
  constexpr unsigned long loopbackFlag = 0x8;  // IFF_LOOPBACK
  const auto dir = sysClassNet / interfaceName;
  std::ifstream flagsFile(dir / "flags");
  unsigned long flags = 0;
  if (flagsFile >> std::hex >> flags && (flags & loopbackFlag)) return "loopback";
  std::error_code ignored;
  if (std::filesystem::exists(dir / "wireless", ignored)) return "wifi";
  return "wiredEthernet";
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

// One browser: the Avahi service browser and, per instance it sees, a TXT record browser.
struct BrowseEntry {
  struct Instance {
    BrowseEntry* owner = nullptr;
    std::string name, type, domain;
    std::vector<std::pair<AvahiIfIndex, AvahiProtocol>> seen;  // in order of discovery
    std::optional<std::vector<std::string>> txt;
    AvahiRecordBrowser* txtBrowser = nullptr;
  };

  std::shared_ptr<dnssd::ReplyQueue> replies = std::make_shared<dnssd::ReplyQueue>();
  std::string type, domain;
  dnssd::BrowseReplyHandler handler;
  AvahiServiceBrowser* browser = nullptr;
  std::vector<std::unique_ptr<Instance>> instances;  // in order of discovery
  bool failed = false;

  void pushState(dnssd::BrowserState state, ErrorCode code) {
    if (failed) return;
    if (state == dnssd::BrowserState::failed) failed = true;
    dnssd::BrowseReply reply;
    reply.kind = dnssd::BrowseReply::Kind::state;
    reply.state = state;
    reply.error = code;
    replies->push([handler = handler, reply = std::move(reply)] { handler(reply); });
  }

  void pushResults() {
    if (failed) return;
    dnssd::BrowseReply reply;
    reply.kind = dnssd::BrowseReply::Kind::results;
    for (const auto& instance : instances) {
      dnssd::BrowseResult result{instance->name, instance->type, instance->domain, instance->txt, {}};
      std::vector<AvahiIfIndex> interfaces;
      for (const auto& [index, protocol] : instance->seen) {
        if (std::find(interfaces.begin(), interfaces.end(), index) != interfaces.end()) continue;
        interfaces.push_back(index);
        char name[IF_NAMESIZE] = {};
        result.interfaceTypes.push_back(
            if_indextoname(static_cast<unsigned>(index), name) ? interfaceTypeName(name) : "wiredEthernet");
      }
      reply.results.push_back(std::move(result));
    }
    replies->push([handler = handler, reply = std::move(reply)] { handler(reply); });
  }

  // Frees every Avahi object of this browser.
  void freeAll() {
    for (const auto& instance : instances) {
      if (instance->txtBrowser) avahi_record_browser_free(instance->txtBrowser);
    }
    instances.clear();
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
  }
};

struct ResolveEntry {
  std::shared_ptr<dnssd::ReplyQueue> replies = std::make_shared<dnssd::ReplyQueue>();
  std::uint32_t interfaceIndex = 0;
  std::string name, type, domain;
  dnssd::ResolveReplyHandler handler;
  AvahiServiceResolver* resolver = nullptr;
  bool done = false;

  void reply(dnssd::ResolveReply reply) {
    if (done) return;
    done = true;
    replies->push([handler = handler, reply = std::move(reply)] { handler(reply); });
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

  std::atomic<int> attempts{0};

  // Avahi thread only.
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiWatch* wakeWatch = nullptr;
  bool lost = false;
  bool stopping = false;
  // Without a bus, the next try: the wait doubles from the first to the longest; a bus socket that
  // appears (watched with inotify where the bus has a socket file) or new work tries at once.
  static constexpr std::chrono::milliseconds firstRetry{500};
  static constexpr std::chrono::milliseconds longestRetry{32'000};
  std::chrono::milliseconds retryDelay = firstRetry;
  std::chrono::steady_clock::time_point nextAttempt{};
  bool retryNow = false;
  int busWatchFd = -1;
  AvahiWatch* busWatch = nullptr;
  std::string busSocketName;
  std::set<std::shared_ptr<GroupEntry>> groups;  // entries that own an entry group
  std::set<std::shared_ptr<BrowseEntry>> browses;
  std::set<std::shared_ptr<ResolveEntry>> resolves;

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
    watchBusSocket(api);
    connect();
    while (!stopping) {
      // With a client, Avahi's own D-Bus watch tells when the daemon comes and goes. Without one
      // (no bus), wait for the next try, a bus socket or new work.
      if (avahi_simple_poll_iterate(poll, client ? -1 : millisecondsToNextAttempt()) != 0) break;
      if (lost) dropClient();
      if (!client && !stopping && (retryNow || std::chrono::steady_clock::now() >= nextAttempt)) connect();
    }
    if (busWatch) api->watch_free(busWatch);
    busWatch = nullptr;
    if (busWatchFd >= 0) close(busWatchFd);
    busWatchFd = -1;
    for (const auto& entry : groups) avahi_entry_group_free(entry->group), entry->group = nullptr;
    groups.clear();
    for (const auto& entry : browses) entry->freeAll();
    browses.clear();
    for (const auto& entry : resolves) freeResolver(*entry);
    resolves.clear();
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
    // Work for a backend without a bus: worth another try now.
    if (!core.client) core.retryNow = true;
  }

  int millisecondsToNextAttempt() const {
    if (retryNow) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, longestRetry.count()));
  }

  // Watches the folder of the system bus's socket file, so that a bus that starts is tried at once.
  void watchBusSocket(const AvahiPoll* api) {
    const auto path = systemBusSocketPath(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    if (!path || !path->has_parent_path()) return;
    busWatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (busWatchFd < 0) return;
    if (inotify_add_watch(busWatchFd, path->parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
      close(busWatchFd);
      busWatchFd = -1;
      return;
    }
    busSocketName = path->filename().string();
    busWatch = api->watch_new(api, busWatchFd, AVAHI_WATCH_IN, &Core::onBusFolder, this);
  }

  static void onBusFolder(AvahiWatch*, int fd, AvahiWatchEvent, void* userdata) {
    auto& core = *static_cast<Core*>(userdata);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t length = read(fd, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->len > 0 && core.busSocketName == event->name && !core.client) {
          // A bus that is still starting may refuse the first try: begin the waits anew.
          core.retryNow = true;
          core.retryDelay = firstRetry;
        }
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void connect() {
    retryNow = false;
    ++attempts;
    int avahiError = 0;
    client =
        avahi_client_new(avahi_simple_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Core::onClientState, this, &avahiError);
    if (client) {
      retryDelay = firstRetry;
      onClientState(client, avahi_client_get_state(client), this);
    } else {
      nextAttempt = std::chrono::steady_clock::now() + retryDelay;
      retryDelay = std::min(retryDelay * 2, longestRetry);
    }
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
    for (const auto& entry : browses) {
      entry->pushState(dnssd::BrowserState::failed, error::serviceNotRunning);
      entry->freeAll();
    }
    browses.clear();
    for (const auto& entry : resolves) {
      entry->reply({error::serviceNotRunning});
      freeResolver(*entry);
    }
    resolves.clear();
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

  static void freeResolver(ResolveEntry& entry) {
    if (entry.resolver) avahi_service_resolver_free(entry.resolver);
    entry.resolver = nullptr;
  }

  void startBrowse(const std::shared_ptr<BrowseEntry>& entry) {
    if (entry->replies->closed()) return;
    if (!clientRunning()) {
      entry->pushState(dnssd::BrowserState::failed, error::serviceNotRunning);
      return;
    }
    entry->browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, entry->type.c_str(),
                                               entry->domain.empty() ? nullptr : entry->domain.c_str(),
                                               static_cast<AvahiLookupFlags>(0), &Core::onBrowse, entry.get());
    if (!entry->browser) {
      entry->pushState(dnssd::BrowserState::failed, dnssdError(avahi_client_errno(client)));
      return;
    }
    browses.insert(entry);
    entry->pushState(dnssd::BrowserState::ready, error::noError);
  }

  void releaseBrowse(const std::shared_ptr<BrowseEntry>& entry) {
    entry->freeAll();
    browses.erase(entry);
  }

  static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
    auto& entry = *static_cast<BrowseEntry*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
      case AVAHI_BROWSER_REMOVE: {
        if (!name || !type || !domain) return;
        auto it = std::find_if(entry.instances.begin(), entry.instances.end(), [&](const auto& instance) {
          return instance->name == name && instance->type == type && instance->domain == domain;
        });
        const std::pair<AvahiIfIndex, AvahiProtocol> where{interface, protocol};
        if (event == AVAHI_BROWSER_NEW) {
          if (it == entry.instances.end()) {
            auto instance = std::make_unique<BrowseEntry::Instance>();
            instance->owner = &entry;
            instance->name = name;
            instance->type = type;
            instance->domain = domain;
            char fullName[AVAHI_DOMAIN_NAME_MAX];
            if (avahi_service_name_join(fullName, sizeof fullName, name, type, domain) == 0) {
              instance->txtBrowser = avahi_record_browser_new(
                  avahi_service_browser_get_client(browser), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, fullName,
                  AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_TXT, static_cast<AvahiLookupFlags>(0), &Core::onTXT,
                  instance.get());
            }
            entry.instances.push_back(std::move(instance));
            it = std::prev(entry.instances.end());
          }
          auto& seen = (*it)->seen;
          if (std::find(seen.begin(), seen.end(), where) == seen.end()) seen.push_back(where);
        } else {
          if (it == entry.instances.end()) return;
          auto& seen = (*it)->seen;
          seen.erase(std::remove(seen.begin(), seen.end(), where), seen.end());
          if (seen.empty()) {
            if ((*it)->txtBrowser) avahi_record_browser_free((*it)->txtBrowser);
            entry.instances.erase(it);
          }
        }
        entry.pushResults();
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        // Reported once; the browser stays until its reference is released or the daemon goes.
        entry.pushState(dnssd::BrowserState::failed, dnssdError(avahi_client_errno(avahi_service_browser_get_client(browser))));
        break;
      default:
        break;
    }
  }

  static void onTXT(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
                    std::uint16_t, std::uint16_t, const void* rdata, std::size_t size, AvahiLookupResultFlags,
                    void* userdata) {
    if (event != AVAHI_BROWSER_NEW || !rdata) return;
    auto& instance = *static_cast<BrowseEntry::Instance*>(userdata);
    const auto* bytes = static_cast<const std::uint8_t*>(rdata);
    std::vector<std::string> strings;
    for (std::size_t offset = 0; offset < size;) {
      const std::size_t length = bytes[offset++];
      if (length > size - offset) break;  // a damaged record keeps what came before
      if (length > 0) strings.emplace_back(reinterpret_cast<const char*>(bytes + offset), length);
      offset += length;
    }
    if (instance.txt == strings) return;
    instance.txt = std::move(strings);
    instance.owner->pushResults();
  }

  void startResolve(const std::shared_ptr<ResolveEntry>& entry) {
    if (entry->replies->closed()) return;
    if (!clientRunning()) {
      entry->reply({error::serviceNotRunning});
      return;
    }
    entry->resolver = avahi_service_resolver_new(
        client, avahiInterface(entry->interfaceIndex), AVAHI_PROTO_UNSPEC, entry->name.c_str(), entry->type.c_str(),
        entry->domain.empty() ? nullptr : entry->domain.c_str(), AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS,
        &Core::onResolve, entry.get());
    if (!entry->resolver) {
      entry->reply({dnssdError(avahi_client_errno(client))});
      return;
    }
    resolves.insert(entry);
  }

  void releaseResolve(const std::shared_ptr<ResolveEntry>& entry) {
    freeResolver(*entry);
    resolves.erase(entry);
  }

  static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                        const char*, const char*, const char*, const char* hostName, const AvahiAddress*,
                        std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto& entry = *static_cast<ResolveEntry*>(userdata);
    dnssd::ResolveReply reply;
    if (event == AVAHI_RESOLVER_FOUND) {
      if (hostName) reply.hostTarget = std::string(hostName);
      reply.port = port;
    } else {
      reply.error = dnssdError(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
      if (reply.error == error::noError) reply.error = error::unknown;
    }
    entry.reply(std::move(reply));
    freeResolver(entry);  // one answer is all a resolve gives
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

// A browser or a resolve: releasing it frees its Avahi objects on the Avahi thread.
template <typename Entry, void (AvahiBackend::Core::*Release)(const std::shared_ptr<Entry>&)>
class LookupReference final : public dnssd::Reference {
public:
  LookupReference(std::weak_ptr<AvahiBackend::Core> core, std::shared_ptr<Entry> entry)
      : core_(std::move(core)), entry_(std::move(entry)) {}
  ~LookupReference() override {
    entry_->replies->close();
    if (auto core = core_.lock()) {
      core->post([entry = entry_](AvahiBackend::Core& c) { (c.*Release)(entry); });
    }
  }
  dnssd::ErrorCode setDispatchQueue(asio::any_io_executor executor) override {
    return entry_->replies->bind(std::move(executor)) ? error::noError : error::badParam;
  }

private:
  std::weak_ptr<AvahiBackend::Core> core_;
  std::shared_ptr<Entry> entry_;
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

int AvahiBackend::connectionAttempts() const { return core_->attempts.load(); }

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

dnssd::ReferenceResult AvahiBackend::browse(std::string type, std::string domain, dnssd::BrowseReplyHandler reply) {
  if (!reply || type.empty()) return {error::badParam, nullptr};
  if (!core_->connected) return {error::serviceNotRunning, nullptr};
  auto entry = std::make_shared<BrowseEntry>();
  entry->type = std::move(type);
  entry->domain = std::move(domain);
  entry->handler = std::move(reply);
  core_->post([entry](Core& core) { core.startBrowse(entry); });
  return {error::noError, std::make_unique<LookupReference<BrowseEntry, &Core::releaseBrowse>>(core_, std::move(entry))};
}

dnssd::ReferenceResult AvahiBackend::resolve(std::uint32_t interfaceIndex, std::string name, std::string type,
                                             std::string domain, dnssd::ResolveReplyHandler reply) {
  if (!reply || name.empty() || type.empty()) return {error::badParam, nullptr};
  if (!core_->connected) return {error::serviceNotRunning, nullptr};
  auto entry = std::make_shared<ResolveEntry>();
  entry->interfaceIndex = interfaceIndex;
  entry->name = std::move(name);
  entry->type = std::move(type);
  entry->domain = std::move(domain);
  entry->handler = std::move(reply);
  core_->post([entry](Core& core) { core.startResolve(entry); });
  return {error::noError,
          std::make_unique<LookupReference<ResolveEntry, &Core::releaseResolve>>(core_, std::move(entry))};
}

}  // namespace wayferry::avahi
