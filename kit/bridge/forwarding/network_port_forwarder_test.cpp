#include "kit/bridge/forwarding/network_port_forwarder.hpp"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/forwarding/testing/forwarding_test_support.hpp"
#include "kit/core/cancellation.hpp"
#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using namespace forwarding_testing;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::TestLoop;
using Transport = ProxyPlan::Transport;
using Ports = std::vector<std::int64_t>;
using Forwarder = std::shared_ptr<NetworkPortForwarder>;

ProxyPlan plan(const std::string& remoteHost, const Ports& ports,
               std::set<Transport> transports = {Transport::tcp, Transport::udp}) {
  std::vector<ProxyPlan::Binding> bindings;
  for (auto port : ports) bindings.push_back({port, transports});
  return ProxyPlan(remoteHost, bindings, "127.0.0.1");
}

// What an apply ended with: empty for success, else the error's text; "cancelled" for a
// CancellationError.
asio::awaitable<std::string> outcome(Forwarder forwarder, ProxyPlan p, std::stop_token token = {}) {
  try {
    co_await forwarder->apply(std::move(p), token);
    co_return ""s;
  } catch (const CancellationError&) {
    co_return "cancelled";
  } catch (const std::exception& error) {
    co_return error.what();
  }
}

// One TCP exchange through the Mac side of `port`.
asio::awaitable<std::string> tcpEcho(Socket socket, std::string message) {
  co_await writeAll(socket, message);
  co_return co_await readExactly(socket, message.size());
}

std::uint16_t freeTCPPort(asio::any_io_executor executor) {
  return listenOn(executor, kMacAddress)->local_endpoint().port();
}

// ---- real sockets -------------------------------------------------------------------------------

class NetworkPortForwarderTest : public ::testing::Test {
protected:
  TestLoop loop;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  Forwarder forwarder = NetworkPortForwarder::make(loop.executor(), time);
};

// Both transports of two ports are forwarded; re-applying the same plan keeps an open connection;
// a new remote host closes it and sends new connections to the new device.
asio::awaitable<void> forwardsAndRestarts(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  auto deviceA = EchoServer::start(executor, kDeviceAddress);
  auto deviceB = EchoServer::start(executor, kDeviceAddress);
  auto udpA = UdpEchoServer::start(executor, kDeviceAddress, deviceA->port());
  const std::int64_t a = deviceA->port(), b = deviceB->port();
  const Ports both{std::min(a, b), std::max(a, b)};

  {

    const auto applied = plan("127.0.0.2"s, {b, a});

    auto got = co_await outcome(forwarder, applied);

    EXPECT_EQ(got, ""s);

  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, both);
  }
  auto client = co_await connectTo(tcp::endpoint(kMacAddress, deviceA->port()));
  {
    auto got = co_await tcpEcho(client, "over tcp"s);
    EXPECT_EQ(got, "over tcp"s);
  }
  auto clientB = co_await connectTo(tcp::endpoint(kMacAddress, deviceB->port()));
  {
    auto got = co_await tcpEcho(clientB, "to b"s);
    EXPECT_EQ(got, "to b"s);
  }
  udp::socket datagrams(executor, udp::endpoint(kMacAddress, 0));
  datagrams.send_to(asio::buffer(std::string("over udp")), udp::endpoint(kMacAddress, deviceA->port()));
  std::array<char, 64> reply;
  auto n = co_await datagrams.async_receive(asio::buffer(reply), asio::use_awaitable);
  EXPECT_EQ(std::string(reply.data(), n), "echo:over udp"s);

  {

    const auto applied = plan("127.0.0.2"s, {b, a});

    auto got = co_await outcome(forwarder, applied);

    EXPECT_EQ(got, ""s);

  }
  {
    auto got = co_await tcpEcho(client, "still open"s);
    EXPECT_EQ(got, "still open"s);
  }
  EXPECT_EQ(deviceA->accepted(), 1);

  auto moved = EchoServer::start(executor, asio::ip::make_address("127.0.0.3"), deviceA->port());
  {
    const auto applied = plan("127.0.0.3"s, {a});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got, ""s);
  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{a});
  }
  EXPECT_TRUE((co_await readToEnd(client)).end);
  EXPECT_TRUE((co_await readToEnd(clientB)).end);
  auto again = co_await connectTo(tcp::endpoint(kMacAddress, deviceA->port()));
  {
    auto got = co_await tcpEcho(again, "new device"s);
    EXPECT_EQ(got, "new device"s);
  }
  EXPECT_EQ(moved->accepted(), 1);
  EXPECT_EQ(deviceA->accepted(), 1);

  co_await forwarder->stopAll();
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{});
  }
  EXPECT_TRUE((co_await readToEnd(again)).end);
  deviceA->stop();
  deviceB->stop();
  udpA->stop();
  moved->stop();
}

