#include "kit/bridge/forwarding/relay_pair.hpp"

#include <gtest/gtest.h>

#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <filesystem>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "kit/bridge/forwarding/testing/forwarding_test_support.hpp"
#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using namespace forwarding_testing;
using namespace std::chrono_literals;
using testing::TestLoop;

asio::awaitable<void> countClose(std::shared_ptr<std::atomic<int>> closes) {
  ++*closes;
  co_return;
}

// The condition is built as a named std::function: g++ 12 destroys a capturing lambda that is
// converted inside a co_await expression twice.
asio::awaitable<void> closedOnce(std::shared_ptr<std::atomic<int>> closes) {
  std::function<bool()> closed = [closes] { return closes->load() == 1; };
  co_await testing::eventually(closed);
}

// A client connected to the Mac side, its accepted socket handed to a new pair towards `devicePort`.
// With `fixedBuffer`, the client's send buffer and the accepted socket's receive buffer have that
// size instead of growing on their own.
struct Relay {
  Socket client;
  std::shared_ptr<RelayPair> pair;
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
};

asio::awaitable<Relay> makeRelay(std::shared_ptr<TimeSource> time, std::uint16_t devicePort,
                                 RelayPair::Options options, std::size_t fixedBuffer = 0) {
  auto executor = co_await asio::this_coro::executor;
  auto mac = listenOn(executor, kMacAddress);
  Relay relay;
  relay.client = co_await connectTo(mac->local_endpoint());
  auto inbound = co_await mac->async_accept(asio::use_awaitable);
  if (fixedBuffer != 0) {
    relay.client->set_option(asio::socket_base::send_buffer_size(static_cast<int>(fixedBuffer)));
    inbound.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(fixedBuffer)));
  }
  auto closes = relay.closes;
  relay.pair = RelayPair::make(executor, std::move(inbound), kDeviceAddress.to_string(), devicePort,
                               [closes] { return countClose(closes); }, time, options);
  co_return relay;
}

RelayPair::Options withSplice(bool splice) {
  RelayPair::Options options;
  options.useSplice = splice;
  return options;
}

// A started pair whose outbound side the device has accepted: `device` is the device's end. With
// `fixedBuffer`, the device's receive buffer has that size too.
struct ConnectedRelay {
  Relay relay;
  Socket device;
};

asio::awaitable<ConnectedRelay> connectRelay(std::shared_ptr<VirtualTime> time, RelayPair::Options options,
                                             std::size_t fixedBuffer = 0) {
  auto executor = co_await asio::this_coro::executor;
  auto device = listenOn(executor, kDeviceAddress);
  if (fixedBuffer != 0) device->set_option(asio::socket_base::receive_buffer_size(static_cast<int>(fixedBuffer)));
  ConnectedRelay connected;
  connected.relay = co_await makeRelay(time, device->local_endpoint().port(), options, fixedBuffer);
  co_await connected.relay.pair->start();
  connected.device = co_await acceptFrom(device);
  co_return connected;
}

// With the default options; not a coroutine, so the options are no temporary of a co_await.
asio::awaitable<ConnectedRelay> connectRelay(std::shared_ptr<VirtualTime> time) {
  return connectRelay(std::move(time), RelayPair::Options{});
}

class RelayPairTest : public ::testing::TestWithParam<bool> {
protected:
  TestLoop loop;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
};

INSTANTIATE_TEST_SUITE_P(CopyPaths, RelayPairTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "splice" : "buffer"; });

