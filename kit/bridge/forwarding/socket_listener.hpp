#pragma once
// The TCP listening endpoint that the port forwarder drives, kept behind a small interface so the
// forwarder's logic can run against a scripted listener in tests.
//
// A listener is created idle. `start()` binds it and reports its states through the state handler;
// every accepted connection goes to the connection handler. Handlers run on the listener's
// executor, never inside `start()` or `cancel()`. When `cancel()` returns the listener holds its
// port no more and accepts nothing more; it reports `cancelled` once. `cancel()` may be called from
// any thread.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace wayferry {

enum class ListenerState { setup, waiting, ready, failed, cancelled };

class StreamListener {
public:
  // `error` is set only with `failed`.
  using StateHandler = std::function<void(ListenerState state, std::error_code error)>;
  using ConnectionHandler = std::function<void(asio::ip::tcp::socket connection)>;

  virtual ~StreamListener() = default;
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void setNewConnectionHandler(ConnectionHandler handler) = 0;
  virtual void start() = 0;
  virtual void cancel() = 0;
};

class StreamListenerFactory {
public:
  virtual ~StreamListenerFactory() = default;
  // Throws a `wayferry::Error` when no listener can be made for this address (it is not an IPv4
  // or IPv6 address literal).
  virtual std::shared_ptr<StreamListener> makeListener(const std::string& localAddress, std::uint16_t port) = 0;
};

// Real listeners: bound to (localAddress, port) with SO_REUSEADDR, handlers on `executor`.
std::shared_ptr<StreamListenerFactory> makeSocketListenerFactory(asio::any_io_executor executor);

}  // namespace wayferry
