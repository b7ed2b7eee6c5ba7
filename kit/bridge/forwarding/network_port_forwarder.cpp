#include "kit/bridge/forwarding/network_port_forwarder.hpp"

#include "kit/bridge/bridge_status.hpp"
#include "kit/core/cancellation.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>

#include <sys/resource.h>

namespace wayferry {
namespace {

std::string keyName(std::int64_t port, ProxyPlan::Transport transport) {
  return std::string(rawValue(transport)) + "/" + std::to_string(port);
}

// Errors are handed to coroutines as named values: g++ 12 may destroy temporaries of a co_await
// expression twice.
std::exception_ptr cancellation() { return std::make_exception_ptr(CancellationError()); }

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

bool contains(const std::set<ProxyPlan::Transport>& transports, ProxyPlan::Transport transport) {
  return transports.contains(transport);
}

// A relayed connection holds up to six descriptors (two sockets, two pipes), so a full set of
// relays needs more than the usual soft limit of 1,024. The soft limit is raised towards the hard
// limit; it is never lowered, and a refusal leaves it as it was.
constexpr rlim_t kWantedDescriptors = 4096;

void raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = kWantedDescriptors;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

std::shared_ptr<NetworkPortForwarder> NetworkPortForwarder::make(asio::any_io_executor executor,
                                                                 std::shared_ptr<TimeSource> time,
                                                                 std::shared_ptr<StreamListenerFactory> listeners,
                                                                 Options options) {
  if (!listeners) listeners = makeSocketListenerFactory(executor);
  raiseDescriptorLimit();
  return std::make_shared<NetworkPortForwarder>(Private{}, std::move(executor), std::move(time), std::move(listeners),
                                                options);
}

NetworkPortForwarder::NetworkPortForwarder(Private, asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                                           std::shared_ptr<StreamListenerFactory> listeners, Options options)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      time_(std::move(time)),
      listenerFactory_(std::move(listeners)),
      options_(options),
      threads_(options_.threads ? options_.threads : ForwardingThreads::on(executor)) {
  auto datagramOptions = options.datagrams;
  if (!datagramOptions.flowCount) datagramOptions.flowCount = std::make_shared<std::atomic<std::size_t>>(0);
  datagramOptions.sharePorts = threads_->size() > 1;
  for (std::size_t i = 0; i < threads_->size(); ++i) {
    datagramPlacements_.push_back(threads_->place());
    datagramOptions.load = datagramPlacements_.back().load();
    datagrams_.push_back(DatagramPortForwarder::make(datagramPlacements_.back().executor(), time_, datagramOptions));
  }
}

asio::awaitable<void> NetworkPortForwarder::apply(ProxyPlan plan) { return apply(std::move(plan), {}); }

asio::awaitable<void> NetworkPortForwarder::apply(ProxyPlan plan, std::stop_token token) {
  co_await asio::co_spawn(strand_, applyBody(shared_from_this(), std::move(plan), std::move(token)),
                          asio::use_awaitable);
}

asio::awaitable<void> NetworkPortForwarder::stopAll() {
  co_await asio::co_spawn(strand_, stopAllBody(shared_from_this()), asio::use_awaitable);
}

asio::awaitable<std::vector<std::int64_t>> NetworkPortForwarder::activePorts() {
  co_return co_await asio::co_spawn(strand_, activePortsBody(shared_from_this()), asio::use_awaitable);
}

void NetworkPortForwarder::spawnDetached(asio::awaitable<void> work) {
  asio::co_spawn(strand_, std::move(work), asio::detached);
}

// 1. a new remote host or local address restarts everything; 2. a generation of its own;
// 3. record the plan; 4. the wanted TCP keys; 5. refuse ports outside 1-65535; 6. hand the UDP
// ports over; 7.-8. finish listeners no longer wanted; 9. start the missing listeners one at a
// time, ascending, re-checking cancellation and the generation before each; 10. a last check.
asio::awaitable<void> NetworkPortForwarder::applyBody(Self self, ProxyPlan plan, std::stop_token token) {
  if (!(self->remoteHost_ == plan.remoteHost && self->localAddress_ == plan.localAddress)) {
    co_await stopAllBody(self);
  }
  const std::int64_t generation = ++self->generation_;
  self->remoteHost_ = plan.remoteHost;
  self->localAddress_ = plan.localAddress;
  self->requestedBindings_ = plan.bindings;

  std::vector<ListenerKey> wanted;
  std::vector<std::int64_t> udpPorts;
  bool outOfRange = false;
  for (const auto& binding : plan.bindings) {
    if (contains(binding.transports, ProxyPlan::Transport::tcp)) {
      wanted.push_back({binding.port, ProxyPlan::Transport::tcp});
    }
    if (contains(binding.transports, ProxyPlan::Transport::udp)) udpPorts.push_back(binding.port);
    if (!validPort(binding.port)) outOfRange = true;
  }
  if (outOfRange) {
    co_await stopAllBody(self);
    throw BridgeError::forwardingFailed("A requested port is outside 1\u201365535.");
  }

  co_await applyDatagrams(self, udpPorts, plan.remoteHost, plan.localAddress);
  if (self->generation_ != generation) throw CancellationError();

  std::vector<ListenerKey> unwanted;
  for (const auto& [key, entry] : self->listeners_) {
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) unwanted.push_back(key);
  }
  const auto cancelled = cancellation();
  for (const auto& key : unwanted) co_await finishListener(self, key, cancelled);

  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (const auto& key : wanted) {
    throwIfStopped(token);
    if (self->generation_ != generation) throw CancellationError();
    auto it = self->listeners_.find(key);
    if (it != self->listeners_.end() && it->second.ready) continue;
    co_await startListener(self, key, plan.remoteHost, plan.localAddress, token);
  }
  if (self->generation_ != generation) throw CancellationError();
}

// Every datagram forwarder binds every UDP port (on one thread there is just one); the system
// shares each port's clients out among their sockets. A failure on any of them stops UDP on all,
// as one forwarder would.
asio::awaitable<void> NetworkPortForwarder::applyDatagrams(Self self, std::vector<std::int64_t> ports,
                                                           std::string remoteHost, std::string localAddress) {
  std::exception_ptr failure;
  try {
    for (const auto& datagrams : self->datagrams_) co_await datagrams->apply(ports, remoteHost, localAddress);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await stopDatagrams(self);
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> NetworkPortForwarder::stopDatagrams(Self self) {
  for (const auto& datagrams : self->datagrams_) co_await datagrams->stopAll();
}

// 1. a new generation, no requested bindings; 2. stop UDP; 3. finish every listener; 4. close
// every relay that is left.
asio::awaitable<void> NetworkPortForwarder::stopAllBody(Self self) {
  ++self->generation_;
  self->requestedBindings_.clear();
  co_await stopDatagrams(self);
  std::vector<ListenerKey> keys;
  for (const auto& [key, entry] : self->listeners_) keys.push_back(key);
  const auto cancelled = cancellation();
  for (const auto& key : keys) co_await finishListener(self, key, cancelled);
  std::vector<std::shared_ptr<RelayPair>> pairs;
  for (auto& [id, flow] : self->flows_) pairs.push_back(std::move(flow.pair));
  self->flows_.clear();
  for (auto& pair : pairs) co_await pair->close();
}

asio::awaitable<std::vector<std::int64_t>> NetworkPortForwarder::activePortsBody(Self self) {
  std::vector<std::int64_t> udp;
  for (const auto& datagrams : self->datagrams_) {
    const auto ports = co_await datagrams->activePorts();
    udp.insert(udp.end(), ports.begin(), ports.end());
  }
  std::vector<std::int64_t> ports;
  for (const auto& binding : self->requestedBindings_) {
    bool live = true;
    for (auto transport : binding.transports) {
      if (transport == ProxyPlan::Transport::udp) {
        live = live && std::find(udp.begin(), udp.end(), binding.port) != udp.end();
      } else {
        auto it = self->listeners_.find({binding.port, transport});
        live = live && it != self->listeners_.end() && it->second.ready;
      }
    }
    if (live) ports.push_back(binding.port);
  }
  std::sort(ports.begin(), ports.end());
  co_return ports;
}

// 1. refuse an impossible port; 2.-3. make the listener (bound with address reuse); 4. a fresh
// entry id; 5.-6. route its states and connections through the strand; 7. arm the bind time-out,
// record the entry and start the listener; 8. a stop request finishes the listener; 9. return
// or fail as the entry's continuation says.
asio::awaitable<void> NetworkPortForwarder::startListener(Self self, ListenerKey key, std::string remoteHost,
                                                          std::string localAddress, std::stop_token token) {
  if (!validPort(key.port)) throw BridgeError::forwardingFailed("Invalid port " + std::to_string(key.port));
  auto listener = self->listenerFactory_->makeListener(localAddress, static_cast<std::uint16_t>(key.port));
  const std::uint64_t id = ++self->nextID_;
  std::weak_ptr<NetworkPortForwarder> weak = self;

  listener->setStateHandler([weak, key, id](ListenerState state, std::error_code error) {
    if (auto self = weak.lock()) self->spawnDetached(listenerStateChanged(self, key, id, state, error));
  });
  listener->setNewConnectionHandler([weak, key, id, remoteHost](asio::ip::tcp::socket connection) {
    auto self = weak.lock();
    if (!self) return;  // the connection closes with the socket
    asio::post(self->strand_, [weak, key, id, remoteHost, connection = std::move(connection)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->accept(std::move(connection), key, id, remoteHost);
    });
  });

  auto continuation = OneShot<void>::create();
  ListenerEntry entry;
  entry.id = id;
  entry.listener = listener;
  entry.continuation = continuation;
  entry.timeout = self->time_->schedule(self->options_.bindTimeout, [weak, key, id] {
    if (auto self = weak.lock()) self->spawnDetached(listenerTimedOut(self, key, id));
  });
  auto existing = self->listeners_.find(key);
  if (existing != self->listeners_.end()) {
    // An entry still starting under this key (overlapping applies): end its wait.
    auto replaced = std::move(existing->second);
    self->listeners_.erase(existing);
    replaced.timeout.cancel();
    replaced.listener->cancel();
    if (replaced.continuation) replaced.continuation->fail(CancellationError());
  }
  self->listeners_.emplace(key, std::move(entry));
  listener->start();

  bool cancelled = false;
  std::exception_ptr failure;
  try {
    co_await continuation->wait(token);
  } catch (const CancellationError&) {
    cancelled = token.stop_requested();
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled) co_await cancelListener(self, key, id);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> NetworkPortForwarder::listenerStateChanged(Self self, ListenerKey key, std::uint64_t id,
                                                                 ListenerState state, std::error_code error) {
  auto it = self->listeners_.find(key);
  if (it == self->listeners_.end() || it->second.id != id) co_return;
  switch (state) {
    case ListenerState::ready: {
      auto continuation = std::move(it->second.continuation);
      it->second.timeout.cancel();
      it->second.ready = true;
      if (continuation) continuation->resume();
      break;
    }
    case ListenerState::failed: {
      const auto failure = std::make_exception_ptr(
          BridgeError::forwardingFailed(keyName(key.port, key.transport) + ": " + error.message()));
      co_await finishListener(self, key, failure);
      break;
    }
    case ListenerState::cancelled: {
      const auto cancelled = cancellation();
      co_await finishListener(self, key, cancelled);
      break;
    }
    case ListenerState::setup:
    case ListenerState::waiting:
      break;
  }
}

asio::awaitable<void> NetworkPortForwarder::listenerTimedOut(Self self, ListenerKey key, std::uint64_t id) {
  auto it = self->listeners_.find(key);
  if (it == self->listeners_.end() || it->second.id != id || it->second.ready) co_return;
  const auto timedOut = std::make_exception_ptr(
      BridgeError::forwardingFailed("Timed out binding " + keyName(key.port, key.transport) + "."));
  co_await finishListener(self, key, timedOut);
}

asio::awaitable<void> NetworkPortForwarder::cancelListener(Self self, ListenerKey key, std::uint64_t id) {
  auto it = self->listeners_.find(key);
  if (it == self->listeners_.end() || it->second.id != id) co_return;
  const auto cancelled = cancellation();
  co_await finishListener(self, key, cancelled);
}

// 1. remove the entry, cancel its time-out and listener, fail a start still waiting for it;
// 2. close every relay the key accepted.
asio::awaitable<void> NetworkPortForwarder::finishListener(Self self, ListenerKey key, std::exception_ptr error) {
  auto it = self->listeners_.find(key);
  if (it != self->listeners_.end()) {
    auto entry = std::move(it->second);
    self->listeners_.erase(it);
    entry.timeout.cancel();
    entry.listener->cancel();
    if (entry.continuation) entry.continuation->fail(error);
  }
  std::vector<std::shared_ptr<RelayPair>> pairs;
  for (auto flow = self->flows_.begin(); flow != self->flows_.end();) {
    if (flow->second.key == key) {
      pairs.push_back(std::move(flow->second.pair));
      flow = self->flows_.erase(flow);
    } else {
      ++flow;
    }
  }
  for (auto& pair : pairs) co_await pair->close();
}

// Relays the connection unless its listener is not the current, ready one or 256 connections are
// relayed already; then the connection is reset (never relayed, so it must not look like a
// complete, empty exchange) and nothing is recorded.
void NetworkPortForwarder::accept(asio::ip::tcp::socket connection, ListenerKey key, std::uint64_t id,
                                  const std::string& remoteHost) {
  auto it = listeners_.find(key);
  if (it == listeners_.end() || it->second.id != id || !it->second.ready || flows_.size() >= kMaximumFlows) {
    std::error_code ignored;
    connection.set_option(asio::socket_base::linger(true, 0), ignored);
    connection.close(ignored);
    return;
  }
  const std::uint64_t flowID = ++nextID_;
  std::weak_ptr<NetworkPortForwarder> weak = shared_from_this();
  // The close action holds the forwarder weakly: it runs on the pair's thread, which must never
  // be the one to release the forwarder (and with it the threads).
  auto pair = RelayPair::make(
      threads_->place(), std::move(connection), remoteHost, static_cast<std::uint16_t>(key.port),
      [weak, flowID, strand = strand_]() { return removeFlow(weak, strand, flowID); }, time_, options_.relay);
  flows_.emplace(flowID, Flow{key, pair});
  asio::co_spawn(executor_, RelayPair::run(std::move(pair)), asio::detached);
}

asio::awaitable<void> NetworkPortForwarder::removeFlow(std::weak_ptr<NetworkPortForwarder> weak,
                                                       asio::strand<asio::any_io_executor> strand,
                                                       std::uint64_t flowID) {
  co_await asio::co_spawn(strand, eraseFlow(std::move(weak), flowID), asio::use_awaitable);
}

asio::awaitable<void> NetworkPortForwarder::eraseFlow(std::weak_ptr<NetworkPortForwarder> weak, std::uint64_t flowID) {
  if (auto self = weak.lock()) self->flows_.erase(flowID);
  co_return;
}

}  // namespace wayferry