// Several megabytes each way at once, byte for byte, then both ends close: the pair closes itself.
// Splicing, the bulk transfer enlarges the pipes, and closing gives them back.
asio::awaitable<void> relaysBytesExactly(std::shared_ptr<VirtualTime> time, bool splice) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await connectRelay(time, withSplice(splice));
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;

  const auto up = patternBytes(3 * 1024 * 1024 + 17, 1);
  const auto down = patternBytes(5 * 1024 * 1024 + 3, 2);
  auto deviceReads = testing::spawnTask(executor, readToEnd(deviceSide));
  auto clientReads = testing::spawnTask(executor, readToEnd(relay.client));
  co_await writeAll(relay.client, up);
  if (splice) {
    // The kernel may have taken all of `up` before the pair read its first chunk.
    std::function<bool()> grown = [] { return RelayPair::grownPipes() >= 1; };
    co_await testing::eventually(grown);
  } else {
    EXPECT_EQ(RelayPair::grownPipes(), 0u);
  }
  relay.client->shutdown(tcp::socket::shutdown_send);
  co_await writeAll(deviceSide, down);
  deviceSide->shutdown(tcp::socket::shutdown_send);

  auto atDevice = co_await deviceReads->wait();
  auto atClient = co_await clientReads->wait();
  EXPECT_EQ(atDevice.end, asio::error::eof);
  EXPECT_EQ(atClient.end, asio::error::eof);
  EXPECT_TRUE(atDevice.bytes == up) << "device got " << atDevice.bytes.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(atClient.bytes == down) << "client got " << atClient.bytes.size() << " of " << down.size() << " bytes";
  co_await closedOnce(relay.closes);
  EXPECT_EQ(RelayPair::grownPipes(), 0u);
}

TEST_P(RelayPairTest, RelaysBytesBothWaysExactly) { loop.run(relaysBytesExactly(time, GetParam())); }

// A bulk transfer that the reader has taken in full leaves the direction waiting for more: a
// short message then still arrives at once, and so does the next bulk transfer and its end.
asio::awaitable<void> bulkThenQuiet(std::shared_ptr<VirtualTime> time, bool splice) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await connectRelay(time, withSplice(splice));
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;

  const auto bulk = patternBytes(1024 * 1024, 4);
  {
    auto reads = testing::spawnTask(executor, readExactly(deviceSide, bulk.size()));
    co_await writeAll(relay.client, bulk);
    const bool same = co_await reads->wait() == bulk;
    EXPECT_TRUE(same);
  }
  co_await writeAll(relay.client, "ping");
  EXPECT_EQ(co_await readExactly(deviceSide, 4), "ping");

  auto rest = testing::spawnTask(executor, readToEnd(deviceSide));
  co_await writeAll(relay.client, bulk);
  relay.client->shutdown(tcp::socket::shutdown_send);
  auto got = co_await rest->wait();
  EXPECT_TRUE(got.bytes == bulk) << "device got " << got.bytes.size() << " of " << bulk.size() << " bytes";
  EXPECT_EQ(got.end, asio::error::eof);
  EXPECT_EQ(relay.closes->load(), 0);
}

TEST_P(RelayPairTest, ShortMessageAfterBulkTransfer) { loop.run(bulkThenQuiet(time, GetParam())); }

// One side ends its stream while the other keeps talking: the end arrives as a half-close, the
// other direction still works, and the pair closes only after both ends.
asio::awaitable<void> halfCloses(std::shared_ptr<VirtualTime> time, bool splice, bool clientEndsFirst) {
  auto connected = co_await connectRelay(time, withSplice(splice));
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;

  Socket first = clientEndsFirst ? relay.client : deviceSide;
  Socket second = clientEndsFirst ? deviceSide : relay.client;
  co_await writeAll(first, "last words");
  first->shutdown(tcp::socket::shutdown_send);
  auto heard = co_await readToEnd(second);
  EXPECT_EQ(heard.bytes, "last words");
  EXPECT_EQ(heard.end, asio::error::eof);

  co_await writeAll(second, "still here");
  EXPECT_EQ(co_await readExactly(first, 10), "still here");
  EXPECT_EQ(relay.closes->load(), 0);

  second->shutdown(tcp::socket::shutdown_send);
  auto rest = co_await readToEnd(first);
  EXPECT_EQ(rest.bytes, "");
  EXPECT_EQ(rest.end, asio::error::eof);
  co_await closedOnce(relay.closes);
}

TEST_P(RelayPairTest, ClientHalfCloseKeepsDeviceDirection) { loop.run(halfCloses(time, GetParam(), true)); }
TEST_P(RelayPairTest, DeviceHalfCloseKeepsClientDirection) { loop.run(halfCloses(time, GetParam(), false)); }