TEST_F(NetworkPortForwarderTest, ForwardsBothTransportsAndRestartsOnNewHost) {
  loop.run(forwardsAndRestarts(forwarder));
}

// A device address written with leading zeros is the address its decimal values show, on both
// transports: 127.000.000.002 is 127.0.0.2, and 127.0.0.010 is 127.0.0.10, not 127.0.0.8 as the
// system's resolver would read it. A decoy listens on the same port at `octalAddress`.
asio::awaitable<void> leadingZeros(Forwarder forwarder, std::string remoteHost, std::string deviceAddress,
                                   std::string octalAddress) {
  auto executor = co_await asio::this_coro::executor;
  auto device = EchoServer::start(executor, asio::ip::make_address(deviceAddress));
  const std::uint16_t port = device->port();
  auto udpDevice = UdpEchoServer::start(executor, asio::ip::make_address(deviceAddress), port);
  auto decoy = EchoServer::start(executor, asio::ip::make_address(octalAddress), port);
  auto udpDecoy = UdpEchoServer::start(executor, asio::ip::make_address(octalAddress), port);
  {
    const auto applied = plan(remoteHost, {port});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got, ""s);
  }
  auto client = co_await connectTo(tcp::endpoint(kMacAddress, port));
  {
    auto got = co_await tcpEcho(client, "over tcp"s);
    EXPECT_EQ(got, "over tcp"s);
  }
  udp::socket datagrams(executor, udp::endpoint(kMacAddress, 0));
  datagrams.send_to(asio::buffer(std::string("over udp")), udp::endpoint(kMacAddress, port));
  std::array<char, 64> reply;
  auto n = co_await datagrams.async_receive(asio::buffer(reply), asio::use_awaitable);
  EXPECT_EQ(std::string(reply.data(), n), "echo:over udp"s);
  EXPECT_EQ(device->accepted(), 1);
  EXPECT_EQ(udpDevice->sourcePorts().size(), 1u);
  EXPECT_EQ(decoy->accepted(), 0);
  EXPECT_EQ(udpDecoy->sourcePorts().size(), 0u);
  co_await forwarder->stopAll();
  for (const auto& server : {device, decoy}) server->stop();
  for (const auto& server : {udpDevice, udpDecoy}) server->stop();
}

TEST_F(NetworkPortForwarderTest, DeviceAddressWithLeadingZerosIsReadAsDecimal) {
  loop.run(leadingZeros(forwarder, "127.000.000.002"s, "127.0.0.2"s, "127.0.0.3"s));
  loop.run(leadingZeros(forwarder, "127.0.0.010"s, "127.0.0.10"s, "127.0.0.8"s));
}

