#include "kit/bridge/forwarding/relay_pair.hpp"


#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <mutex>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/core/numeric_host.hpp"

namespace wayferry {
namespace {

// Chunks, and bytes, moved by one direction before it lets other work of its thread run (the
// other pairs there get their turn).
constexpr int kBurst = 16;
constexpr std::size_t kBurstBytes = 8 * RelayPair::kMaximumRead;

// The receive buffer of a direction that splices its bulk chunks; a read that fills it starts
// splicing.
constexpr std::size_t kSmallRead = 8192;

// The pipe of a direction that moves bulk data grows to this capacity: four times the default,
// a quarter of the syscalls per byte.
constexpr int kBulkPipeCapacity = 256 * 1024;

// The kernel counts the capacity of a user's pipes against a limit (pipe-user-pages-soft, 64 MiB
// by default) past which every new pipe of that user, in any program, gets the smallest size. At
// most this many pipes of the process grow, 16 MiB over the 32 MiB that 256 pairs' pipes take at
// their default size, so the forwarder stays well below that limit.
constexpr std::size_t kMaximumGrownPipes = 64;
std::atomic<std::size_t> grownPipeCount{0};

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

#ifdef __linux__
// The kernel's statistics of a TCP connection as far as its two byte counters. The C library's
// tcp_info ends before them; the kernel only ever appends fields, so these offsets hold.
struct ConnectionCounters {
  tcp_info info;
  std::uint64_t pacingRate;
  std::uint64_t maximumPacingRate;
  std::uint64_t bytesAcknowledged;  // sent and acknowledged by the peer
  std::uint64_t bytesReceived;      // arrived from the peer, read or not
};
static_assert(offsetof(ConnectionCounters, bytesAcknowledged) == 120);
#endif

// The bytes the kernel has moved on a connection so far, both ways: those the peer acknowledged
// plus those that arrived from it. Only grows; 0 where the kernel does not say.
std::uint64_t bytesMovedByKernel(int fd) {
#ifdef __linux__
  ConnectionCounters counters{};
  socklen_t length = sizeof counters;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &counters, &length) != 0 || length < sizeof counters) return 0;
  return counters.bytesAcknowledged + counters.bytesReceived;
#else
  (void)fd;
  return 0;
#endif
}

}  // namespace

std::size_t RelayPair::grownPipes() { return grownPipeCount.load(); }

void RelayPair::closePipe(Direction& d) {
  closeDescriptor(d.pipeRead);
  closeDescriptor(d.pipeWrite);
  if (d.holdsGrownPipe) grownPipeCount.fetch_sub(1);
  d.holdsGrownPipe = false;
}

std::shared_ptr<RelayPair> RelayPair::make(asio::any_io_executor executor, asio::ip::tcp::socket inbound,
                                           std::string outboundHost, std::uint16_t outboundPort, CloseAction onClose,
                                           std::shared_ptr<TimeSource> time, Options options) {
  return make(ForwardingThreads::on(std::move(executor))->place(), std::move(inbound), std::move(outboundHost),
              outboundPort, std::move(onClose), std::move(time), options);
}

std::shared_ptr<RelayPair> RelayPair::make(ForwardingThreads::Placement placement, asio::ip::tcp::socket inbound,
                                           std::string outboundHost, std::uint16_t outboundPort, CloseAction onClose,
                                           std::shared_ptr<TimeSource> time, Options options) {
  return std::make_shared<RelayPair>(Private{}, std::move(placement), std::move(inbound), std::move(outboundHost),
                                     outboundPort, std::move(onClose), std::move(time), options);
}

namespace {

// A socket accepted on another context is registered with that context's reactor: its readiness
// would wake that context's thread and every handler would cross over. It is opened anew on the
// pair's context instead.
asio::ip::tcp::socket moveTo(const asio::any_io_executor& executor, asio::ip::tcp::socket socket) {
  if (!socket.is_open() || socket.get_executor() == executor) return socket;
  std::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return socket;
  const auto handle = socket.release(ec);
  if (ec) return socket;
  return asio::ip::tcp::socket(executor, protocol, handle);
}

}  // namespace