// One side resets in the middle of a transfer towards the other: the other side's connection ends
// with a reset too, never with an orderly end that would make the cut stream look complete.
asio::awaitable<void> resetCrossesThePair(std::shared_ptr<VirtualTime> time, bool splice, bool deviceResets) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await connectRelay(time, withSplice(splice));
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;

  Socket sender = deviceResets ? deviceSide : relay.client;
  Socket receiver = deviceResets ? relay.client : deviceSide;
  const auto payload = patternBytes(2 * 1024 * 1024, 3);
  auto received = testing::spawnTask(executor, readToEnd(receiver));
  co_await writeAll(sender, payload);
  sender->set_option(asio::socket_base::linger(true, 0));
  sender->close();

  auto end = co_await received->wait();
  EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  EXPECT_LE(end.bytes.size(), payload.size());
  EXPECT_TRUE(end.bytes == payload.substr(0, end.bytes.size()));
  co_await closedOnce(relay.closes);
}

TEST_P(RelayPairTest, DeviceResetReachesTheClientAsReset) { loop.run(resetCrossesThePair(time, GetParam(), true)); }
TEST_P(RelayPairTest, ClientResetReachesTheDeviceAsReset) { loop.run(resetCrossesThePair(time, GetParam(), false)); }

class RelayPairLifecycleTest : public ::testing::Test {
protected:
  TestLoop loop;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
};

// The pipes this process has open.
std::size_t openPipes() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("pipe:")) ++count;
  }
  return count;
}

// Receive buffers grow to tens of MiB on their own; with fixed ones of 256 KiB the backed-up
// pair's 8 MiB cannot all sit in the kernel, and the pair must hold some of them. Not a coroutine,
// so the options are no temporary of a co_await.
asio::awaitable<ConnectedRelay> backedUpRelay(std::shared_ptr<VirtualTime> time) {
  return connectRelay(std::move(time), RelayPair::Options{}, 256 * 1024);
}

// One pair backed up (its device reads nothing, so its direction holds bytes it cannot send) holds
// up no other pair of the thread: a second pair moves megabytes byte for byte meanwhile, then the
// first device reads all of its bytes. Once both pairs are closed no pipe of theirs is left open.
asio::awaitable<void> backedUpPairHoldsUpNoOther(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  const auto pipesBefore = openPipes();
  auto stuck = co_await backedUpRelay(time);
  auto moving = co_await connectRelay(time);

  const auto held = patternBytes(8 * 1024 * 1024, 7);
  auto heldWrites = testing::spawnTask(executor, writeAll(stuck.relay.client, held));
  // The client's bytes queue up only once the pair has stopped reading them: its direction then
  // waits to send what it holds.
  std::function<bool()> queued = [client = stuck.relay.client] {
    int unsent = 0;
    return ::ioctl(client->native_handle(), SIOCOUTQ, &unsent) == 0 && unsent >= 128 * 1024;
  };
  co_await testing::eventually(queued);

  const auto up = patternBytes(3 * 1024 * 1024 + 5, 8);
  const auto down = patternBytes(2 * 1024 * 1024 + 9, 9);
  auto deviceReads = testing::spawnTask(executor, readToEnd(moving.device));
  auto clientReads = testing::spawnTask(executor, readToEnd(moving.relay.client));
  co_await writeAll(moving.relay.client, up);
  moving.relay.client->shutdown(tcp::socket::shutdown_send);
  co_await writeAll(moving.device, down);
  moving.device->shutdown(tcp::socket::shutdown_send);
  auto atDevice = co_await deviceReads->wait();
  auto atClient = co_await clientReads->wait();
  EXPECT_TRUE(atDevice.bytes == up) << "device got " << atDevice.bytes.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(atClient.bytes == down) << "client got " << atClient.bytes.size() << " of " << down.size() << " bytes";
  co_await closedOnce(moving.relay.closes);

  auto heldReads = testing::spawnTask(executor, readToEnd(stuck.device));
  co_await heldWrites->wait();
  stuck.relay.client->shutdown(tcp::socket::shutdown_send);
  stuck.device->shutdown(tcp::socket::shutdown_send);
  auto atStuckDevice = co_await heldReads->wait();
  EXPECT_TRUE(atStuckDevice.bytes == held)
      << "device got " << atStuckDevice.bytes.size() << " of " << held.size() << " bytes";
  co_await closedOnce(stuck.relay.closes);
  EXPECT_EQ(openPipes(), pipesBefore);
  EXPECT_EQ(RelayPair::grownPipes(), 0u);
}