// A port held by another listener fails with the system's text; the lower port stays forwarded,
// the higher one is never started.
asio::awaitable<void> portTaken(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  auto holder = listenOn(executor, kMacAddress);
  const std::int64_t taken = holder->local_endpoint().port();
  std::int64_t lower = freeTCPPort(executor), higher = freeTCPPort(executor);
  while (lower >= taken) lower = freeTCPPort(executor);
  while (higher <= taken) higher = freeTCPPort(executor);

  {

    const auto applied = plan("127.0.0.2"s, {higher, taken, lower});

    auto got = co_await outcome(forwarder, applied);

    EXPECT_EQ(got,
            "tcp/"s + std::to_string(taken) + ": Address already in use"s);

  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{lower});
  }
  std::error_code ec;
  tcp::socket probe(executor);
  probe.connect({kMacAddress, static_cast<std::uint16_t>(higher)}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(NetworkPortForwarderTest, PortAlreadyTakenFailsWithTheListenerError) { loop.run(portTaken(forwarder)); }

// Applies a plan of one free port and returns the port. Tests side by side bind ports of their
// own, so one may take the chosen port before the forwarder binds it: another port is tried then.
asio::awaitable<std::int64_t> applyOneFreePort(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::int64_t port = freeTCPPort(executor);
    const auto applied = plan("127.0.0.2"s, {port});
    const auto got = co_await outcome(forwarder, applied);
    if (got.empty()) co_return port;
    EXPECT_NE(got.find("Address already in use"), std::string::npos) << got;
  }
  ADD_FAILURE() << "no port stayed free for 20 attempts";
  co_return 0;
}

// A port outside 1-65535 anywhere in the plan stops everything, including what ran before.
asio::awaitable<void> portOutOfRange(Forwarder forwarder, std::int64_t bad) {
  auto executor = co_await asio::this_coro::executor;
  const std::int64_t good = co_await applyOneFreePort(forwarder);
  {
    const auto applied = plan("127.0.0.2"s, {good, bad}, {Transport::udp});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got,
            "A requested port is outside 1\u201365535."s);
  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{});
  }
  std::error_code ec;
  tcp::socket probe(executor);
  probe.connect({kMacAddress, static_cast<std::uint16_t>(good)}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(NetworkPortForwarderTest, PortOutsideRangeStopsEverything) {
  for (std::int64_t bad : {0, 65536, -1}) {
    SCOPED_TRACE(bad);
    loop.run(portOutOfRange(forwarder, bad));
  }
}

// 256 connections are relayed at once; the 257th is reset; once a relay ends the next is taken.
asio::awaitable<void> capsConnections(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  auto device = EchoServer::start(executor, kDeviceAddress);
  const tcp::endpoint mac(kMacAddress, device->port());
  {
    const auto applied = plan("127.0.0.2"s, {device->port()}, {Transport::tcp});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got, ""s);
  }
  std::vector<Socket> clients;
  for (std::size_t i = 0; i < NetworkPortForwarder::kMaximumFlows; ++i) {
    clients.push_back(co_await connectTo(mac));
    {
      auto got = co_await tcpEcho(clients.back(), "n"s);
      EXPECT_EQ(got, "n"s);
    }
  }
  // On a busy machine the reset can arrive before the client's connect completes; the connect then
  // reports it.
  auto refused = std::make_shared<tcp::socket>(executor);
  std::error_code connectError;
  co_await refused->async_connect(mac, asio::redirect_error(asio::use_awaitable, connectError));
  Received end;
  if (connectError)
    end.end = connectError;
  else
    end = co_await readToEnd(refused);
  EXPECT_EQ(end.bytes, ""s);
  EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  EXPECT_EQ(device->accepted(), 256);

  clients.front()->shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE((co_await readToEnd(clients.front())).end);
  bool relayed = false;
  for (int attempt = 0; attempt < 200 && !relayed; ++attempt) {
    auto next = std::make_shared<tcp::socket>(executor);
    std::error_code ec;
    co_await next->async_connect(mac, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;  // still at the cap: reset, maybe before the connect completed
    co_await asio::async_write(*next, asio::buffer(std::string("y"s)), asio::redirect_error(asio::use_awaitable, ec));
    std::array<char, 1> reply;
    auto n = co_await asio::async_read(*next, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    relayed = !ec && n == 1 && reply[0] == 'y';
  }
  EXPECT_TRUE(relayed);
  device->stop();
}

TEST_F(NetworkPortForwarderTest, CapsRelayedConnectionsAt256) { loop.run(capsConnections(forwarder)); }

// Sets the soft descriptor limit for the scope; the old limit comes back at its end.
class SoftDescriptorLimit {
public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  static rlim_t current() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
  }
  static rlim_t hard() {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_max;
  }

private:
  struct rlimit saved_ {};
};

// Takes every descriptor the process may still open, until release().
class DescriptorShortage {
public:
  DescriptorShortage() {
    for (int i = 0; i < 4096; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exhausted_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~DescriptorShortage() { release(); }
  bool exhausted() const { return exhausted_; }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

private:
  std::vector<int> held_;
  bool exhausted_ = false;
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Running out of descriptors while a client connects costs that moment only: the port stays
// forwarded, its open relay keeps working, and the waiting client is relayed once descriptors are
// free again.
asio::awaitable<void> survivesDescriptorShortage(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  auto device = EchoServer::start(executor, kDeviceAddress);
  const tcp::endpoint mac(kMacAddress, device->port());
  {
    const auto applied = plan("127.0.0.2"s, {device->port()}, {Transport::tcp});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got, ""s);
  }
  auto open = co_await connectTo(mac);
  EXPECT_EQ(co_await tcpEcho(open, "before"s), "before"s);

  auto late = std::make_shared<tcp::socket>(executor);
  late->open(tcp::v4());
  {
    SoftDescriptorLimit limit(std::min<rlim_t>(SoftDescriptorLimit::current(), 1024));
    DescriptorShortage shortage;
    EXPECT_TRUE(shortage.exhausted());
    co_await late->async_connect(mac, asio::use_awaitable);  // completes in the kernel's backlog
    co_await sleepFor(300ms);  // the listener meets the shortage, more than once
    shortage.release();
  }
  EXPECT_EQ(co_await tcpEcho(late, "after"s), "after"s);
  EXPECT_EQ(co_await tcpEcho(open, "still"s), "still"s);
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{device->port()});
  }
  device->stop();
}

TEST_F(NetworkPortForwarderTest, DescriptorShortageKeepsThePortForwarded) {
  loop.run(survivesDescriptorShortage(forwarder));
}

// A forwarder raises a low soft descriptor limit far enough for a full set of spliced relays
// (six descriptors each), as far as the hard limit allows.
TEST(NetworkPortForwarderLimits, RaisesTheSoftDescriptorLimit) {
  TestLoop loop;
  SoftDescriptorLimit limit(256);
  auto forwarder = NetworkPortForwarder::make(loop.executor(), std::make_shared<VirtualTime>());
  const rlim_t needed = std::min<rlim_t>(SoftDescriptorLimit::hard(), NetworkPortForwarder::kMaximumFlows * 6 + 64);
  EXPECT_GE(SoftDescriptorLimit::current(), needed);
}

// ---- a scripted listener ----------------------------------------------------------------------

class FakeListener : public StreamListener {
public:
  explicit FakeListener(std::uint16_t port) : port(port) {}
  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void setNewConnectionHandler(ConnectionHandler handler) override { connectionHandler_ = std::move(handler); }
  void start() override { started = true; }
  void cancel() override { cancelled = true; }

  void report(ListenerState state, std::error_code error = {}) { stateHandler_(state, error); }
  void deliver(tcp::socket connection) { connectionHandler_(std::move(connection)); }

  const std::uint16_t port;
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};

private:
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;
};

