#include "kit/bridge/relay_pair.hpp"


#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wayferry {
namespace {

// Chunks moved by one direction before it lets other work of the pair's strand run.
constexpr int kBurst = 16;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// splice(2) into a socket whose peer has gone raises SIGPIPE (it takes no MSG_NOSIGNAL), so the
// process ignores that signal once splicing is in use, unless it has a handler of its own.
void ignoreBrokenPipeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

void closeDescriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::shared_ptr<RelayPair> RelayPair::make(asio::any_io_executor executor, asio::ip::tcp::socket inbound,
                                           std::string outboundHost, std::uint16_t outboundPort, CloseAction onClose,
                                           std::shared_ptr<TimeSource> time, Options options) {
  return std::make_shared<RelayPair>(Private{}, std::move(executor), std::move(inbound), std::move(outboundHost),
                                     outboundPort, std::move(onClose), std::move(time), options);
}

RelayPair::RelayPair(Private, asio::any_io_executor executor, asio::ip::tcp::socket inbound, std::string outboundHost,
                     std::uint16_t outboundPort, CloseAction onClose, std::shared_ptr<TimeSource> time,
                     Options options)
    : strand_(asio::make_strand(executor)),
      inbound_(std::move(inbound)),
      outbound_(executor),
      resolver_(executor),
      outboundHost_(std::move(outboundHost)),
      outboundPort_(outboundPort),
      onClose_(std::move(onClose)),
      time_(std::move(time)),
      options_(options),
      lastActivity_(time_->now()) {
  toDevice_.fromInbound = true;
  toClient_.fromInbound = false;
}

RelayPair::~RelayPair() {
  lifetimeTimer_.cancel();
  for (Direction* d : {&toDevice_, &toClient_}) {
    closeDescriptor(d->pipeRead);
    closeDescriptor(d->pipeWrite);
  }
}

// Static, with the owner as a by-value parameter: a member coroutine would hold only `this`, and
// work spawned from it could outlive the last reference before its first step.
asio::awaitable<void> RelayPair::run(std::shared_ptr<RelayPair> self) {
  co_await asio::co_spawn(self->strand_, startOn(self), asio::use_awaitable);
}

asio::awaitable<void> RelayPair::closeOwned(std::shared_ptr<RelayPair> self) {
  co_await asio::co_spawn(self->strand_, closeOn(self), asio::use_awaitable);
}

asio::awaitable<void> RelayPair::startOn(std::shared_ptr<RelayPair> self) {
  self->startBody();
  co_return;
}

asio::awaitable<void> RelayPair::closeOn(std::shared_ptr<RelayPair> self) {
  if (self->shutDown()) co_await runOnClose(self);
}

asio::awaitable<void> RelayPair::runOnClose(std::shared_ptr<RelayPair> self) {
  if (!self->onClose_) co_return;
  try {
    co_await self->onClose_();
  } catch (...) {
    // The close action only forgets the flow; nothing of it is reported.
  }
}

// 1. nothing on a closed or started pair; 2. connect the outbound side, watching the inbound one
// for failure meanwhile; 3. start the lifetime check. Reading begins when the outbound side is
// ready.
void RelayPair::startBody() {
  if (closed_ || started_) return;
  started_ = true;
  connectOutbound();
  watchInboundWhileConnecting();
  scheduleLifetimeCheck();
}

// A client that resets while the device is still being reached closes the pair at once. Only an
// error or hang-up counts: data or an orderly end of stream from the client waits for the relay.
// Once the pair is ready its reads and sends see failures themselves, and a hang-up then may only
// mean that both sides have half-closed while data is still to be read.
void RelayPair::watchInboundWhileConnecting() {
  std::weak_ptr<RelayPair> weak = shared_from_this();
  inbound_.async_wait(asio::socket_base::wait_error, asio::bind_executor(strand_, [weak](std::error_code ec) {
                        auto self = weak.lock();
                        if (!self || self->closed_ || self->ready_ || ec == asio::error::operation_aborted) return;
                        if (ec || self->inboundFailed()) self->fail();
                        // Otherwise urgent data woke the wait: it ends without closing anything.
                      }));
  // The wait sees only what happens from now on; a reset since the accept is already there.
  if (inboundFailed()) fail();
}

bool RelayPair::inboundFailed() {
  pollfd check{inbound_.native_handle(), 0, 0};
  return ::poll(&check, 1, 0) == 1 && (check.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Every `checkInterval` until the pair closes.
void RelayPair::scheduleLifetimeCheck() {
  std::weak_ptr<RelayPair> weak = shared_from_this();
  lifetimeTimer_ = time_->schedule(options_.checkInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [weak] {
      auto self = weak.lock();
      if (self && !self->checkLifetime()) self->scheduleLifetimeCheck();
    });
  });
}

void RelayPair::connectOutbound() {
  std::weak_ptr<RelayPair> weak = shared_from_this();
  auto connected = [weak](std::error_code ec) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (ec) {
      self->fail();
    } else {
      self->outboundReady();
    }
  };
  std::error_code parseError;
  auto address = asio::ip::make_address(outboundHost_, parseError);
  if (!parseError) {
    outbound_.async_connect({address, outboundPort_}, asio::bind_executor(strand_, connected));
    return;
  }
  resolver_.async_resolve(
      outboundHost_, std::to_string(outboundPort_), asio::ip::tcp::resolver::numeric_service,
      asio::bind_executor(strand_, [weak, connected](std::error_code ec, asio::ip::tcp::resolver::results_type results) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (ec || results.empty()) {
          self->fail();
          return;
        }
        asio::async_connect(self->outbound_, results,
                            asio::bind_executor(self->strand_, [connected](std::error_code ec, const auto&) {
                              connected(ec);
                            }));
      }));
}

