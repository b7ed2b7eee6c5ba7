#include "kit/bridge/forwarding/socket_listener.hpp"

#include "kit/core/error.hpp"

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace wayferry {
namespace {

// How long accepting pauses after running out of descriptors or memory, so the pending connection
// does not turn the accept loop into a busy spin.
constexpr std::chrono::milliseconds kAcceptBackOff(100);

enum class AcceptError { none, connection, resources, listener };

// Errors that concern only the connection being accepted, or a shortage that passes, leave the
// listening socket working; anything else is the listening socket's own failure.
AcceptError classify(std::error_code ec) {
  if (!ec) return AcceptError::none;
  if (ec.category() != asio::error::get_system_category()) return AcceptError::listener;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::resources;
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptError::connection;
    default:
      return AcceptError::listener;
  }
}

class SocketListener final : public StreamListener, public std::enable_shared_from_this<SocketListener> {
public:
  SocketListener(asio::any_io_executor executor, asio::ip::tcp::endpoint endpoint)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        acceptor_(strand_),
        backOff_(strand_),
        endpoint_(endpoint) {}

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
    asio::post(strand_, [self = shared_from_this()] {
      self->backOff_.cancel();
      self->report(ListenerState::cancelled, {});
    });
  }

private:
  // 1. open, allow address reuse (never port sharing), bind, listen; 2. report ready or failed;
  // 3. accept until cancelled or the listening socket fails.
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

  // A failed accept of one connection drops that connection only; a shortage of descriptors or
  // memory pauses accepting briefly; an error of the listening socket fails the listener.
  void acceptNext() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    std::weak_ptr<SocketListener> weak = shared_from_this();
    acceptor_.async_accept(executor_, [weak](std::error_code ec, asio::ip::tcp::socket socket) {
      auto self = weak.lock();
      if (!self) return;
      const AcceptError kind = classify(ec);
      {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_) return;
        if (kind == AcceptError::listener) {
          std::error_code ignored;
          self->acceptor_.close(ignored);
          self->cancelled_ = true;
        }
      }
      switch (kind) {
        case AcceptError::listener:
          self->report(ListenerState::failed, ec);
          return;
        case AcceptError::resources:
          self->acceptAfterBackOff();
          return;
        case AcceptError::connection:
          break;
        case AcceptError::none:
          if (self->connectionHandler_) self->connectionHandler_(std::move(socket));
          break;
      }
      self->acceptNext();
    });
  }

  void acceptAfterBackOff() {
    std::weak_ptr<SocketListener> weak = shared_from_this();
    backOff_.expires_after(kAcceptBackOff);
    backOff_.async_wait([weak](std::error_code ec) {
      auto self = weak.lock();
      if (self && !ec) self->acceptNext();
    });
  }

  void report(ListenerState state, std::error_code ec) {
    if (stateHandler_) stateHandler_(state, ec);
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  std::mutex mutex_;  // guards the acceptor and the two flags: cancel() may come from any thread
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer backOff_;  // strand only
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