class FakeListenerFactory : public StreamListenerFactory {
public:
  std::shared_ptr<StreamListener> makeListener(const std::string&, std::uint16_t port) override {
    auto listener = std::make_shared<FakeListener>(port);
    std::lock_guard lock(mutex_);
    made_.push_back(listener);
    return listener;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return made_.size();
  }
  std::shared_ptr<FakeListener> at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return made_.at(i);
  }
  // Waits until the i-th listener has been made and started. (The condition is a named
  // std::function: g++ 12 destroys a lambda converted inside a co_await expression twice.)
  asio::awaitable<std::shared_ptr<FakeListener>> started(std::size_t i) {
    std::function<bool()> started = [this, i] { return count() > i && at(i)->started; };
    co_await testing::eventually(started);
    co_return at(i);
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeListener>> made_;
};

class ScriptedListenerTest : public ::testing::Test {
protected:
  TestLoop loop;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  std::shared_ptr<FakeListenerFactory> listeners = std::make_shared<FakeListenerFactory>();
  Forwarder forwarder = NetworkPortForwarder::make(loop.executor(), time, listeners, {});
};

// Listeners start one at a time in ascending order; a listener that stays waiting times out after
// 5 s, and the ports above it are never started.
asio::awaitable<void> startsInOrderAndTimesOut(Forwarder forwarder, std::shared_ptr<FakeListenerFactory> listeners,
                                               std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto apply = testing::spawnTask(executor, outcome(forwarder, plan("127.0.0.2"s, {3000, 1000, 2000}, {Transport::tcp})));
  auto first = co_await listeners->started(0);
  EXPECT_EQ(first->port, 1000);
  first->report(ListenerState::ready);
  auto second = co_await listeners->started(1);
  EXPECT_EQ(second->port, 2000);
  second->report(ListenerState::waiting);
  co_await testing::advanceWhenPending(*time, 1, 4999ms);
  EXPECT_FALSE(apply->isResumed());
  time->advance(1ms);
  {
    auto got = co_await apply->wait();
    EXPECT_EQ(got, "Timed out binding tcp/2000."s);
  }
  EXPECT_TRUE(second->cancelled);
  EXPECT_FALSE(first->cancelled);
  EXPECT_EQ(listeners->count(), 2u);
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{1000});
  }
}

