#include "kit/bridge/forwarding/datagram_port_forwarder.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <functional>
#include <set>
#include <thread>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/forwarding/testing/forwarding_test_support.hpp"
#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using namespace forwarding_testing;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::TestLoop;

using Forwarder = std::shared_ptr<DatagramPortForwarder>;
using Client = std::shared_ptr<udp::socket>;

asio::awaitable<Client> makeClient() {
  co_return std::make_shared<udp::socket>(co_await asio::this_coro::executor, udp::endpoint(kMacAddress, 0));
}

// Sends one datagram to the Mac side and returns the answer, which must come from that port.
asio::awaitable<std::string> exchange(Client client, udp::endpoint to, std::string message) {
  co_await client->async_send_to(asio::buffer(message), to, asio::use_awaitable);
  std::array<char, 65536> reply;
  udp::endpoint from;
  auto n = co_await client->async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
  EXPECT_EQ(from, to) << "the answer must come from the port the client wrote to"s;
  co_return std::string(reply.data(), n);
}

// The sweep re-arms its timer after it has run, so a pending timer means the last sweep is done.
// (A named std::function: g++ 12 destroys a lambda converted inside a co_await expression twice.)
asio::awaitable<void> sweepRan(std::shared_ptr<VirtualTime> time) {
  std::function<bool()> rearmed = [time] { return time->pendingTimers() >= 1; };
  co_await testing::eventually(rearmed);
}

// True when nothing arrives within a short real-time wait.
asio::awaitable<bool> staysSilent(Client client) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
  co_await timer.async_wait(asio::use_awaitable);
  client->non_blocking(true);
  std::array<char, 16> reply;
  std::error_code ec;
  client->receive(asio::buffer(reply), 0, ec);
  client->non_blocking(false);
  co_return ec == asio::error::would_block;
}

class DatagramPortForwarderTest : public ::testing::Test {
protected:
  TestLoop loop;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  Forwarder forwarder = DatagramPortForwarder::make(loop.executor(), time);
};

// Two datagrams of one client travel through one flow, in order; a second client gets a flow of
// its own; the answers come back from the bound port.
asio::awaitable<void> requestResponse(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  auto device = UdpEchoServer::start(executor, kDeviceAddress);
  const udp::endpoint mac(kMacAddress, device->port());
  {
    const std::vector<std::int64_t> ports{device->port()};
    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);
  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, std::vector<std::int64_t>{device->port()});
  }

  auto first = co_await makeClient();
  auto second = co_await makeClient();
  {
    auto got = co_await exchange(first, mac, "one"s);
    EXPECT_EQ(got, "echo:one"s);
  }
  {
    auto got = co_await exchange(first, mac, "two"s);
    EXPECT_EQ(got, "echo:two"s);
  }
  {
    auto got = co_await exchange(second, mac, ""s);
    EXPECT_EQ(got, "echo:"s);
  }

  auto sources = device->sourcePorts();
  EXPECT_EQ(sources.size(), 3u);
  if (sources.size() == 3) {
    EXPECT_EQ(sources[0], sources[1]);
    EXPECT_NE(sources[0], sources[2]);
    EXPECT_NE(sources[0], first->local_endpoint().port());
  }
  device->stop();
}

TEST_F(DatagramPortForwarderTest, RelaysRequestsAndAnswersThroughOneFlowPerClient) {
  loop.run(requestResponse(forwarder));
}

// A host name is looked up; the device here is "localhost" and the Mac side 127.0.0.3.
asio::awaitable<void> resolvesHostName(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  auto device = UdpEchoServer::start(executor, asio::ip::make_address("127.0.0.1"s));
  {
    const std::vector<std::int64_t> ports{device->port()};
    co_await forwarder->apply(ports, "localhost"s, "127.0.0.3"s);
  }
  auto client = co_await makeClient();
  const udp::endpoint mac(asio::ip::make_address("127.0.0.3"s), device->port());
  {
    auto got = co_await exchange(client, mac, "hi"s);
    EXPECT_EQ(got, "echo:hi"s);
  }
  device->stop();
}

TEST_F(DatagramPortForwarderTest, ResolvesTheDeviceName) { loop.run(resolvesHostName(forwarder)); }

struct FailureCase {
  const char* name;
  std::vector<std::int64_t> extraPorts;  // applied after a port that binds
  std::string remoteHost;
  std::string localAddress;
  std::string reason;  // "{taken}" stands for the port held by another socket
};

