#pragma once
// Loopback helpers for the forwarding tests: the Mac side listens on 127.0.0.1, the device side on
// 127.0.0.2 (both local on Linux). Server ports are random, below the kernel's ephemeral range:
// the forwarder listens on the device's port number on 127.0.0.1, and there a port of the
// ephemeral range may be held by some client socket (or its TIME_WAIT) of a parallel test.

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"

namespace wayferry::forwarding_testing {

using asio::ip::tcp;
using asio::ip::udp;

inline const asio::ip::address kMacAddress = asio::ip::make_address("127.0.0.1");
inline const asio::ip::address kDeviceAddress = asio::ip::make_address("127.0.0.2");

// Deterministic bytes that differ from position to position and from seed to seed.
inline std::string patternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

using Socket = std::shared_ptr<tcp::socket>;

inline asio::awaitable<Socket> connectTo(tcp::endpoint endpoint) {
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  co_await socket->async_connect(endpoint, asio::use_awaitable);
  co_return socket;
}

inline asio::awaitable<Socket> acceptFrom(std::shared_ptr<tcp::acceptor> acceptor) {
  co_return std::make_shared<tcp::socket>(co_await acceptor->async_accept(asio::use_awaitable));
}

inline asio::awaitable<void> writeAll(Socket socket, std::string bytes) {
  co_await asio::async_write(*socket, asio::buffer(bytes), asio::use_awaitable);
}

inline asio::awaitable<std::string> readExactly(Socket socket, std::size_t size) {
  std::string bytes(size, '\0');
  co_await asio::async_read(*socket, asio::buffer(bytes), asio::use_awaitable);
  co_return bytes;
}

struct Received {
  std::string bytes;
  std::error_code end;  // eof for an orderly end, another error for a reset
};

// Everything up to the end of the stream (or the first error).
inline asio::awaitable<Received> readToEnd(Socket socket) {
  Received received;
  std::array<char, 65536> chunk;
  for (;;) {
    std::error_code ec;
    auto n = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    received.bytes.append(chunk.data(), n);
    if (ec) {
      received.end = ec;
      co_return received;
    }
  }
}

// A random port in 20000-32767, outside the ephemeral range, so no client socket holds it.
inline std::uint16_t randomPort() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32767)(generator));
}

// A listener on `port`, or on a free random port (see randomPort) when `port` is 0.
inline std::shared_ptr<tcp::acceptor> listenOn(asio::any_io_executor executor, asio::ip::address address,
                                               std::uint16_t port = 0, int backlog = 64) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    tcp::endpoint endpoint(address, port != 0 ? port : randomPort());
    std::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(backlog, ec);
    if (!ec) return acceptor;
    if (port != 0) throw std::system_error(ec, "listen");
  }
  throw std::runtime_error("no free port");
}

// A UDP socket on `port`, or on a free random port when `port` is 0.
inline udp::socket bindUDP(asio::any_io_executor executor, asio::ip::address address, std::uint16_t port = 0) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    udp::socket socket(executor);
    udp::endpoint endpoint(address, port != 0 ? port : randomPort());
    std::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) return socket;
    if (port != 0) throw std::system_error(ec, "bind");
  }
  throw std::runtime_error("no free port");
}

// A TCP server on the device side that echoes every connection until its end, then ends its own
// side. Counts the connections it accepted.
class EchoServer : public std::enable_shared_from_this<EchoServer> {
public:
  // The server's sockets live on a strand of their own, so stop() may come from any thread.
  static std::shared_ptr<EchoServer> start(asio::any_io_executor executor, asio::ip::address address,
                                           std::uint16_t port = 0) {
    auto strand = asio::make_strand(executor);
    auto server = std::make_shared<EchoServer>(listenOn(strand, address, port));
    server->port_ = server->acceptor_->local_endpoint().port();
    asio::co_spawn(strand, acceptLoop(server), [](std::exception_ptr) {});
    return server;
  }
  explicit EchoServer(std::shared_ptr<tcp::acceptor> acceptor) : acceptor_(std::move(acceptor)) {}

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  void stop() {
    asio::post(acceptor_->get_executor(), [acceptor = acceptor_] {
      std::error_code ignored;
      acceptor->close(ignored);
    });
  }

private:
  static asio::awaitable<void> acceptLoop(std::shared_ptr<EchoServer> self) {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(co_await self->acceptor_->async_accept(asio::use_awaitable));
      ++self->accepted_;
      asio::co_spawn(socket->get_executor(), echo(socket), [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<void> echo(Socket socket) {
    std::array<char, 65536> chunk;
    for (;;) {
      std::error_code ec;
      auto n = co_await socket->async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (n > 0) co_await asio::async_write(*socket, asio::buffer(chunk.data(), n), asio::use_awaitable);
      if (ec) break;
    }
    socket->shutdown(tcp::socket::shutdown_send);
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
};

// A UDP server on the device side that answers every datagram with "echo:" and the datagram, and
// remembers the source port of each.
class UdpEchoServer : public std::enable_shared_from_this<UdpEchoServer> {
public:
  // The socket lives on a strand of its own, so stop() may come from any thread.
  static std::shared_ptr<UdpEchoServer> start(asio::any_io_executor executor, asio::ip::address address,
                                              std::uint16_t port = 0) {
    auto strand = asio::make_strand(executor);
    auto server = std::make_shared<UdpEchoServer>(bindUDP(strand, address, port));
    asio::co_spawn(strand, loop(server), [](std::exception_ptr) {});
    return server;
  }
  explicit UdpEchoServer(udp::socket socket) : socket_(std::move(socket)), port_(socket_.local_endpoint().port()) {}

  std::uint16_t port() const { return port_; }
  std::vector<std::uint16_t> sourcePorts() const {
    std::lock_guard lock(mutex_);
    return sourcePorts_;
  }
  void stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->socket_.close(ignored);
    });
  }

private:
  static asio::awaitable<void> loop(std::shared_ptr<UdpEchoServer> self) {
    std::array<char, 65536> datagram;
    for (;;) {
      udp::endpoint from;
      auto n = co_await self->socket_.async_receive_from(asio::buffer(datagram), from, asio::use_awaitable);
      {
        std::lock_guard lock(self->mutex_);
        self->sourcePorts_.push_back(from.port());
      }
      std::string reply = "echo:" + std::string(datagram.data(), n);
      co_await self->socket_.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
    }
  }

  udp::socket socket_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> sourcePorts_;
};

}  // namespace wayferry::forwarding_testing
