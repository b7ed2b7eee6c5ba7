#pragma once
// UDP forwarding from the Mac's LAN address to the device, port for port.
//
// For every port it binds a UDP socket on the local address. Each client (the exact source address
// and port of its datagrams) gets a flow: a socket connected to the same port on the device. The
// client's datagrams go out through the flow's socket; every datagram that comes back on it is
// sent to the client from the bound socket, so answers come from the address the client wrote to.
//
// - At most 256 flows exist at a time over all ports (of every forwarder that shares
//   `Options::flowCount`); a datagram that finds no room is dropped.
// - With `Options::sharePorts`, forwarders on several threads serve one port together, each the
//   clients the system hands to its socket.
// - Flows idle (no datagram either way) for `idleLimit` are closed by a sweep every
//   `sweepInterval`, started by the first apply that binds something and run until `stopAll()`.
// - `apply` makes the bound ports equal the list. A new remote host or local address rebuilds
//   everything; otherwise bound ports keep their flows and the device address they were bound with.
//   Any failure stops all UDP forwarding and throws `BridgeError::forwardingFailed` (socket errors
//   carry errno). A dotted-decimal remote host is taken as its four decimal values (leading zeros
//   included); any other numeric form is refused as no valid IPv4 address, never looked up. Host
//   names are resolved with asio's resolver: other ports keep forwarding meanwhile. `apply` and
//   `stopAll` run in the order they were called.
// - Failures while forwarding are never reported: the datagram is dropped, a flow whose send or
//   receive fails is closed, a bound socket whose receive fails is unbound.
//
// A read event takes up to 64 waiting datagrams with one receive call and passes them on with one
// send call per client (towards the device) or per flow (towards the client), in arrival order.
// Their buffers are reserved once per forwarder as address space; only the pages that datagrams
// fill become resident.
//
// All state lives on one strand; the public operations may be called from any executor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "kit/core/async_lock.hpp"
#include "kit/core/time_source.hpp"

namespace wayferry {

class DatagramPortForwarder : public std::enable_shared_from_this<DatagramPortForwarder> {
  struct Private {};

public:
  struct Options {
    TimeSource::Duration sweepInterval = std::chrono::seconds(10);
    TimeSource::Duration idleLimit = std::chrono::seconds(60);
    // The open flows counted against the cap; forwarders that share it share the cap. Null: a
    // count of this forwarder's own.
    std::shared_ptr<std::atomic<std::size_t>> flowCount;
    // Also counts every open flow, as the work of the thread the forwarder runs on (see
    // ForwardingThreads::Placement::load). Null: not counted.
    std::shared_ptr<std::atomic<std::size_t>> load;
    // Binds every port with SO_REUSEPORT as well, so forwarders on other threads bind the same
    // ports: the system then hands each client to one of the sockets by the client's address and
    // port, and all of that client's datagrams to the same one.
    bool sharePorts = false;
  };

  static constexpr std::size_t kMaximumFlows = 256;
  static constexpr std::size_t kMaximumDatagram = 65535;
  static constexpr int kDatagramsPerEvent = 64;

  static std::shared_ptr<DatagramPortForwarder> make(asio::any_io_executor executor, std::shared_ptr<TimeSource> time,
                                                     Options options);
  static std::shared_ptr<DatagramPortForwarder> make(asio::any_io_executor executor,
                                                     std::shared_ptr<TimeSource> time) {
    return make(std::move(executor), std::move(time), Options{});
  }

  DatagramPortForwarder(Private, asio::any_io_executor executor, std::shared_ptr<TimeSource> time, Options options);
  ~DatagramPortForwarder();
  DatagramPortForwarder(const DatagramPortForwarder&) = delete;
  DatagramPortForwarder& operator=(const DatagramPortForwarder&) = delete;

  // `remoteHost`: dotted IPv4 or a host name; `localAddress`: dotted IPv4.
  asio::awaitable<void> apply(std::vector<std::int64_t> ports, std::string remoteHost, std::string localAddress);
  // The bound ports, ascending.
  asio::awaitable<std::vector<std::int64_t>> activePorts();
  // Unbinds every port, closes every flow and stops the sweep. Keeps the remote host and the local
  // address, so an apply with the same two binds without rebuilding.
  asio::awaitable<void> stopAll();

private:
  struct Flow {
    std::uint64_t id = 0;
    asio::posix::stream_descriptor socket;
    TimeSource::TimePoint lastActivity;
  };
  struct Batch;
  struct Binding {
    std::uint64_t id = 0;
    asio::posix::stream_descriptor socket;
    sockaddr_in remote{};
    std::map<std::string, Flow> flows;  // keyed by the client's socket address bytes
  };

  asio::awaitable<void> applyBody(std::vector<std::int64_t> ports, std::string remoteHost, std::string localAddress);
  asio::awaitable<void> stopAllBody();
  asio::awaitable<std::vector<std::int64_t>> activePortsBody();
  asio::awaitable<in_addr> resolveIPv4(std::string host);

  void stop();
  void bind(std::int64_t port, const std::string& localAddress, in_addr remoteAddress);
  void unbind(std::int64_t port);
  Flow* openFlow(std::int64_t port, const std::string& client);
  void closeFlow(std::int64_t port, const std::string& client);
  bool takeFlow();
  void releaseFlows(std::size_t count);
  void readFromClients(std::int64_t port, std::uint64_t id);
  void readReplies(std::int64_t port, const std::string& client, std::uint64_t id);
  int receiveBatch(int fd);
  void forwardToDevice(std::int64_t port, Binding& binding, const std::string& client, const int* members,
                       int count);
  void awaitClients(Binding& binding, std::int64_t port);
  void awaitReplies(Flow& flow, std::int64_t port, const std::string& client);
  void startSweepTimer();
  void scheduleSweep(std::uint64_t sweepID);
  void sweepIdleFlows();
  int makeUDPSocket();

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<TimeSource> time_;
  Options options_;
  asio::ip::udp::resolver resolver_;
  AsyncLock order_;  // keeps apply and stopAll in call order across the resolver's wait

  std::map<std::int64_t, Binding> bindings_;
  std::optional<std::string> host_;
  std::optional<std::string> localAddress_;
  std::shared_ptr<std::atomic<std::size_t>> flowCount_;
  std::uint64_t nextID_ = 0;
  bool sweeping_ = false;
  std::uint64_t sweepID_ = 0;
  TimerHandle timer_;
  std::unique_ptr<Batch> batch_;
};

}  // namespace wayferry
