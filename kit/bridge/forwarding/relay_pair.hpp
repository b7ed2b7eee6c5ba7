#pragma once
// One relayed TCP connection: the client's accepted socket (inbound) and a connection to the same
// port on the device (outbound), copied in both directions until both have ended.
//
// Contract:
// - `make` starts nothing. `start()` connects the outbound side (resolving a host name first, off
//   the relay's strand) and starts the lifetime check; bytes flow once the outbound side is ready.
// - Each direction alternates strictly: one read of 1 to 65,536 bytes, then sending all of it, then
//   the next read. An end of stream is passed on as a half-close of the other socket; the other
//   direction goes on.
// - The pair closes when both directions have passed their end of stream on, when either side
//   fails (connect, read or send error, or an error seen on either socket at any time, also
//   while its direction is idle or waiting on the other socket), when the outbound side is not
//   ready `notReadyLimit` after creation, when nothing has moved for `idleLimit` after it became
//   ready, or on `close()`. Closing cancels the lifetime check, closes both sockets and runs
//   `onClose` exactly once.
// - Moving is a byte passing in either direction at either layer the pair sees: a completed read
//   or a send that moved bytes, or the kernel's progress on either connection (bytes the peer
//   acknowledged or that arrived from it). The kernel's counters are read at every lifetime
//   check, since a slow reader empties a send buffer of megabytes for a long time without the
//   pair sending once; so an idle pair closes up to one `checkInterval` after its limit. A
//   reader's kernel reopens its window only once it has freed about a segment (64 KiB on
//   loopback, some KiB over a LAN), so a reader that frees less than that per limit moves nothing
//   that the pair could see.
// - Only the end of both directions closes both connections in order. Every other close (a
//   failure, the lifetime check, `close()`, release) ends both with a reset and drops whatever the
//   pair and the kernel still hold for them, so neither peer mistakes a cut stream for a complete
//   one.
// - Nothing is reported: failures only close the pair.
// - Callbacks hold the pair weakly; a pair released without `close()` resets its connections in
//   its destructor but does not run `onClose`.
//
// How bytes move: a direction waits for its source with a receive into a small buffer of its own,
// which the event loop completes as soon as the source is readable (no separate readiness wait,
// no read that only finds the socket empty), then sends the bytes at once. A read that fills that
// buffer marks a bulk transfer: the direction then moves its chunks through a pipe with splice(2)
// on Linux, without a user-space copy, until the source runs dry. The pipe of a bulk direction
// grows to 256 KiB, for at most 64 pipes of the process at a time. With `Options::useSplice`
// false, or without pipes, every chunk goes through a 64 KiB buffer. Splicing into a socket can
// raise SIGPIPE, so the first pair that splices sets SIGPIPE to be ignored when the process left
// it at its default.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/bridge/forwarding/forwarding_threads.hpp"
#include "kit/core/time_source.hpp"

namespace wayferry {

class RelayPair : public std::enable_shared_from_this<RelayPair> {
  struct Private {};

public:
  using CloseAction = std::function<asio::awaitable<void>()>;

  struct Options {
    TimeSource::Duration checkInterval = std::chrono::seconds(5);
    TimeSource::Duration notReadyLimit = std::chrono::seconds(10);
    TimeSource::Duration idleLimit = std::chrono::seconds(600);
    bool useSplice = true;
  };

  static constexpr std::size_t kMaximumRead = 65536;
  // The pipes of this process's pairs that are enlarged for bulk transfer now.
  static std::size_t grownPipes();

  // `outboundHost` is an IP address (dotted decimal, leading zeros read as decimal, or IPv6) or a
  // host name; `outboundPort` the device's port.
  static std::shared_ptr<RelayPair> make(asio::any_io_executor executor, asio::ip::tcp::socket inbound,
                                         std::string outboundHost, std::uint16_t outboundPort, CloseAction onClose,
                                         std::shared_ptr<TimeSource> time, Options options);
  static std::shared_ptr<RelayPair> make(asio::any_io_executor executor, asio::ip::tcp::socket inbound,
                                         std::string outboundHost, std::uint16_t outboundPort, CloseAction onClose,
                                         std::shared_ptr<TimeSource> time) {
    return make(std::move(executor), std::move(inbound), std::move(outboundHost), outboundPort, std::move(onClose),
                std::move(time), Options{});
  }

  // On a place of the forwarding threads: the pair counts against that thread until it is
  // destroyed, and the accepted socket moves to the thread's context if it belongs to another.
  static std::shared_ptr<RelayPair> make(ForwardingThreads::Placement placement, asio::ip::tcp::socket inbound,
                                         std::string outboundHost, std::uint16_t outboundPort, CloseAction onClose,
                                         std::shared_ptr<TimeSource> time, Options options);