// A second ready never starts a second set of reads.
void RelayPair::outboundReady() {
  if (ready_) return;
  ready_ = true;
  lastActivity_ = time_->now();
  std::error_code ec;
  for (auto* socket : {&inbound_, &outbound_}) {
    socket->native_non_blocking(true, ec);
    if (ec) {
      fail();
      return;
    }
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
  }
  for (Direction* d : {&toDevice_, &toClient_}) setUpSplice(*d);
  pump(toDevice_);
  pump(toClient_);
}

void RelayPair::setUpSplice(Direction& d) {
#ifdef __linux__
  if (options_.useSplice) {
    ignoreBrokenPipeSignal();
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      d.pipeRead = fds[0];
      d.pipeWrite = fds[1];
      return;
    }
  }
#endif
  d.buffer = std::make_unique<std::array<char, kMaximumRead>>();
}

// Reads and sends in strict alternation until the source or the destination would block, the
// direction ends or the pair closes; after a burst it yields the strand and continues.
void RelayPair::pump(Direction& d) {
  for (int i = 0; i < kBurst; ++i) {
    if (closed_ || d.finished) return;
    Step step = d.pending == 0 ? readChunk(d) : sendChunk(d);
    if (step == Step::wait) {
      waitFor(d, d.pending == 0);
      return;
    }
    if (step == Step::stop) return;
  }
  std::weak_ptr<RelayPair> weak = shared_from_this();
  asio::post(strand_, [weak, fromInbound = d.fromInbound] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->pump(fromInbound ? self->toDevice_ : self->toClient_);
  });
}

RelayPair::Step RelayPair::readChunk(Direction& d) {
  const int fd = source(d).native_handle();
  ssize_t n;
#ifdef __linux__
  if (d.pipeWrite >= 0) {
    n = ::splice(fd, nullptr, d.pipeWrite, nullptr, kMaximumRead, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } else
#endif
  {
    n = ::recv(fd, d.buffer->data(), kMaximumRead, 0);
  }
  if (n < 0) {
    if (errno == EINTR) return Step::again;
    if (wouldBlock(errno)) return Step::wait;
    fail();
    return Step::stop;
  }
  lastActivity_ = time_->now();
  if (n == 0) {
    passEndOfStream(d);
    return Step::stop;
  }
  d.pending = static_cast<std::size_t>(n);
  d.offset = 0;
  return Step::again;
}

RelayPair::Step RelayPair::sendChunk(Direction& d) {
  const int fd = destination(d).native_handle();
  ssize_t n;
#ifdef __linux__
  if (d.pipeRead >= 0) {
    n = ::splice(d.pipeRead, nullptr, fd, nullptr, d.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } else
#endif
  {
    n = ::send(fd, d.buffer->data() + d.offset, d.pending, MSG_NOSIGNAL);
  }
  if (n < 0) {
    if (errno == EINTR) return Step::again;
    if (wouldBlock(errno)) return Step::wait;
    fail();
    return Step::stop;
  }
  if (n == 0) {
    fail();
    return Step::stop;
  }
  d.pending -= static_cast<std::size_t>(n);
  d.offset += static_cast<std::size_t>(n);
  return Step::again;
}

// The end of stream of one direction becomes a half-close of its destination; the pair closes
// once both directions have passed theirs on.
void RelayPair::passEndOfStream(Direction& d) {
  if (::shutdown(destination(d).native_handle(), SHUT_WR) != 0) {
    fail();
    return;
  }
  d.finished = true;
  if (++completedDirections_ == 2) fail();
}

void RelayPair::waitFor(Direction& d, bool readable) {
  std::weak_ptr<RelayPair> weak = shared_from_this();
  auto& socket = readable ? source(d) : destination(d);
  socket.async_wait(readable ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                    asio::bind_executor(strand_, [weak, fromInbound = d.fromInbound](std::error_code ec) {
                      auto self = weak.lock();
                      if (!self || self->closed_) return;
                      if (ec) {
                        self->fail();
                        return;
                      }
                      self->pump(fromInbound ? self->toDevice_ : self->toClient_);
                    }));
}

// Closes from inside the pair (end of both directions, an error, the lifetime check).
void RelayPair::fail() {
  if (shutDown()) asio::co_spawn(strand_, runOnClose(shared_from_this()), asio::detached);
}

// The synchronous part of closing: true only for the first call.
bool RelayPair::shutDown() {
  if (closed_) return false;
  closed_ = true;
  lifetimeTimer_.cancel();
  closeSockets();
  return true;
}

void RelayPair::closeSockets() {
  std::error_code ignored;
  resolver_.cancel();
  inbound_.close(ignored);
  outbound_.close(ignored);
  for (Direction* d : {&toDevice_, &toClient_}) {
    closeDescriptor(d->pipeRead);
    closeDescriptor(d->pipeWrite);
  }
}

// True when the lifetime loop must end.
bool RelayPair::checkLifetime() {
  const auto limit = ready_ ? options_.idleLimit : options_.notReadyLimit;
  if (!closed_ && time_->now() - lastActivity_ >= limit) {
    fail();
    return true;
  }
  return closed_;
}

}  // namespace wayferry