TEST_F(ScriptedListenerTest, StartsAscendingAndTimesOutAWaitingListener) {
  loop.run(startsInOrderAndTimesOut(forwarder, listeners, time));
}

// A listener that fails, before or after it was ready, reads "tcp/<port>: <system text>".
asio::awaitable<void> listenerFails(Forwarder forwarder, std::shared_ptr<FakeListenerFactory> listeners) {
  auto executor = co_await asio::this_coro::executor;
  auto apply = testing::spawnTask(executor, outcome(forwarder, plan("127.0.0.2"s, {1000}, {Transport::tcp})));
  (co_await listeners->started(0))->report(ListenerState::failed, make_error_code(std::errc::permission_denied));
  {
    auto got = co_await apply->wait();
    EXPECT_EQ(got, "tcp/1000: Permission denied"s);
  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{});
  }
}

TEST_F(ScriptedListenerTest, FailedListenerNamesTransportPortAndError) {
  loop.run(listenerFails(forwarder, listeners));
}

// stopAll() or a stop request while an apply waits for a listener: the apply ends with a
// cancellation error, the listener is cancelled, nothing stays forwarded.
asio::awaitable<void> overtaken(Forwarder forwarder, std::shared_ptr<FakeListenerFactory> listeners, bool byStop) {
  auto executor = co_await asio::this_coro::executor;
  std::stop_source stop;
  auto apply =
      testing::spawnTask(executor, outcome(forwarder, plan("127.0.0.2", {1000}, {Transport::tcp}), stop.get_token()));
  auto listener = co_await listeners->started(0);
  if (byStop) {
    stop.request_stop();
  } else {
    co_await forwarder->stopAll();
  }
  {
    auto got = co_await apply->wait();
    EXPECT_EQ(got, "cancelled"s);
  }
  EXPECT_TRUE(listener->cancelled);
  listener->report(ListenerState::ready);  // too late: ignored
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{});
  }
}

TEST_F(ScriptedListenerTest, StopAllEndsAWaitingApply) { loop.run(overtaken(forwarder, listeners, false)); }
TEST_F(ScriptedListenerTest, StopRequestEndsAWaitingApply) { loop.run(overtaken(forwarder, listeners, true)); }

// An apply overtaken by a newer one that starts the same port ends with a cancellation error
// instead of waiting forever; the newer apply completes.
asio::awaitable<void> overlappingApplies(Forwarder forwarder, std::shared_ptr<FakeListenerFactory> listeners) {
  auto executor = co_await asio::this_coro::executor;
  auto older = testing::spawnTask(executor, outcome(forwarder, plan("127.0.0.2"s, {1000}, {Transport::tcp})));
  auto replaced = co_await listeners->started(0);
  auto newer = testing::spawnTask(executor, outcome(forwarder, plan("127.0.0.2"s, {1000}, {Transport::tcp})));
  auto current = co_await listeners->started(1);
  {
    auto got = co_await older->wait();
    EXPECT_EQ(got, "cancelled"s);
  }
  EXPECT_TRUE(replaced->cancelled);
  replaced->report(ListenerState::failed, make_error_code(std::errc::address_in_use));  // stale: ignored
  current->report(ListenerState::ready);
  {
    auto got = co_await newer->wait();
    EXPECT_EQ(got, ""s);
  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{1000});
  }
}