  RelayPair(Private, ForwardingThreads::Placement placement, asio::ip::tcp::socket inbound, std::string outboundHost,
            std::uint16_t outboundPort, CloseAction onClose, std::shared_ptr<TimeSource> time, Options options);
  ~RelayPair();
  RelayPair(const RelayPair&) = delete;
  RelayPair& operator=(const RelayPair&) = delete;

  // Starts the outbound connection and the lifetime check. Does nothing on a closed pair or when
  // called a second time. The returned work holds the pair until it has run, so it may be spawned
  // and the caller's reference dropped at once.
  asio::awaitable<void> start() { return run(shared_from_this()); }
  static asio::awaitable<void> run(std::shared_ptr<RelayPair> self);
  // Closes the pair; safe to call any number of times; returns once `onClose` has run. The
  // returned work holds the pair until it has run.
  asio::awaitable<void> close() { return closeOwned(shared_from_this()); }

private:
  struct Direction {
    bool fromInbound = true;
    bool finished = false;       // its end of stream has been passed on
    bool bulk = false;           // moving full chunks through the pipe
    bool inPipe = false;         // the pending bytes are in the pipe, not in `buffer`
    std::size_t pending = 0;     // bytes read but not yet sent
    std::size_t offset = 0;      // bytes of `buffer` already sent
    int pipeRead = -1;           // the pipe that holds a spliced chunk
    int pipeWrite = -1;
    std::size_t spliceSize = 0;  // the most one splice moves into the pipe: its capacity
    bool pipeGrown = false;      // the pipe was enlarged for bulk transfer (or that was tried)
    bool holdsGrownPipe = false; // ... and it was: it counts against the process's grown pipes
    std::unique_ptr<char[]> buffer;
    std::size_t bufferSize = 0;
  };

  enum class Step { again, wait, stop };

  void startBody();
  void connectOutbound();
  void watchForFailure(bool inboundSide);
  void failureWatchWoke(bool inboundSide, std::error_code ec);
  void outboundReady();
  void pump(Direction& d);
  void receive(Direction& d);
  void received(Direction& d, std::error_code ec, std::size_t size);
  void growPipe(Direction& d);
  void closePipe(Direction& d);
  void watchSource(const Direction& d);
  Step readChunk(Direction& d);
  Step sendChunk(Direction& d);
  void passEndOfStream(Direction& d);
  void waitFor(Direction& d, bool readable);
  void fail();
  void finish();
  void closeFromInside(bool reset);
  bool shutDown(bool reset);
  bool checkLifetime();
  bool kernelMovedBytes();
  void closeSockets();
  void setUpSplice(Direction& d);

  asio::ip::tcp::socket& source(const Direction& d) { return d.fromInbound ? inbound_ : outbound_; }
  asio::ip::tcp::socket& destination(const Direction& d) { return d.fromInbound ? outbound_ : inbound_; }

  static asio::awaitable<void> startOn(std::shared_ptr<RelayPair> self);
  static asio::awaitable<void> closeOwned(std::shared_ptr<RelayPair> self);
  static asio::awaitable<void> closeOn(std::shared_ptr<RelayPair> self);
  static asio::awaitable<void> runOnClose(std::shared_ptr<RelayPair> self);
  void scheduleLifetimeCheck();

  ForwardingThreads::Placement placement_;
  // Runs one handler of the pair at a time: the placement's executor when that is one thread,
  // else a strand of it.
  asio::any_io_executor strand_;
  Direction toDevice_;   // reads inbound, sends outbound
  Direction toClient_;   // reads outbound, sends inbound
  asio::ip::tcp::socket inbound_;
  asio::ip::tcp::socket outbound_;
  asio::ip::tcp::resolver resolver_;
  std::string outboundHost_;
  std::uint16_t outboundPort_;
  CloseAction onClose_;
  std::shared_ptr<TimeSource> time_;
  Options options_;

  // Whether each socket (inbound, outbound) is watched for failure: `paused` after a wake that
  // was neither a failure nor a hang-up (urgent data), re-armed at the next lifetime check so a
  // condition that stays set cannot spin; `done` after an orderly hang-up of both ends.
  enum class Watch { off, armed, paused, done };
  Watch watch_[2] = {Watch::off, Watch::off};
  bool watchPending_[2] = {false, false};
  std::uint64_t watchGeneration_[2] = {0, 0};

  int completedDirections_ = 0;
  bool started_ = false;
  bool closed_ = false;
  bool ready_ = false;
  TimeSource::TimePoint lastActivity_;
  // Per socket (inbound, outbound): the bytes its peer had acknowledged plus those that had
  // arrived from it, at the last lifetime check.
  std::uint64_t kernelBytes_[2] = {0, 0};
  TimerHandle lifetimeTimer_;
};

}  // namespace wayferry