TEST_F(RelayPairLifecycleTest, BackedUpPairHoldsUpNoOther) { loop.run(backedUpPairHoldsUpNoOther(time)); }

// The device named by a host name rather than an address literal: the pair resolves it (every
// address it gives is tried in turn) and connects.
asio::awaitable<void> deviceByHostName(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto device = listenOn(executor, asio::ip::make_address("127.0.0.1"));
  auto mac = listenOn(executor, kMacAddress);
  auto client = co_await connectTo(mac->local_endpoint());
  auto inbound = co_await mac->async_accept(asio::use_awaitable);
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto pair = RelayPair::make(executor, std::move(inbound), "localhost", device->local_endpoint().port(),
                              [closes] { return countClose(closes); }, time, RelayPair::Options{});
  co_await pair->start();
  auto deviceSide = co_await acceptFrom(device);
  co_await writeAll(client, "by name");
  EXPECT_EQ(co_await readExactly(deviceSide, 7), "by name");
  co_await writeAll(deviceSide, "answer");
  EXPECT_EQ(co_await readExactly(client, 6), "answer");
  co_await pair->close();
  EXPECT_EQ(closes->load(), 1);
}

TEST_F(RelayPairLifecycleTest, DeviceHostNameIsResolvedThenConnected) { loop.run(deviceByHostName(time)); }

// A host name that does not resolve closes the pair, and the client's connection ends.
asio::awaitable<void> unresolvableHostName(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto mac = listenOn(executor, kMacAddress);
  auto client = co_await connectTo(mac->local_endpoint());
  auto inbound = co_await mac->async_accept(asio::use_awaitable);
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto pair = RelayPair::make(executor, std::move(inbound), "no-such-device.invalid", 9,
                              [closes] { return countClose(closes); }, time, RelayPair::Options{});
  co_await pair->start();
  // A resolver that asks a name server may take its own time-outs to give up.
  std::function<bool()> closed = [closes] { return closes->load() == 1; };
  co_await testing::eventually(closed, std::chrono::seconds(40));
  EXPECT_TRUE((co_await readToEnd(client)).end);
}

TEST_F(RelayPairLifecycleTest, UnresolvableHostNameCloses) {
  loop.run(unresolvableHostName(time), std::chrono::seconds(50));
}

// A numeric device text that is not four decimal pieces names no address: it is never looked up
// (the system would read both texts as 127.0.0.2), and the pair closes without reaching the device.
asio::awaitable<void> numericTextThatIsNoAddress(std::shared_ptr<VirtualTime> time, std::string host) {
  auto executor = co_await asio::this_coro::executor;
  auto device = EchoServer::start(executor, kDeviceAddress);
  auto mac = listenOn(executor, kMacAddress);
  auto client = co_await connectTo(mac->local_endpoint());
  auto inbound = co_await mac->async_accept(asio::use_awaitable);
  auto closes = std::make_shared<std::atomic<int>>(0);
  auto pair = RelayPair::make(executor, std::move(inbound), host, device->port(),
                              [closes] { return countClose(closes); }, time, RelayPair::Options{});
  co_await pair->start();
  co_await closedOnce(closes);
  EXPECT_TRUE((co_await readToEnd(client)).end);
  EXPECT_EQ(device->accepted(), 0);
  device->stop();
}

TEST_F(RelayPairLifecycleTest, NumericTextThatIsNoAddressIsNeverConnected) {
  for (const char* host : {"0x7f.0.0.2", "127.2"}) {
    SCOPED_TRACE(host);
    loop.run(numericTextThatIsNoAddress(time, host));
  }
}

// The device resets while the client is still sending: both connections go, even though the
// client's direction was still busy.
asio::awaitable<void> deviceResets(std::shared_ptr<VirtualTime> time) {
  auto connected = co_await connectRelay(time);
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;
  co_await writeAll(relay.client, "ping");
  EXPECT_EQ(co_await readExactly(deviceSide, 4), "ping");
  deviceSide->set_option(asio::socket_base::linger(true, 0));
  deviceSide->close();

  auto end = co_await readToEnd(relay.client);
  EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  co_await closedOnce(relay.closes);
}