TEST_F(ScriptedListenerTest, OverlappingApplyEndsTheOlderWait) { loop.run(overlappingApplies(forwarder, listeners)); }

// A connection that arrives before its listener is ready is closed; once ready, connections are
// relayed; when the listener fails later its relays end and its port is no longer active.
asio::awaitable<void> connectionsFollowTheListener(Forwarder forwarder,
                                                   std::shared_ptr<FakeListenerFactory> listeners) {
  auto executor = co_await asio::this_coro::executor;
  auto device = EchoServer::start(executor, kDeviceAddress);
  auto mac = listenOn(executor, kMacAddress);
  auto apply =
      testing::spawnTask(executor, outcome(forwarder, plan("127.0.0.2", {device->port()}, {Transport::tcp})));
  auto listener = co_await listeners->started(0);

  auto early = co_await connectTo(mac->local_endpoint());
  listener->deliver(co_await mac->async_accept(asio::use_awaitable));
  EXPECT_TRUE((co_await readToEnd(early)).end);

  listener->report(ListenerState::ready);
  {
    auto got = co_await apply->wait();
    EXPECT_EQ(got, ""s);
  }
  auto client = co_await connectTo(mac->local_endpoint());
  listener->deliver(co_await mac->async_accept(asio::use_awaitable));
  {
    auto got = co_await tcpEcho(client, "relayed"s);
    EXPECT_EQ(got, "relayed"s);
  }

  listener->report(ListenerState::failed, make_error_code(std::errc::network_down));
  EXPECT_TRUE((co_await readToEnd(client)).end);
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, Ports{});
  }
  EXPECT_EQ(listeners->count(), 1u) << "a failed listener is not restarted by itself"s;
  device->stop();
}

TEST_F(ScriptedListenerTest, ConnectionsFollowTheListenerState) {
  loop.run(connectionsFollowTheListener(forwarder, listeners));
}

// ---- forwarding threads -------------------------------------------------------------------------

std::size_t total(const std::vector<std::size_t>& loads) {
  std::size_t sum = 0;
  for (auto load : loads) sum += load;
  return sum;
}

// A placement goes to the thread with the least work and counts there until it is released.
TEST(ForwardingThreads, PlacesOnTheLeastLoadedThread) {
  auto threads = ForwardingThreads::start(3);
  ASSERT_EQ(threads->size(), 3u);
  std::vector<ForwardingThreads::Placement> placed;
  for (int i = 0; i < 6; ++i) placed.push_back(threads->place());
  EXPECT_EQ(threads->loads(), (std::vector<std::size_t>{2, 2, 2}));
  for (const auto& placement : placed) EXPECT_TRUE(placement.serial());
  // Free two places on the thread of the first placement: the next two go there.
  const auto first = placed[0].executor();
  std::vector<ForwardingThreads::Placement> kept;
  for (auto& placement : placed) {
    if (placement.executor() != first) kept.push_back(std::move(placement));
  }
  placed.clear();
  EXPECT_EQ(total(threads->loads()), 4u);
  auto a = threads->place();
  auto b = threads->place();
  EXPECT_TRUE(a.executor() == first && b.executor() == first);
  EXPECT_EQ(threads->loads(), (std::vector<std::size_t>{2, 2, 2}));
  EXPECT_GE(ForwardingThreads::defaultCount(), 1u);
  EXPECT_LE(ForwardingThreads::defaultCount(), 8u);
}