RelayPair::RelayPair(Private, ForwardingThreads::Placement placement, asio::ip::tcp::socket inbound,
                     std::string outboundHost, std::uint16_t outboundPort, CloseAction onClose,
                     std::shared_ptr<TimeSource> time, Options options)
    : placement_(std::move(placement)),
      strand_(placement_.serial() ? placement_.executor() : asio::any_io_executor(asio::make_strand(placement_.executor()))),
      inbound_(moveTo(placement_.executor(), std::move(inbound))),
      outbound_(placement_.executor()),
      resolver_(placement_.executor()),
      outboundHost_(std::move(outboundHost)),
      outboundPort_(outboundPort),
      onClose_(std::move(onClose)),
      time_(std::move(time)),
      options_(options),
      lastActivity_(time_->now()) {
  toDevice_.fromInbound = true;
  toClient_.fromInbound = false;
}

// A pair released without a close still ends its connections as cut, not as complete.
RelayPair::~RelayPair() { shutDown(true); }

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
  if (self->shutDown(true)) co_await runOnClose(self);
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
  watchForFailure(true);
  scheduleLifetimeCheck();
}

// Watches one socket for an error for the whole life of the pair: a side may fail while nothing
// reads from or sends to it (its direction has ended, or waits on the other socket), and the pair
// must not keep both connections until the idle limit. The wait only wakes; the socket's own
// state decides what the wake means.
void RelayPair::watchForFailure(bool inboundSide) {
  const int side = inboundSide ? 0 : 1;
  watch_[side] = Watch::armed;
  if (!watchPending_[side]) {
    watchPending_[side] = true;
    std::weak_ptr<RelayPair> weak = shared_from_this();
    auto& socket = inboundSide ? inbound_ : outbound_;
    socket.async_wait(asio::socket_base::wait_error,
                      asio::bind_executor(strand_, [weak, inboundSide, generation = watchGeneration_[side]](
                                                       std::error_code ec) {
                        auto self = weak.lock();
                        if (!self) return;
                        const int side = inboundSide ? 0 : 1;
                        if (self->watchGeneration_[side] != generation) return;
                        self->watchPending_[side] = false;
                        if (self->closed_ || ec == asio::error::operation_aborted) return;
                        self->failureWatchWoke(inboundSide, ec);
                        // A wake that the socket's state no longer explains keeps watching.
                        if (!self->closed_ && self->watch_[side] == Watch::armed) self->watchForFailure(inboundSide);
                      }));
  }
  // The wait reports what happens from now on; an error already there (a reset since the accept)
  // is taken now.
  failureWatchWoke(inboundSide, {});
}

// 1. an error on the socket fails the pair; 2. before the pair is ready a hang-up of the inbound
// side does too (nothing of ours has shut it yet); 3. a hang-up of a ready pair only means both
// ends of that socket have shut in order, and the reads and sends see the rest: stop watching;
// 4. anything else (urgent data) pauses the watch until the next lifetime check.
void RelayPair::failureWatchWoke(bool inboundSide, std::error_code ec) {
  auto& state = watch_[inboundSide ? 0 : 1];
  if (closed_ || state != Watch::armed) return;
  const int fd = (inboundSide ? inbound_ : outbound_).native_handle();
  pollfd check{fd, POLLPRI, 0};
  const bool polled = ::poll(&check, 1, 0) == 1;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  const short revents = polled ? check.revents : 0;
  if (ec || error != 0 || (revents & (POLLERR | POLLNVAL)) != 0 || (!ready_ && (revents & POLLHUP) != 0)) {
    fail();
  } else if ((revents & POLLHUP) != 0) {
    state = Watch::done;
  } else if (polled) {
    state = Watch::paused;
  }
}