TEST_F(RelayPairLifecycleTest, DeviceResetClosesBothSides) { loop.run(deviceResets(time)); }

// The client ends its request and then resets while the device, having read it, stays silent:
// the pair closes at once and the device's connection ends with a reset.
asio::awaitable<void> clientResetsWhileDeviceSilent(std::shared_ptr<VirtualTime> time) {
  auto connected = co_await connectRelay(time);
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;
  co_await writeAll(relay.client, "request");
  relay.client->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(co_await readExactly(deviceSide, 7), "request");
  relay.client->set_option(asio::socket_base::linger(true, 0));
  relay.client->close();

  co_await closedOnce(relay.closes);
  EXPECT_TRUE(time->now() == TimeSource::TimePoint{});
  // The device already has the client's end; its connection is gone, so its answer fails.
  std::error_code ec;
  co_await asio::async_write(*deviceSide, asio::buffer(std::string("answer")),
                             asio::redirect_error(asio::use_awaitable, ec));
  EXPECT_TRUE(ec == asio::error::connection_reset || ec == asio::error::broken_pipe) << ec.message();
}

TEST_F(RelayPairLifecycleTest, ClientResetAfterItsEndClosesAtOnce) { loop.run(clientResetsWhileDeviceSilent(time)); }

// The client resets while the device has not answered yet: the pair closes at once, without
// waiting for the lifetime check.
asio::awaitable<void> clientResetsWhileConnecting(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto device = listenOn(executor, kDeviceAddress, 0, 0);
  auto filler = co_await connectTo(device->local_endpoint());  // fills the backlog of one
  auto relay = co_await makeRelay(time, device->local_endpoint().port(), {});
  co_await relay.pair->start();
  relay.client->set_option(asio::socket_base::linger(true, 0));
  relay.client->close();
  co_await closedOnce(relay.closes);
  EXPECT_TRUE(time->now() == TimeSource::TimePoint{});
}

TEST_F(RelayPairLifecycleTest, ClientResetWhileConnectingCloses) { loop.run(clientResetsWhileConnecting(time)); }

// The client has sent its bytes and ended its stream before the device is reached: that end is
// not a failure; the bytes and the end reach the device, and the device's answer the client.
asio::awaitable<void> clientEndsBeforeReady(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto device = listenOn(executor, kDeviceAddress);
  auto relay = co_await makeRelay(time, device->local_endpoint().port(), {});
  co_await writeAll(relay.client, "early");
  relay.client->shutdown(tcp::socket::shutdown_send);
  co_await relay.pair->start();
  auto deviceSide = co_await acceptFrom(device);
  auto heard = co_await readToEnd(deviceSide);
  EXPECT_EQ(heard.bytes, "early");
  EXPECT_EQ(heard.end, asio::error::eof);
  co_await writeAll(deviceSide, "answer");
  deviceSide->shutdown(tcp::socket::shutdown_send);
  auto answer = co_await readToEnd(relay.client);
  EXPECT_EQ(answer.bytes, "answer");
  EXPECT_EQ(answer.end, asio::error::eof);
  co_await closedOnce(relay.closes);
}

TEST_F(RelayPairLifecycleTest, ClientEndBeforeReadyIsRelayed) { loop.run(clientEndsBeforeReady(time)); }

// A ready pair lives while bytes move and closes 600 s after the last ones moved, at the first
// check that sees the limit passed; both connections end with a reset.
asio::awaitable<void> idlePairCloses(std::shared_ptr<VirtualTime> time) {
  auto connected = co_await connectRelay(time);
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;
  // A byte through the pair shows it ready before virtual time moves.
  co_await writeAll(relay.client, "r");
  EXPECT_EQ(co_await readExactly(deviceSide, 1), "r");

  // Activity at 300 s moves the deadline to 900 s; the check at 305 s may still see the kernel's
  // part of it (the byte's acknowledgement) and move it to 905 s.
  for (int i = 0; i < 60; ++i) co_await testing::advanceWhenPending(*time, 1, 5s);
  co_await writeAll(relay.client, "x");
  EXPECT_EQ(co_await readExactly(deviceSide, 1), "x");
  for (int i = 0; i < 119; ++i) co_await testing::advanceWhenPending(*time, 1, 5s);
  EXPECT_EQ(relay.closes->load(), 0);
  co_await testing::advanceWhenPending(*time, 1, 5s);
  // Closed at 900 s, or checking again.
  std::function<bool()> settled = [time, closes = relay.closes] { return closes->load() == 1 || time->pendingTimers() == 1; };
  co_await testing::eventually(settled);
  if (relay.closes->load() == 0) co_await testing::advanceWhenPending(*time, 1, 5s);
  co_await closedOnce(relay.closes);
  for (const auto& side : {deviceSide, relay.client}) {
    auto end = co_await readToEnd(side);
    EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  }
}