// The forwarder on three threads of its own: connections spread over them, every byte of many
// parallel transfers arrives in order, UDP answers, and a closed connection frees its place.
class ForwarderOnThreadsTest : public ::testing::Test {
protected:
  TestLoop loop;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  std::shared_ptr<ForwardingThreads> threads = ForwardingThreads::start(3);
  Forwarder forwarder = NetworkPortForwarder::make(loop.executor(), time, nullptr, [this] {
    NetworkPortForwarder::Options options;
    options.threads = threads;
    return options;
  }());
};

asio::awaitable<std::string> transfer(Socket socket, std::string bytes) {
  auto executor = co_await asio::this_coro::executor;
  auto writing = testing::spawnTask(executor, writeAll(socket, bytes));
  auto got = co_await readExactly(socket, bytes.size());
  co_await writing->wait();
  co_return got;
}

constexpr int kClients = 6;

asio::awaitable<void> relaysOnThreads(Forwarder forwarder, std::shared_ptr<ForwardingThreads> threads) {
  auto executor = co_await asio::this_coro::executor;
  auto device = EchoServer::start(executor, kDeviceAddress);
  auto udpDevice = UdpEchoServer::start(executor, kDeviceAddress, device->port());
  {
    const auto applied = plan("127.0.0.2"s, Ports{device->port()});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got, ""s);
  }
  const std::size_t udpForwarders = threads->size();
  EXPECT_EQ(threads->loads(), std::vector<std::size_t>(threads->size(), 1)) << "a UDP forwarder on each thread"s;

  std::vector<Socket> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(co_await connectTo(tcp::endpoint(kMacAddress, device->port())));
  std::function<bool()> allPlaced = [=] { return total(threads->loads()) == kClients + udpForwarders; };
  // Once the datagram below has been answered: the UDP forwarders and their one flow.
  std::function<bool()> onlyUDP = [=] { return total(threads->loads()) == udpForwarders + 1; };
  co_await testing::eventually(allPlaced);
  for (auto load : threads->loads()) EXPECT_EQ(load, (kClients + udpForwarders) / threads->size()) << "spread by load"s;

  std::vector<std::shared_ptr<OneShot<std::string>>> transfers;
  std::vector<std::string> sent;
  for (int i = 0; i < kClients; ++i) {
    sent.push_back(patternBytes(1 << 20, static_cast<std::uint32_t>(i)));
    transfers.push_back(testing::spawnTask(executor, transfer(clients[i], sent.back())));
  }
  for (int i = 0; i < kClients; ++i) {
    auto got = co_await transfers[i]->wait();
    const bool same = got == sent[i];
    EXPECT_TRUE(same) << "client "s << i;
  }

  udp::socket datagrams(executor, udp::endpoint(kMacAddress, 0));
  datagrams.send_to(asio::buffer(std::string("over udp")), udp::endpoint(kMacAddress, device->port()));
  std::array<char, 64> reply;
  auto n = co_await datagrams.async_receive(asio::buffer(reply), asio::use_awaitable);
  EXPECT_EQ(std::string(reply.data(), n), "echo:over udp"s);

  for (auto& client : clients) client->shutdown(tcp::socket::shutdown_send);
  for (auto& client : clients) EXPECT_TRUE((co_await readToEnd(client)).end);
  co_await testing::eventually(onlyUDP);

  auto last = co_await connectTo(tcp::endpoint(kMacAddress, device->port()));
  {
    auto got = co_await tcpEcho(last, "after"s);
    EXPECT_EQ(got, "after"s);
  }
  co_await forwarder->stopAll();
  EXPECT_TRUE((co_await readToEnd(last)).end);
  std::function<bool()> noFlows = [=] { return total(threads->loads()) == udpForwarders; };
  co_await testing::eventually(noFlows);
  device->stop();
  udpDevice->stop();
}

TEST_F(ForwarderOnThreadsTest, RelaysSpreadOverTheThreads) { loop.run(relaysOnThreads(forwarder, threads)); }