class DatagramApplyFailureTest : public DatagramPortForwarderTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failing apply stops all UDP forwarding, also the port that worked before.
asio::awaitable<void> applyFails(Forwarder forwarder, FailureCase c) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket holder(executor, udp::endpoint(kMacAddress, 0));  // no address reuse
  const auto taken = holder.local_endpoint().port();
  udp::socket spare(executor, udp::endpoint(kMacAddress, 0));
  const std::int64_t working = spare.local_endpoint().port();
  spare.close();

  {

    const std::vector<std::int64_t> ports{working};

    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);

  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, std::vector<std::int64_t>{working});
  }

  std::vector<std::int64_t> ports{working};
  for (auto port : c.extraPorts) ports.push_back(port < 0 ? taken : port);
  auto reason = c.reason;
  if (auto at = reason.find("{taken}"); at != std::string::npos) reason.replace(at, 7, std::to_string(taken));
  try {
    co_await forwarder->apply(ports, c.remoteHost, c.localAddress);
    ADD_FAILURE() << "apply succeeded"s;
  } catch (const BridgeError& error) {
    EXPECT_EQ(error.errorCase(), BridgeError::Case::forwardingFailed);
    EXPECT_EQ(std::string(error.what()), reason);
  }
  const std::vector<std::int64_t> none;
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, none);
  }
}

TEST_P(DatagramApplyFailureTest, StopsEverythingAndExplains) { loop.run(applyFails(forwarder, GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DatagramApplyFailureTest,
    ::testing::Values(
        FailureCase{"PortZero", {0}, "127.0.0.2", "127.0.0.1", "Invalid UDP port."},
        FailureCase{"PortAboveRange", {65536}, "127.0.0.2", "127.0.0.1", "Invalid UDP port."},
        // The unchanged working port would not look at the address; the new one does.
        FailureCase{"LocalAddressNotIPv4", {}, "127.0.0.2", "mac.example", "Invalid local IPv4 address."},
        FailureCase{"PortTaken", {-1}, "127.0.0.2", "127.0.0.1", "Could not bind UDP port {taken} (errno 98)."},
        // Numeric forms other than four decimal pieces are never looked up (the system would read
        // both as 127.0.0.2).
        FailureCase{"HexNotAnIPv4Address", {}, "0x7f.0.0.2", "127.0.0.1", "Invalid device IPv4 address."},
        FailureCase{"ShortNotAnIPv4Address", {}, "127.2", "127.0.0.1", "Invalid device IPv4 address."},
        // A 64-character label cannot be put in a DNS query, so the lookup fails without traffic.
        FailureCase{"UnresolvableHost",
                    {},
                    std::string(64, 'x'),
                    "127.0.0.1",
                    "Could not resolve the device's IPv4 address (DNS error -2)."}),
    [](const auto& info) { return info.param.name; });

// Forwarders that share their ports bind the same port side by side, yet a port that another
// socket holds without address reuse is still refused.
asio::awaitable<void> sharesPorts(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  DatagramPortForwarder::Options options;
  options.sharePorts = true;
  auto first = DatagramPortForwarder::make(executor, time, options);
  auto second = DatagramPortForwarder::make(executor, time, options);
  udp::socket holder(executor, udp::endpoint(kMacAddress, 0));  // no address reuse
  const std::int64_t taken = holder.local_endpoint().port();
  udp::socket spare(executor, udp::endpoint(kMacAddress, 0));
  const std::vector<std::int64_t> ports{static_cast<std::int64_t>(spare.local_endpoint().port())};
  spare.close();

  const std::vector<std::shared_ptr<DatagramPortForwarder>> both{first, second};
  for (const auto& forwarder : both) {
    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, ports);
  }
  try {
    const std::vector<std::int64_t> withTaken{ports[0], taken};
    co_await second->apply(withTaken, "127.0.0.2"s, "127.0.0.1"s);
    ADD_FAILURE() << "apply succeeded"s;
  } catch (const BridgeError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not bind UDP port "s + std::to_string(taken) + " (errno 98)."s);
  }
  co_await first->stopAll();
}

TEST_F(DatagramPortForwarderTest, SharedPortsStillRefuseAPortTakenWithoutReuse) { loop.run(sharesPorts(time)); }

// A flow idle for 60 s goes at the next 10 s sweep; activity postpones that. The client's next
// datagram opens a new flow, which the device sees as a new source port.
asio::awaitable<void> sweepsIdleFlows(Forwarder forwarder, std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto device = UdpEchoServer::start(executor, kDeviceAddress);
  const udp::endpoint mac(kMacAddress, device->port());
  {
    const std::vector<std::int64_t> ports{device->port()};
    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);
  }
  auto client = co_await makeClient();
  {
    auto got = co_await exchange(client, mac, "a"s);
    EXPECT_EQ(got, "echo:a"s);
  }               // t = 0
  for (int i = 0; i < 5; ++i) co_await testing::advanceWhenPending(*time, 1, 10s);
  {
    auto got = co_await exchange(client, mac, "b"s);
    EXPECT_EQ(got, "echo:b"s);
  }               // t = 50, same flow
  co_await testing::advanceWhenPending(*time, 1, 10s);                    // t = 60: 10 s idle
  {
    auto got = co_await exchange(client, mac, "c"s);
    EXPECT_EQ(got, "echo:c"s);
  }               // t = 60, same flow
  for (int i = 0; i < 6; ++i) co_await testing::advanceWhenPending(*time, 1, 10s);  // t = 120
  co_await sweepRan(time);
  {
    auto got = co_await exchange(client, mac, "d"s);
    EXPECT_EQ(got, "echo:d"s);
  }               // a new flow

  auto sources = device->sourcePorts();
  EXPECT_EQ(sources.size(), 4u);
  if (sources.size() == 4) {
    EXPECT_EQ(sources[0], sources[1]);
    EXPECT_EQ(sources[0], sources[2]);
    EXPECT_NE(sources[0], sources[3]);
  }
  device->stop();
}