TEST_F(RelayPairLifecycleTest, IdleForTenMinutesCloses) { loop.run(idlePairCloses(time)); }

// close() from the owner, twice and while reads are pending, runs the close action once and resets
// both connections; a later start() does nothing.
asio::awaitable<void> ownerCloses(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await connectRelay(time);
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;
  co_await writeAll(relay.client, "a");
  EXPECT_EQ(co_await readExactly(deviceSide, 1), "a");

  auto first = testing::spawnTask(executor, relay.pair->close());
  auto second = testing::spawnTask(executor, relay.pair->close());
  co_await first->wait();
  co_await second->wait();
  co_await relay.pair->close();
  co_await relay.pair->start();
  EXPECT_EQ(relay.closes->load(), 1);
  for (const auto& side : {relay.client, deviceSide}) {
    auto end = co_await readToEnd(side);
    EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  }
}

TEST_F(RelayPairLifecycleTest, CloseIsIdempotent) { loop.run(ownerCloses(time)); }

// A pair closed before it starts never connects to the device.
asio::awaitable<void> closedBeforeStart(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto device = listenOn(executor, kDeviceAddress);
  auto relay = co_await makeRelay(time, device->local_endpoint().port(), {});
  co_await relay.pair->close();
  co_await relay.pair->start();
  EXPECT_EQ(relay.closes->load(), 1);
  EXPECT_TRUE((co_await readToEnd(relay.client)).end);
  device->non_blocking(true);
  std::error_code ec;
  device->accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(time->pendingTimers(), 0u);
}

TEST_F(RelayPairLifecycleTest, StartAfterCloseDoesNothing) { loop.run(closedBeforeStart(time)); }

// A pair its owner drops without closing resets its connections but runs no close action.
asio::awaitable<void> releasedPair(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await connectRelay(time);
  auto& relay = connected.relay;
  auto& deviceSide = connected.device;
  co_await writeAll(relay.client, "a");
  EXPECT_EQ(co_await readExactly(deviceSide, 1), "a");
  std::weak_ptr<RelayPair> weak = relay.pair;
  relay.pair.reset();
  std::function<bool()> released = [weak] { return weak.expired(); };
  co_await testing::eventually(released);
  for (const auto& side : {relay.client, deviceSide}) {
    auto end = co_await readToEnd(side);
    EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  }
  EXPECT_EQ(relay.closes->load(), 0);
}

TEST_F(RelayPairLifecycleTest, ReleasedPairEndsItsConnections) { loop.run(releasedPair(time)); }

// The work start() returns owns the pair: the owner may spawn it and let go at once (as the
// forwarder does on a multi-threaded executor) and the pair is still there when the work runs.
asio::awaitable<void> startWorkOwnsThePair(std::shared_ptr<VirtualTime> time) {
  auto executor = co_await asio::this_coro::executor;
  auto device = listenOn(executor, kDeviceAddress);
  auto relay = co_await makeRelay(time, device->local_endpoint().port(), {});
  auto work = relay.pair->start();
  std::weak_ptr<RelayPair> weak = relay.pair;
  relay.pair.reset();
  EXPECT_FALSE(weak.expired());
  co_await std::move(work);
  // Nobody holds the pair after its start: it resets the client's connection without a close
  // action.
  std::function<bool()> released = [weak] { return weak.expired(); };
  co_await testing::eventually(released);
  const auto end = co_await readToEnd(relay.client);
  EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  EXPECT_EQ(relay.closes->load(), 0);
}

TEST_F(RelayPairLifecycleTest, StartWorkOwnsThePair) { loop.run(startWorkOwnsThePair(time)); }