// One datagram from a new client of `device`'s port on the Mac side: its answer, or "" when none
// comes within a short real-time wait.
asio::awaitable<std::string> udpAsk(std::shared_ptr<udp::socket> client, std::uint16_t port, std::string message) {
  auto executor = co_await asio::this_coro::executor;
  co_await client->async_send_to(asio::buffer(message), udp::endpoint(kMacAddress, port), asio::use_awaitable);
  asio::steady_timer timer(executor, 300ms);
  timer.async_wait([client](std::error_code ec) {
    if (!ec) client->cancel();
  });
  std::array<char, 256> reply;
  std::error_code ec;
  const auto n = co_await client->async_receive(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  co_return ec ? ""s : std::string(reply.data(), n);
}

// Every thread's forwarder serves both UDP ports, and the clients of a port spread over the
// threads, each staying with one flow; the forwarders still share one cap of 256 flows: with every
// flow open, a new client of either port is dropped.
asio::awaitable<void> sharesTheFlowCap(Forwarder forwarder, std::shared_ptr<ForwardingThreads> threads) {
  auto executor = co_await asio::this_coro::executor;
  auto first = UdpEchoServer::start(executor, kDeviceAddress);
  auto second = UdpEchoServer::start(executor, kDeviceAddress);
  {
    const auto applied = plan("127.0.0.2"s, Ports{first->port(), second->port()}, {Transport::udp});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got, ""s);
  }
  {
    auto active = co_await forwarder->activePorts();
    EXPECT_EQ(active.size(), 2u);
  }
  std::vector<std::shared_ptr<udp::socket>> clients;
  for (std::size_t i = 0; i < DatagramPortForwarder::kMaximumFlows; ++i) {
    const auto port = (i % 2 == 0 ? first : second)->port();
    clients.push_back(std::make_shared<udp::socket>(executor, udp::endpoint(kMacAddress, 0)));
    auto got = co_await udpAsk(clients.back(), port, "n"s);
    EXPECT_EQ(got, "echo:n"s) << "client "s << i;
  }
  for (const auto& device : {first, second}) {
    auto late = std::make_shared<udp::socket>(executor, udp::endpoint(kMacAddress, 0));
    auto got = co_await udpAsk(late, device->port(), "late"s);
    EXPECT_EQ(got, ""s) << "no room for a new flow on port "s << device->port();
  }
  EXPECT_EQ(first->sourcePorts().size() + second->sourcePorts().size(), DatagramPortForwarder::kMaximumFlows);
  // A client's next datagram finds its flow on the same thread: a forwarder that had not seen the
  // client would need a new flow, and there is no room for one.
  for (std::size_t i = 0; i < 16; ++i) {
    auto got = co_await udpAsk(clients[i], (i % 2 == 0 ? first : second)->port(), "again"s);
    EXPECT_EQ(got, "echo:again"s) << "client "s << i;
  }
  {
    std::set<std::pair<std::uint16_t, std::uint16_t>> flows;  // device port, flow's source port
    for (const auto& device : {first, second}) {
      for (auto source : device->sourcePorts()) flows.emplace(device->port(), source);
    }
    EXPECT_EQ(flows.size(), DatagramPortForwarder::kMaximumFlows);
  }
  // Each thread carries its forwarder and a fair part of the flows (85 on average; a thread with
  // fewer than 43 is more than five deviations off an even hash).
  EXPECT_EQ(total(threads->loads()), threads->size() + DatagramPortForwarder::kMaximumFlows);
  for (auto load : threads->loads()) EXPECT_GE(load, 1 + 43u) << "flows of one thread"s;

  // Stopping gives every place back.
  co_await forwarder->stopAll();
  {
    const auto applied = plan("127.0.0.2"s, Ports{second->port()}, {Transport::udp});
    auto got = co_await outcome(forwarder, applied);
    EXPECT_EQ(got, ""s);
  }
  {
    auto fresh = std::make_shared<udp::socket>(executor, udp::endpoint(kMacAddress, 0));
    auto got = co_await udpAsk(fresh, second->port(), "again"s);
    EXPECT_EQ(got, "echo:again"s);
  }
  first->stop();
  second->stop();
}

TEST_F(ForwarderOnThreadsTest, UDPFlowsSpreadOverTheThreadsUnderOneCap) {
  loop.run(sharesTheFlowCap(forwarder, threads));
}

}  // namespace
}  // namespace wayferry
