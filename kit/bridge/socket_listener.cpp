#include "kit/bridge/socket_listener.hpp"

#include "kit/core/error.hpp"

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <mutex>

namespace wayferry {
namespace {

class SocketListener final : public StreamListener, public std::enable_shared_from_this<SocketListener> {
public:
  SocketListener(asio::any_io_executor executor, asio::ip::tcp::endpoint endpoint)
      : executor_(executor), strand_(asio::make_strand(executor)), acceptor_(strand_), endpoint_(endpoint) {}

  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void setNewConnectionHandler(ConnectionHandler handler) override { connectionHandler_ = std::move(handler); }

  void start() override {
    asio::post(strand_, [self = shared_from_this()] { self->open(); });
  }

  // Closes the socket before returning, so the port is free for a new listener at once.
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      std::error_code ignored;
      acceptor_.close(ignored);
    }
    asio::post(strand_, [self = shared_from_this()] { self->report(ListenerState::cancelled, {}); });
  }

private:
  // 1. open, allow address reuse (never port sharing), bind, listen; 2. report ready or failed;
  // 3. accept until cancelled or an accept fails.
  void open() {
    std::error_code ec;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_ || started_) return;
      started_ = true;
      acceptor_.open(endpoint_.protocol(), ec);
      if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor_.bind(endpoint_, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        std::error_code ignored;
        acceptor_.close(ignored);
        cancelled_ = true;
      }
    }
    report(ListenerState::setup, {});
    if (ec) {
      report(ListenerState::failed, ec);
      return;
    }
    report(ListenerState::ready, {});
    acceptNext();
  }

  void acceptNext() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    std::weak_ptr<SocketListener> weak = shared_from_this();
    acceptor_.async_accept(executor_, [weak](std::error_code ec, asio::ip::tcp::socket socket) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_) return;
        if (ec) {
          std::error_code ignored;
          self->acceptor_.close(ignored);
          self->cancelled_ = true;
        }
      }
      if (ec) {
        self->report(ListenerState::failed, ec);
        return;
      }
      if (self->connectionHandler_) self->connectionHandler_(std::move(socket));
      self->acceptNext();
    });
  }

  void report(ListenerState state, std::error_code ec) {
    if (stateHandler_) stateHandler_(state, ec);
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::mutex mutex_;  // guards the acceptor and the two flags: cancel() may come from any thread
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  StateHandler stateHandler_;
  ConnectionHandler connectionHandler_;
  bool started_ = false;
  bool cancelled_ = false;
};

class SocketListenerFactory final : public StreamListenerFactory {
public:
  explicit SocketListenerFactory(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::shared_ptr<StreamListener> makeListener(const std::string& localAddress, std::uint16_t port) override {
    std::error_code ec;
    auto address = asio::ip::make_address(localAddress, ec);
    if (ec) throw Error("tcp/" + std::to_string(port) + ": " + ec.message());
    return std::make_shared<SocketListener>(executor_, asio::ip::tcp::endpoint(address, port));
  }

private:
  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<StreamListenerFactory> makeSocketListenerFactory(asio::any_io_executor executor) {
  return std::make_shared<SocketListenerFactory>(std::move(executor));
}

}  // namespace wayferry
