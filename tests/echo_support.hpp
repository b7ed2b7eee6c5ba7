#pragma once
// Echo servers and clients for end-to-end tests on the test network: every loop is bounded.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/dnssd/testing/testnet_support.hpp"

namespace wayferry::echo {

using asio::ip::tcp;
using asio::ip::udp;

inline constexpr int maxEchoes = 1000;  // every server loop is bounded

inline asio::awaitable<void> echoSession(tcp::socket socket) {
  std::array<char, 2048> buffer;
  try {
    for (int i = 0; i < maxEchoes; ++i) {
      const auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::use_awaitable);
    }
  } catch (const std::system_error&) {
  }
}

inline asio::awaitable<void> tcpEcho(std::shared_ptr<tcp::acceptor> acceptor) {
  try {
    for (int i = 0; i < maxEchoes; ++i) {
      auto socket = co_await acceptor->async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor->get_executor(), echoSession(std::move(socket)), asio::detached);
    }
  } catch (const std::system_error&) {
  }
}

inline asio::awaitable<void> udpEcho(std::shared_ptr<udp::socket> socket) {
  std::array<char, 2048> buffer;
  try {
    for (int i = 0; i < maxEchoes; ++i) {
      udp::endpoint from;
      const auto n = co_await socket->async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      co_await socket->async_send_to(asio::buffer(buffer.data(), n), from, asio::use_awaitable);
    }
  } catch (const std::system_error&) {
  }
}

inline asio::awaitable<std::string> tcpRoundTrip(std::string address, std::uint16_t port, std::string payload) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address(address), port}, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(payload), asio::use_awaitable);
  std::string reply(payload.size(), '\0');
  co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  co_return reply;
}

// Sends until a reply arrives, at most three times, waiting a second for each.
inline asio::awaitable<std::string> udpRoundTrip(std::string address, std::uint16_t port, std::string payload) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor, udp::v4());
  const udp::endpoint target(asio::ip::make_address(address), port);
  std::array<char, 2048> buffer;
  using namespace asio::experimental::awaitable_operators;
  for (int attempt = 0; attempt < 3; ++attempt) {
    co_await socket.async_send_to(asio::buffer(payload), target, asio::use_awaitable);
    asio::steady_timer timer(executor, std::chrono::seconds(1));
    udp::endpoint from;
    const auto result = co_await (socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable) ||
                                  timer.async_wait(asio::use_awaitable));
    if (result.index() == 0) co_return std::string(buffer.data(), std::get<0>(result));
  }
  co_return std::string();
}

// A port of the Mac's address that nobody holds: a TCP listener (with address reuse, so connections
// in TIME_WAIT do not count) and a UDP socket (without) can both bind it.
inline bool portIsFree(asio::io_context& context, const std::string& address, std::uint16_t port) {
  std::error_code error;
  tcp::acceptor acceptor(context);
  acceptor.open(tcp::v4(), error);
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  acceptor.bind({asio::ip::make_address(address), port}, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return false;
  udp::socket socket(context);
  socket.open(udp::v4(), error);
  socket.bind({asio::ip::make_address(address), port}, error);
  return !error;
}

// TCP and UDP echoes in the device's network namespace: each port, chosen there, is served by
// both. Closed by close() or when the object goes away; declare it after the loop that runs it.
class DeviceEchoes {
public:
  DeviceEchoes() = default;
  DeviceEchoes(const DeviceEchoes&) = delete;
  DeviceEchoes& operator=(const DeviceEchoes&) = delete;
  ~DeviceEchoes() { close(); }

  // Starts `count` echo ports on `address` with sockets of the namespace at `netnsPath`.
  void start(asio::io_context& context, const std::string& netnsPath, const std::string& address, int count = 3) {
    for (int i = 0; i < count; ++i) {
      auto acceptor = std::make_shared<tcp::acceptor>(context);
      acceptor->assign(tcp::v4(), testnet::socketInNamespace(netnsPath, AF_INET, SOCK_STREAM));
      acceptors_.push_back(acceptor);
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind({asio::ip::make_address(address), 0});
      acceptor->listen();
      const auto port = acceptor->local_endpoint().port();
      auto datagrams = std::make_shared<udp::socket>(context);
      datagrams->assign(udp::v4(), testnet::socketInNamespace(netnsPath, AF_INET, SOCK_DGRAM));
      datagrams_.push_back(datagrams);
      datagrams->bind({asio::ip::make_address(address), port});
      asio::co_spawn(context, tcpEcho(acceptor), asio::detached);
      asio::co_spawn(context, udpEcho(datagrams), asio::detached);
      ports_.push_back(port);
    }
  }

  // Ends every echo: their pending accepts and receives fail and their loops return.
  void close() {
    std::error_code ignored;
    for (auto& acceptor : acceptors_) acceptor->close(ignored);
    for (auto& socket : datagrams_) socket->close(ignored);
  }

  const std::vector<std::uint16_t>& ports() const { return ports_; }

private:
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::shared_ptr<udp::socket>> datagrams_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace wayferry::echo