TEST_F(DatagramPortForwarderTest, SweepClosesFlowsIdleForAMinute) { loop.run(sweepsIdleFlows(forwarder, time)); }

// With 256 flows open, a new client's datagrams are dropped until the sweep frees room.
asio::awaitable<void> capsFlows(Forwarder forwarder, std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto device = UdpEchoServer::start(executor, kDeviceAddress);
  const udp::endpoint mac(kMacAddress, device->port());
  {
    const std::vector<std::int64_t> ports{device->port()};
    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);
  }
  std::vector<Client> clients;
  for (std::size_t i = 0; i < DatagramPortForwarder::kMaximumFlows; ++i) {
    clients.push_back(co_await makeClient());
    {
      auto got = co_await exchange(clients.back(), mac, "n"s);
      EXPECT_EQ(got, "echo:n"s);
    }
  }
  auto late = co_await makeClient();
  const std::string dropped = "dropped"s;
  co_await late->async_send_to(asio::buffer(dropped), mac, asio::use_awaitable);
  EXPECT_TRUE(co_await staysSilent(late));
  EXPECT_EQ(device->sourcePorts().size(), DatagramPortForwarder::kMaximumFlows);

  for (int i = 0; i < 6; ++i) co_await testing::advanceWhenPending(*time, 1, 10s);
  co_await sweepRan(time);
  {
    auto got = co_await exchange(late, mac, "room"s);
    EXPECT_EQ(got, "echo:room"s);
  }
  device->stop();
}

TEST_F(DatagramPortForwarderTest, DropsClientsBeyondTheFlowCap) { loop.run(capsFlows(forwarder, time)); }

// Same host and address: a port no longer listed is unbound, a kept port keeps its flow. A new
// remote host rebuilds everything towards the new device.
asio::awaitable<void> reapplies(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  auto device = UdpEchoServer::start(executor, kDeviceAddress);
  auto other = UdpEchoServer::start(executor, kDeviceAddress);
  const udp::endpoint mac(kMacAddress, device->port());
  std::int64_t kept = device->port(), dropped = other->port();
  {
    const std::vector<std::int64_t> ports{dropped, kept};
    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);
  }
  const std::vector<std::int64_t> ascending{std::min(kept, dropped), std::max(kept, dropped)};
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, ascending);
  }
  auto client = co_await makeClient();
  {
    auto got = co_await exchange(client, mac, "1"s);
    EXPECT_EQ(got, "echo:1"s);
  }

  {

    const std::vector<std::int64_t> ports{kept};

    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);

  }
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, std::vector<std::int64_t>{kept});
  }
  {
    auto got = co_await exchange(client, mac, "2"s);
    EXPECT_EQ(got, "echo:2"s);
  }
  auto sources = device->sourcePorts();
  EXPECT_EQ(sources.size(), 2u);
  if (sources.size() == 2) {
    EXPECT_EQ(sources[0], sources[1]) << "the kept port keeps its flow";
  }
  udp::socket rebind(executor, udp::endpoint(kMacAddress, static_cast<std::uint16_t>(dropped)));  // throws if still bound

  auto moved = UdpEchoServer::start(executor, asio::ip::make_address("127.0.0.3"), device->port());
  {
    const std::vector<std::int64_t> ports{kept};
    co_await forwarder->apply(ports, "127.0.0.3"s, "127.0.0.1"s);
  }
  {
    auto got = co_await exchange(client, mac, "3"s);
    EXPECT_EQ(got, "echo:3"s);
  }
  EXPECT_EQ(moved->sourcePorts().size(), 1u);
  EXPECT_EQ(device->sourcePorts().size(), 2u);

  co_await forwarder->stopAll();
  const std::vector<std::int64_t> none;
  {
    auto got = co_await forwarder->activePorts();
    EXPECT_EQ(got, none);
  }
  {
    const std::vector<std::int64_t> ports{kept};
    co_await forwarder->apply(ports, "127.0.0.3"s, "127.0.0.1"s);
  }
  {
    auto got = co_await exchange(client, mac, "4"s);
    EXPECT_EQ(got, "echo:4"s);
  }
  device->stop();
  other->stop();
  moved->stop();
}

