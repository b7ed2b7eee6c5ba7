#pragma once
// The bridge's port forwarder: TCP listeners on the Mac's LAN address, one relay pair per accepted
// connection towards the same port on the device, and the UDP ports handed to the
// DatagramPortForwarder it owns.
//
// Contract (see PortForwarding):
// - `apply` restarts everything when the remote host or the local address changes; otherwise
//   ready listeners of wanted ports stay with their connections, unwanted ones are finished (with
//   their connections), and missing ones are started one at a time in ascending port order, each
//   waiting at most `bindTimeout` to become ready. Listeners bind with address reuse only.
// - A plan port outside 1-65535 stops everything and fails. A listener that fails reads
//   "tcp/<port>: <system text>"; one not ready in time "Timed out binding tcp/<port>.".
// - An apply overtaken by a newer apply or a stopAll(), or whose stop token is triggered, ends
//   with CancellationError; a listener start it was waiting for is finished.
// - At most 256 connections are relayed at once over all listeners; further ones are closed.
// - activePorts(): the ports of the last plan that are live on every transport they name.
//
// Listeners and the plan live on the forwarder's strand. The bytes move on `Options::threads`:
// each relay pair is placed on the thread with the least work when its connection is accepted.
// UDP has a datagram forwarder on each thread, sharing one cap of 256 flows. Each of them binds
// every UDP port (with SO_REUSEPORT), and the system hands every client of a port to one of those
// sockets by the client's address, so a port's flows spread over the threads; each flow counts as
// work of its thread. Without threads of its own the forwarder relays on its executor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/bridge/forwarding/datagram_port_forwarder.hpp"
#include "kit/bridge/forwarding/forwarding_threads.hpp"
#include "kit/bridge/proxy_plan.hpp"
#include "kit/bridge/forwarding/relay_pair.hpp"
#include "kit/bridge/service_protocols.hpp"
#include "kit/bridge/forwarding/socket_listener.hpp"
#include "kit/core/one_shot.hpp"
#include "kit/core/time_source.hpp"

namespace wayferry {

class NetworkPortForwarder : public PortForwarding, public std::enable_shared_from_this<NetworkPortForwarder> {
  struct Private {};

public:
  struct Options {
    TimeSource::Duration bindTimeout = std::chrono::seconds(5);
    RelayPair::Options relay;
    DatagramPortForwarder::Options datagrams;
    // Where relays and UDP flows run; null means on the forwarder's executor.
    std::shared_ptr<ForwardingThreads> threads;
  };

  static constexpr std::size_t kMaximumFlows = 256;

  // `listeners` defaults to real sockets on `executor`.
  static std::shared_ptr<NetworkPortForwarder> make(asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                                                    std::shared_ptr<StreamListenerFactory> listeners, Options options);
  static std::shared_ptr<NetworkPortForwarder> make(asio::any_io_executor executor, std::shared_ptr<TimeSource> time) {
    return make(std::move(executor), std::move(time), nullptr, Options{});
  }

  NetworkPortForwarder(Private, asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                       std::shared_ptr<StreamListenerFactory> listeners, Options options);

  asio::awaitable<void> apply(ProxyPlan plan) override;
  asio::awaitable<void> apply(ProxyPlan plan, std::stop_token token);
  asio::awaitable<void> stopAll() override;
  asio::awaitable<std::vector<std::int64_t>> activePorts() override;

private:
  struct ListenerKey {
    std::int64_t port = 0;
    ProxyPlan::Transport transport = ProxyPlan::Transport::tcp;
    friend auto operator<=>(const ListenerKey&, const ListenerKey&) = default;
  };
  struct ListenerEntry {
    std::uint64_t id = 0;
    std::shared_ptr<StreamListener> listener;
    bool ready = false;
    std::shared_ptr<OneShot<void>> continuation;
    TimerHandle timeout;
  };
  struct Flow {
    ListenerKey key;
    std::shared_ptr<RelayPair> pair;
  };
  using Self = std::shared_ptr<NetworkPortForwarder>;

  static asio::awaitable<void> applyBody(Self self, ProxyPlan plan, std::stop_token token);
  static asio::awaitable<void> stopAllBody(Self self);
  static asio::awaitable<std::vector<std::int64_t>> activePortsBody(Self self);
  static asio::awaitable<void> startListener(Self self, ListenerKey key, std::string remoteHost,
                                             std::string localAddress, std::stop_token token);
  static asio::awaitable<void> listenerStateChanged(Self self, ListenerKey key, std::uint64_t id,
                                                    ListenerState state, std::error_code error);
  static asio::awaitable<void> listenerTimedOut(Self self, ListenerKey key, std::uint64_t id);
  static asio::awaitable<void> cancelListener(Self self, ListenerKey key, std::uint64_t id);
  static asio::awaitable<void> finishListener(Self self, ListenerKey key, std::exception_ptr error);
  static asio::awaitable<void> removeFlow(std::weak_ptr<NetworkPortForwarder> weak,
                                         asio::strand<asio::any_io_executor> strand, std::uint64_t flowID);
  static asio::awaitable<void> eraseFlow(std::weak_ptr<NetworkPortForwarder> weak, std::uint64_t flowID);
  static asio::awaitable<void> applyDatagrams(Self self, std::vector<std::int64_t> ports, std::string remoteHost,
                                              std::string localAddress);
  static asio::awaitable<void> stopDatagrams(Self self);
  void accept(asio::ip::tcp::socket connection, ListenerKey key, std::uint64_t id, const std::string& remoteHost);
  void spawnDetached(asio::awaitable<void> work);

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<TimeSource> time_;
  std::shared_ptr<StreamListenerFactory> listenerFactory_;
  Options options_;

  // Declared before everything that runs on them, so they stop last.
  std::shared_ptr<ForwardingThreads> threads_;
  std::vector<ForwardingThreads::Placement> datagramPlacements_;
  std::vector<std::shared_ptr<DatagramPortForwarder>> datagrams_;  // one per thread
  std::vector<ProxyPlan::Binding> requestedBindings_;
  std::map<ListenerKey, ListenerEntry> listeners_;
  std::map<std::uint64_t, Flow> flows_;
  std::optional<std::string> remoteHost_;
  std::optional<std::string> localAddress_;
  std::int64_t generation_ = 0;
  std::uint64_t nextID_ = 0;
};

}  // namespace wayferry