// Every `checkInterval` until the pair closes.
void RelayPair::scheduleLifetimeCheck() {
  std::weak_ptr<RelayPair> weak = shared_from_this();
  lifetimeTimer_ = time_->schedule(options_.checkInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [weak] {
      auto self = weak.lock();
      if (!self || self->checkLifetime()) return;
      for (bool inboundSide : {true, false}) {
        if (self->watch_[inboundSide ? 0 : 1] == Watch::paused) self->watchForFailure(inboundSide);
      }
      if (!self->closed_) self->scheduleLifetimeCheck();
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
  // An address text is connected to as the values it shows (leading zeros are decimal); another
  // numeric form is not an address and is never looked up: it would resolve to another address.
  if (const auto address = literalAddress(outboundHost_)) {
    outbound_.async_connect({*address, outboundPort_}, asio::bind_executor(strand_, connected));
    return;
  }
  if (isAmbiguousNumericHost(outboundHost_)) {
    asio::post(strand_, [connected] { connected(asio::error::invalid_argument); });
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
  kernelMovedBytes();  // the counts that the lifetime checks compare with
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
  // From now on a receive is pending on each socket for as long as its direction waits for data,
  // and an error wakes it; the watch of the inbound side ends here. A socket gets a watch again
  // when nothing receives from it (see watchSource).
  if (watchPending_[0]) {
    ++watchGeneration_[0];
    watchPending_[0] = false;
    inbound_.cancel(ec);
  }
  watch_[0] = Watch::off;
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
      d.spliceSize = kMaximumRead;
    }
  }
#endif
  // Not value-initialised: only the pages that bytes pass through become resident.
  d.bufferSize = d.pipeWrite >= 0 ? kSmallRead : kMaximumRead;
  d.buffer.reset(new char[d.bufferSize]);
}

// Moves chunks until the direction must wait, ends or the pair closes; after a burst it yields
// the strand and continues. Waiting for data is a receive (see `receive`) unless a failure watch
// is pending on the source: then a readiness wait, since the event loop does not read ahead of a
// pending watch.
void RelayPair::pump(Direction& d) {
  std::size_t sent = 0;
  for (int i = 0; i < kBurst && sent < kBurstBytes; ++i) {
    if (closed_ || d.finished) return;
    if (d.pending == 0 && !d.bulk && !watchPending_[d.fromInbound ? 0 : 1]) {
      receive(d);
      return;
    }
    const std::size_t before = d.pending;
    Step step = d.pending == 0 ? readChunk(d) : sendChunk(d);
    if (before != 0 && d.pending < before) sent += before - d.pending;
    if (step == Step::wait) {
      if (d.pending == 0 && d.bulk) {
        // The source ran dry: back to receiving into the buffer.
        d.bulk = false;
        continue;
      }
      if (d.pending != 0) watchSource(d);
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

void RelayPair::receive(Direction& d) {
  std::weak_ptr<RelayPair> weak = shared_from_this();
  source(d).async_receive(asio::buffer(d.buffer.get(), d.bufferSize),
                          asio::bind_executor(strand_, [weak, fromInbound = d.fromInbound](std::error_code ec,
                                                                                           std::size_t size) {
                            auto self = weak.lock();
                            if (!self || self->closed_) return;
                            self->received(fromInbound ? self->toDevice_ : self->toClient_, ec, size);
                          }));
}

void RelayPair::received(Direction& d, std::error_code ec, std::size_t size) {
  if (ec == asio::error::eof) {
    lastActivity_ = time_->now();
    passEndOfStream(d);
    return;
  }
  if (ec) {
    fail();
    return;
  }
  lastActivity_ = time_->now();
  d.pending = size;
  d.offset = 0;
  d.inPipe = false;
  // A full buffer is a bulk transfer: splice the next chunks.
  d.bulk = size == d.bufferSize && d.pipeWrite >= 0;
  if (d.bulk && !d.pipeGrown) growPipe(d);
  pump(d);
}

// A larger pipe for a direction that moves bulk data, while the process has grown fewer than its
// share; where the kernel refuses (the user is past the pipe limit), the pipe keeps its size.
void RelayPair::growPipe(Direction& d) {
  d.pipeGrown = true;
#ifdef __linux__
  if (grownPipeCount.fetch_add(1) >= kMaximumGrownPipes) {
    grownPipeCount.fetch_sub(1);
    return;
  }
  const int capacity = ::fcntl(d.pipeWrite, F_SETPIPE_SZ, kBulkPipeCapacity);
  if (capacity > 0) {
    d.spliceSize = static_cast<std::size_t>(capacity);
    d.holdsGrownPipe = true;
  } else {
    grownPipeCount.fetch_sub(1);
  }
#endif
}

// A source that nothing receives from (its direction waits to send, or has ended) is watched for
// failure; a watch already pending, or a socket shut in order at both ends, needs nothing more.
void RelayPair::watchSource(const Direction& d) {
  const int side = d.fromInbound ? 0 : 1;
  if (watchPending_[side] || watch_[side] == Watch::done || closed_) return;
  watchForFailure(d.fromInbound);
}

RelayPair::Step RelayPair::readChunk(Direction& d) {
  const int fd = source(d).native_handle();
  ssize_t n;
#ifdef __linux__
  d.inPipe = d.pipeWrite >= 0;
  if (d.inPipe) {
    n = ::splice(fd, nullptr, d.pipeWrite, nullptr, d.spliceSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } else
#endif
  {
    n = ::recv(fd, d.buffer.get(), d.bufferSize, 0);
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
  // Taken before the send: once the bytes are on their way the peer may act on them at once.
  const auto attempted = time_->now();
  ssize_t n;
#ifdef __linux__
  if (d.inPipe) {
    n = ::splice(d.pipeRead, nullptr, fd, nullptr, d.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } else
#endif
  {
    n = ::send(fd, d.buffer.get() + d.offset, d.pending, MSG_NOSIGNAL);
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
  // A send that moved bytes is activity: a slow reader may take longer than the idle limit to
  // take one chunk, and that transfer is alive.
  lastActivity_ = std::max(lastActivity_, attempted);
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
  if (++completedDirections_ == 2) {
    finish();
    return;
  }
  // Nothing reads the ended source any more; an error on it (a reset after its end) still fails
  // the pair.
  watchSource(d);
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

// Closes from inside the pair after a failure of either side or at a limit: both connections end
// with a reset, so the peer of the side that did not fail sees the failure rather than an orderly
// end, and a peer whose bytes are dropped knows they are.
void RelayPair::fail() { closeFromInside(true); }

// Closes from inside the pair in order, once both directions have passed their end on.
void RelayPair::finish() { closeFromInside(false); }

void RelayPair::closeFromInside(bool reset) {
  if (shutDown(reset)) asio::co_spawn(strand_, runOnClose(shared_from_this()), asio::detached);
}

// The synchronous part of closing: true only for the first call.
bool RelayPair::shutDown(bool reset) {
  if (closed_) return false;
  closed_ = true;
  lifetimeTimer_.cancel();
  if (reset) {
    std::error_code ignored;
    for (auto* socket : {&inbound_, &outbound_}) {
      if (socket->is_open()) socket->set_option(asio::socket_base::linger(true, 0), ignored);
    }
  }
  closeSockets();
  return true;
}

void RelayPair::closeSockets() {
  std::error_code ignored;
  resolver_.cancel();
  inbound_.close(ignored);
  outbound_.close(ignored);
  for (Direction* d : {&toDevice_, &toClient_}) closePipe(*d);
}

// True when the lifetime loop must end. Bytes that the kernel moved since the last check count
// as activity now: a reader that takes a send buffer of megabytes slowly keeps its transfer alive
// although the pair has nothing to send for a long time.
bool RelayPair::checkLifetime() {
  if (closed_) return true;
  const auto now = time_->now();
  if (ready_ && kernelMovedBytes()) lastActivity_ = std::max(lastActivity_, now);
  if (now - lastActivity_ >= (ready_ ? options_.idleLimit : options_.notReadyLimit)) {
    fail();
    return true;
  }
  return false;
}

// Whether the kernel moved bytes on either connection since the last call. Two getsockopt calls.
bool RelayPair::kernelMovedBytes() {
  bool moved = false;
  for (int side : {0, 1}) {
    const auto total = bytesMovedByKernel((side == 0 ? inbound_ : outbound_).native_handle());
    moved = moved || total != kernelBytes_[side];
    kernelBytes_[side] = total;
  }
  return moved;
}

}  // namespace wayferry