TEST_F(DatagramPortForwarderTest, ReappliesPortByPort) { loop.run(reapplies(forwarder)); }

// The largest UDP payload an IPv4 datagram can carry.
constexpr std::size_t kLargestDatagram = 65507;

// A device port that keeps every datagram it receives (with its source port) and answers each with
// `answer(datagram)`, datagram by datagram, without waiting in between. Its receive buffer is large,
// so a burst never overflows it.
class UdpDevice {
public:
  using Answer = std::function<std::vector<std::string>(const std::string&)>;
  struct Datagram {
    std::uint16_t sourcePort;
    std::string bytes;
  };

  static std::shared_ptr<UdpDevice> start(asio::any_io_executor executor, Answer answer) {
    auto strand = asio::make_strand(executor);
    auto device = std::make_shared<UdpDevice>(bindUDP(strand, kDeviceAddress), std::move(answer));
    device->socket_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    asio::co_spawn(strand, loop(device), [](std::exception_ptr) {});
    return device;
  }
  UdpDevice(udp::socket socket, Answer answer) : socket_(std::move(socket)), answer_(std::move(answer)) {}

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  std::vector<Datagram> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void stop() {
    asio::post(socket_.get_executor(), [this] {
      std::error_code ignored;
      socket_.close(ignored);
    });
  }

private:
  static asio::awaitable<void> loop(std::shared_ptr<UdpDevice> self) {
    std::vector<char> datagram(65536);
    for (;;) {
      udp::endpoint from;
      auto n = co_await self->socket_.async_receive_from(asio::buffer(datagram), from, asio::use_awaitable);
      std::string bytes(datagram.data(), n);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.push_back({from.port(), bytes});
      }
      for (const auto& reply : self->answer_(bytes)) {
        self->socket_.send_to(asio::buffer(reply), from);
      }
    }
  }

  udp::socket socket_;
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Datagram> received_;
};

// Datagram `index` of client `client`: the two numbers, then pattern bytes up to `size`.
std::string burstDatagram(std::size_t client, std::size_t index, std::size_t size) {
  std::string bytes = std::to_string(client) + "/" + std::to_string(index) + "/";
  bytes += patternBytes(size > bytes.size() ? size - bytes.size() : 0, static_cast<std::uint32_t>(client * 1000 + index));
  return bytes;
}

// Compares datagram by datagram and names the first difference, without printing 64 KiB strings.
void expectSameDatagrams(const std::vector<std::string>& got, const std::vector<std::string>& want,
                         const std::string& what) {
  EXPECT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << what << ": datagram " << i << " differs (" << got[i].size() << " bytes, expected "
                    << want[i].size() << ")";
      return;
    }
  }
}

asio::awaitable<std::vector<std::string>> receiveFrom(Client client, udp::endpoint mac, std::size_t count) {
  std::vector<std::string> got;
  std::vector<char> datagram(65536);
  for (std::size_t i = 0; i < count; ++i) {
    udp::endpoint from;
    auto n = co_await client->async_receive_from(asio::buffer(datagram), from, asio::use_awaitable);
    EXPECT_EQ(from, mac) << "the answer must come from the port the client wrote to"s;
    got.emplace_back(datagram.data(), n);
  }
  co_return got;
}

// Loopback delivers datagrams to the receiving socket a little after the send, in batches. Keeping
// this thread (with one test thread, the loop's only one) from the forwarder for a moment lets a
// whole burst queue up before the forwarder's first read event.
void holdTheLoop() { std::this_thread::sleep_for(100ms); }