// ---- with a clock that runs and the kernel's own socket buffers ----------------------------------

// What the device sends, over and over: a client in these tests reads less than one round.
const std::string& endlessStream() {
  static const std::string bytes = patternBytes(16 * 1024 * 1024, 11);
  return bytes;
}

// Sends until the connection fails; the buffers between the device and a client that stopped
// reading take tens of megabytes (receive buffers grow to 32 MiB here), far less than 16 rounds.
asio::awaitable<std::error_code> sendEndlessStream(Socket device) {
  std::error_code ec;
  for (int round = 0; round < 16 && !ec; ++round) {
    co_await asio::async_write(*device, asio::buffer(endlessStream()), asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A pair on a thread of `threads`, timed by a clock that runs, between a client and a device that
// keep the buffers the kernel gives them; the device sends `endlessStream()` until it is cut off.
struct LiveRelay {
  Socket client;
  std::shared_ptr<RelayPair> pair;
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<OneShot<std::error_code>> deviceEnd;  // how the device's sending ended
};

asio::awaitable<LiveRelay> liveRelay(std::shared_ptr<ForwardingThreads> threads, RelayPair::Options options) {
  auto executor = co_await asio::this_coro::executor;
  auto device = listenOn(executor, kDeviceAddress);
  auto mac = listenOn(executor, kMacAddress);
  LiveRelay live;
  live.client = co_await connectTo(mac->local_endpoint());
  auto inbound = co_await mac->async_accept(asio::use_awaitable);
  live.pair = RelayPair::make(threads->place(), std::move(inbound), kDeviceAddress.to_string(),
                              device->local_endpoint().port(), [closes = live.closes] { return countClose(closes); },
                              std::make_shared<RealTimeSource>(executor), options);
  co_await live.pair->start();
  live.deviceEnd = testing::spawnTask(executor, sendEndlessStream(co_await acceptFrom(device)));
  co_return live;
}

// Takes `rate` bytes a second from the client's socket for `span`, in steps of 100 ms. `end` is
// set when the connection ended meanwhile.
asio::awaitable<Received> readPaced(Socket client, std::size_t rate, std::chrono::milliseconds span) {
  Received got;
  std::array<char, 65536> chunk;
  const auto start = std::chrono::steady_clock::now();
  for (auto elapsed = 0ms; elapsed < span;
       elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)) {
    const std::size_t due = rate * static_cast<std::size_t>(elapsed.count()) / 1000;
    while (got.bytes.size() < due) {
      std::error_code ec;
      const auto n = co_await client->async_read_some(
          asio::buffer(chunk.data(), std::min(chunk.size(), due - got.bytes.size())),
          asio::redirect_error(asio::use_awaitable, ec));
      got.bytes.append(chunk.data(), n);
      if (ec) {
        got.end = ec;
        co_return got;
      }
    }
    co_await pause(100ms);
  }
  co_return got;
}

bool isStreamStart(const std::string& bytes) { return endlessStream().compare(0, bytes.size(), bytes) == 0; }

// A client reading 20 KB/s, through an idle limit of 10 s, on one forwarding thread and on
// several, spliced and copied. The kernel's send buffer towards the client grows to megabytes
// and takes the pair's sends at once, so the pair itself sends less than once a minute at this pace.
// In between, the kernel moves bytes each time the client has freed about 93 KiB (its window
// opens by whole 64 KiB loopback segments): every 5 s here. A slower reader moves nothing at any
// layer for longer than that.
struct SlowReaderCase {
  unsigned threads;
  bool splice;
  bool stops;  // stops reading after 6 s
  std::string name() const {
    return std::to_string(threads) + " thread(s), " + (splice ? "splice" : "copy") + (stops ? ", stops" : ", steady");
  }
};

struct SlowReaderOutcome {
  Received whileReading;   // `end` set when the pair was cut while the client read
  Received afterStopping;  // what the client drains once the pair has cut it
};

asio::awaitable<SlowReaderOutcome> slowReader(LiveRelay relay, bool stops) {
  SlowReaderOutcome outcome;
  outcome.whileReading = co_await readPaced(relay.client, 20 * 1000, stops ? 6s : 30s);
  if (stops && !outcome.whileReading.end) {
    std::function<bool()> cut = [closes = relay.closes] { return closes->load() == 1; };
    co_await testing::eventually(cut, 20s);
    outcome.afterStopping = co_await readToEnd(relay.client);
  }
  co_return outcome;
}

// All at once, so the whole takes 30 s: a steady reader is never cut; one that stops is cut once
// nothing has moved for the limit, drains what reached it and then reads a reset, not an end
// that would make the cut stream look complete, and the device's sending ends with a reset too.
asio::awaitable<void> slowReaders() {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<ForwardingThreads>> pools;  // declared first: they must go last
  std::vector<SlowReaderCase> cases;
  std::vector<LiveRelay> relays;
  std::vector<std::shared_ptr<OneShot<SlowReaderOutcome>>> readers;
  for (unsigned count : {1u, 3u}) {
    auto threads = pools.emplace_back(ForwardingThreads::start(count));
    for (bool splice : {true, false}) {
      for (bool stops : {false, true}) {
        auto options = withSplice(splice);
        options.checkInterval = 1s;
        options.idleLimit = 10s;
        cases.push_back({count, splice, stops});
        relays.push_back(co_await liveRelay(threads, options));
        readers.push_back(testing::spawnTask(executor, slowReader(relays.back(), stops)));
      }
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto name = cases[i].name();
    const auto got = co_await readers[i]->wait();
    EXPECT_FALSE(got.whileReading.end) << name << ": cut after " << got.whileReading.bytes.size()
                                       << " bytes: " << got.whileReading.end.message();
    EXPECT_GE(got.whileReading.bytes.size(), cases[i].stops ? 20 * 1000 * 5 : 20 * 1000 * 29) << name;
    const auto all = got.whileReading.bytes + got.afterStopping.bytes;
    EXPECT_TRUE(isStreamStart(all)) << name;
    if (cases[i].stops) {
      EXPECT_EQ(got.afterStopping.end, asio::error::connection_reset) << name << ": " << got.afterStopping.end.message();
      const auto deviceEnd = co_await relays[i].deviceEnd->wait();
      EXPECT_TRUE(deviceEnd == asio::error::connection_reset || deviceEnd == asio::error::broken_pipe)
          << name << ": " << deviceEnd.message();
    } else {
      EXPECT_EQ(relays[i].closes->load(), 0) << name;
      co_await relays[i].pair->close();
      co_await relays[i].deviceEnd->wait();
    }
  }
}

TEST(RelayPairLiveTest, SlowReaderIsCutOnlyOnceItStops) {
  TestLoop loop;
  loop.run(slowReaders(), 60s);
}

// A device that refuses the connection, and one that never answers it (its accept queue is
// full), with a not-ready limit of 2 s: the client's connection ends with a reset, the refused one
// at once, the unanswered one at the first check after the limit.
asio::awaitable<void> unreachableDevice(bool refuses) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<tcp::acceptor> device;
  Socket filler;
  std::uint16_t port;
  if (refuses) {
    port = listenOn(executor, kDeviceAddress)->local_endpoint().port();  // closed again: refuses
  } else {
    device = listenOn(executor, kDeviceAddress, 0, 0);
    filler = co_await connectTo(device->local_endpoint());  // fills the backlog of one
    port = device->local_endpoint().port();
  }
  RelayPair::Options options;
  options.checkInterval = 500ms;
  options.notReadyLimit = 2s;
  const auto started = std::chrono::steady_clock::now();
  auto relay = co_await makeRelay(std::make_shared<RealTimeSource>(executor), port, options);
  co_await relay.pair->start();
  auto end = co_await readToEnd(relay.client);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(end.bytes, "");
  EXPECT_EQ(end.end, asio::error::connection_reset) << end.end.message();
  if (refuses) {
    EXPECT_LT(elapsed, 2s);
  } else {
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 5s);
  }
  co_await closedOnce(relay.closes);
}

TEST(RelayPairLiveTest, UnreachableDeviceResetsTheClient) {
  TestLoop loop;
  for (bool refuses : {true, false}) {
    SCOPED_TRACE(refuses ? "refused" : "never answers");
    loop.run(unreachableDevice(refuses));
  }
}

}  // namespace
}  // namespace wayferry