struct BurstCase {
  const char* name;
  std::size_t clients;
  std::size_t perClient;     // sent by each client, interleaved, before the forwarder can read one
  std::size_t largestAt;     // index of client 0's datagram that has the largest size; SIZE_MAX for none
};

std::vector<std::string> echoUnchanged(const std::string& bytes) { return {bytes}; }

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.name; }

class DatagramBurstTest : public DatagramPortForwarderTest, public ::testing::WithParamInterface<BurstCase> {};

// Every datagram of a burst waiting at the bound port reaches the device whole, in order per
// client and through one flow per client, and every echo comes back whole and in order.
asio::awaitable<void> forwardsBurst(Forwarder forwarder, BurstCase c) {
  auto executor = co_await asio::this_coro::executor;
  auto device = UdpDevice::start(executor, echoUnchanged);
  const udp::endpoint mac(kMacAddress, device->port());
  {
    const std::vector<std::int64_t> ports{device->port()};
    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);
  }
  std::vector<Client> clients;
  std::vector<std::vector<std::string>> sent(c.clients);
  for (std::size_t k = 0; k < c.clients; ++k) {
    clients.push_back(co_await makeClient());
    clients.back()->set_option(asio::socket_base::receive_buffer_size(1 << 20));
  }
  for (std::size_t i = 0; i < c.perClient; ++i) {
    for (std::size_t k = 0; k < c.clients; ++k) {
      sent[k].push_back(burstDatagram(k, i, k == 0 && i == c.largestAt ? kLargestDatagram : 40));
      clients[k]->send_to(asio::buffer(sent[k].back()), mac);
    }
  }
  holdTheLoop();

  for (std::size_t k = 0; k < c.clients; ++k) {
    auto echoed = co_await receiveFrom(clients[k], mac, sent[k].size());
    expectSameDatagrams(echoed, sent[k], "echoes to client " + std::to_string(k));
  }
  std::vector<std::vector<std::string>> arrived(c.clients);
  std::vector<std::set<std::uint16_t>> sources(c.clients);
  for (const auto& datagram : device->received()) {
    const std::size_t k = std::stoul(datagram.bytes.substr(0, datagram.bytes.find('/')));
    EXPECT_LT(k, c.clients);
    if (k >= c.clients) continue;
    arrived[k].push_back(datagram.bytes);
    sources[k].insert(datagram.sourcePort);
  }
  for (std::size_t k = 0; k < c.clients; ++k) {
    expectSameDatagrams(arrived[k], sent[k], "at the device from client " + std::to_string(k));
    EXPECT_EQ(sources[k].size(), 1u) << "one flow for client " << k;
  }
  if (c.clients == 2 && !sources[0].empty() && !sources[1].empty()) {
    EXPECT_NE(*sources[0].begin(), *sources[1].begin());
  }
  device->stop();
}

TEST_P(DatagramBurstTest, ForwardsEveryDatagramWholeAndInOrder) { loop.run(forwardsBurst(forwarder, GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DatagramBurstTest,
    ::testing::Values(BurstCase{"OneClientBeyondOneReadEvent", 1, 150, SIZE_MAX},
                      BurstCase{"TwoClientsInterleavedWithLargestDatagram", 2, 50, 20}),
    [](const auto& info) { return info.param.name; });

struct AnswerWith {
  std::vector<std::string> answers;
  std::vector<std::string> operator()(const std::string&) const { return answers; }
};

// A burst of answers waiting at a flow socket, more than one read event takes and with the
// largest datagram in the middle, reaches the client whole and in order.
asio::awaitable<void> returnsBurst(Forwarder forwarder) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < 100; ++i) answers.push_back(burstDatagram(9, i, i == 50 ? kLargestDatagram : 40));
  auto device = UdpDevice::start(executor, AnswerWith{answers});
  const udp::endpoint mac(kMacAddress, device->port());
  {
    const std::vector<std::int64_t> ports{device->port()};
    co_await forwarder->apply(ports, "127.0.0.2"s, "127.0.0.1"s);
  }
  auto client = co_await makeClient();
  client->set_option(asio::socket_base::receive_buffer_size(1 << 20));
  const std::string ask = "burst"s;
  client->send_to(asio::buffer(ask), mac);
  holdTheLoop();
  auto got = co_await receiveFrom(client, mac, answers.size());
  expectSameDatagrams(got, answers, "answers at the client");
  device->stop();
}

TEST_F(DatagramPortForwarderTest, ReturnsABurstOfAnswersWholeAndInOrder) { loop.run(returnsBurst(forwarder)); }

}  // namespace
}  // namespace wayferry
