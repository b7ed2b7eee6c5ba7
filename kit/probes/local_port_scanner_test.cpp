// The port scanner against loopback listeners of its own.
#include "kit/probes/local_port_scanner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kit/core/testing/test_loop.hpp"

namespace wayferry {
namespace {

using namespace std::chrono_literals;
using Ports = std::vector<std::int64_t>;

// A TCP socket on 127.0.0.1 with a port of its own: listening (open), not listening (closed), or
// listening with a full accept queue, so that new connections are never answered (hanging).
class LoopbackPort {
public:
  enum class Kind { open, closed, hanging };
  explicit LoopbackPort(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (kind == Kind::closed) return;
    if (::listen(fd_, kind == Kind::open ? 64 : 0) != 0) throw std::runtime_error("listen");
    if (kind == Kind::hanging) fillQueue();
  }
  ~LoopbackPort() {
    for (const int fd : fillers_) ::close(fd);
    for (const int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  std::int64_t port() const { return port_; }

  // Accepts every connection made so far; returns how many bytes they sent before closing.
  std::size_t acceptAllAndCountBytes(std::size_t& connections) {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    std::size_t bytes = 0;
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      accepted_.push_back(fd);
      ++connections;
      char buffer[64];
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 1000) == 1) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) bytes += static_cast<std::size_t>(n);
      }
    }
    return bytes;
  }

private:
  // Connects until one connection is no longer completed by the kernel.
  void fillQueue() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, 200) == 0) return;  // this one hangs: the queue is full
    }
    throw std::runtime_error("the accept queue never filled");
  }

  int fd_ = -1;
  std::int64_t port_ = 0;
  std::vector<int> fillers_, accepted_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PortScanPlan plan(Ports ports, double timeout, std::int64_t width) {
  PortScanPlan result;
  result.ports = std::move(ports);
  result.timeoutPerPort = timeout;
  result.maxConcurrent = width;
  return result;
}

TEST(PortScanner, TimeoutAndWidthAreClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, double> timeouts[] = {{0, 0.05}, {-3, 0.05}, {0.4, 0.4},  {60, 5.0},
                                                {inf, 0.4}, {-inf, 0.4}, {std::nan(""), 0.4}};
  for (const auto& [given, effective] : timeouts) EXPECT_EQ(LocalPortScanner::effectiveTimeout(given), effective) << given;
  const std::pair<std::int64_t, std::int64_t> widths[] = {{0, 1}, {-4, 1}, {1, 1}, {64, 64}, {128, 128}, {1000, 128}};
  for (const auto& [given, effective] : widths) EXPECT_EQ(LocalPortScanner::effectiveWidth(given), effective) << given;
}

TEST(PortScanner, FindsOpenPortsAscendingWithoutSendingData) {
  testing::TestLoop loop;
  LoopbackPort high(LoopbackPort::Kind::open), low(LoopbackPort::Kind::open), closed(LoopbackPort::Kind::closed);
  const std::int64_t first = std::min(high.port(), low.port()), second = std::max(high.port(), low.port());
  LocalPortScanner scanner{"127.0.0.1"};
  const auto open = loop.run(scanner.scan(plan({second, closed.port(), 0, first, 65536, second, -1}, 1.0, 2)));
  EXPECT_EQ(open, (Ports{first, second, second}));

  std::size_t connections = 0;
  EXPECT_EQ(high.acceptAllAndCountBytes(connections) + low.acceptAllAndCountBytes(connections), 0u);
  EXPECT_EQ(connections, 3u) << "one connection per probe of an open port";

  EXPECT_TRUE(loop.run(scanner.scan(plan({}, 1.0, 2))).empty());
  EXPECT_EQ(loop.run(LocalPortScanner{"localhost"}.scan(plan({closed.port(), low.port()}, 1.0, 64))),
            Ports{low.port()});
}

TEST(PortScanner, ProbeAnswersPerPort) {
  testing::TestLoop loop;
  LoopbackPort open(LoopbackPort::Kind::open), closed(LoopbackPort::Kind::closed);
  EXPECT_TRUE(loop.run(LocalPortScanner::probe("127.0.0.1", open.port(), 1.0)));
  EXPECT_FALSE(loop.run(LocalPortScanner::probe("127.0.0.1", closed.port(), 1.0)));
  EXPECT_FALSE(loop.run(LocalPortScanner::probe("127.0.0.1", 0, 1.0)));
  EXPECT_FALSE(loop.run(LocalPortScanner::probe("127.0.0.1", 65536, 1.0)));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(loop.run(LocalPortScanner::probe("127.0.0.1", open.port(), 1.0, stopped.get_token())));
}

TEST(PortScanner, AnUnansweredPortTimesOutAndTheWidthBoundsProbesInFlight) {
  testing::TestLoop loop;
  LoopbackPort hanging(LoopbackPort::Kind::hanging), open(LoopbackPort::Kind::open);

  // A zero time-out is held to 0.05 s.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.run(LocalPortScanner::probe("127.0.0.1", hanging.port(), 0.05)));
  EXPECT_GE(secondsSince(start), 0.045);

  // Six unanswered probes two at a time take three rounds of the time-out.
  start = std::chrono::steady_clock::now();
  const Ports six(6, hanging.port());
  Ports ports = six;
  ports.push_back(open.port());
  EXPECT_EQ(loop.run(LocalPortScanner{"127.0.0.1"}.scan(plan(ports, 0.0, 2))), Ports{open.port()});
  const double twoWide = secondsSince(start);
  EXPECT_GE(twoWide, 3 * 0.05 - 0.005);
  EXPECT_LT(twoWide, 3.0);

  // All at once: one round, where one at a time would take six.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop.run(LocalPortScanner{"127.0.0.1"}.scan(plan(six, 0.5, 1000))).empty());
  const double wide = secondsSince(start);
  EXPECT_GE(wide, 0.495);
  EXPECT_LT(wide, 2 * 0.5);
}

// The open ports of a scan, or the text of what it threw.
asio::awaitable<std::string> scanOutcome(std::string host, PortScanPlan plan) {
  try {
    const LocalPortScanner scanner{host};
    std::string open;
    for (auto port : co_await scanner.scan(std::move(plan))) open += (open.empty() ? "" : " ") + std::to_string(port);
    co_return "open: " + open;
  } catch (const std::exception& error) {
    co_return "threw: " + std::string(error.what());
  }
}

TEST(PortScanner, HostTextsAreReadAsTheirDecimalAddressAndNothingElseFails) {
  testing::TestLoop loop;
  LoopbackPort open(LoopbackPort::Kind::open);
  const std::string found = "open: " + std::to_string(open.port());
  // Leading zeros are decimal: these are 127.0.0.1.
  for (const std::string host : {"127.000.000.001", "127.0.0.01", "127.00.0.1"}) {
    EXPECT_EQ(loop.run(scanOutcome(host, plan({open.port()}, 1.0, 4))), found) << host;
    EXPECT_TRUE(loop.run(LocalPortScanner::probe(host, open.port(), 1.0))) << host;
  }
  // A name that does not resolve has no open port; other numeric forms are never looked up (the
  // system would read 0x7f.0.0.1, 127.1 and 2130706433 as 127.0.0.1).
  for (const std::string host : {"no-such-host.invalid", "0x7f.0.0.1", "127.1", "2130706433", "127.0.0.1 x"}) {
    EXPECT_EQ(loop.run(scanOutcome(host, plan({open.port()}, 1.0, 4))), "open: ") << host;
    EXPECT_FALSE(loop.run(LocalPortScanner::probe(host, open.port(), 1.0))) << host;
  }
  EXPECT_EQ(loop.run(scanOutcome("no-such-host.invalid", plan({}, 1.0, 4))), "open: ");  // nothing to look up
  // The look-up has its own limit: the shortest probe time-out does not cut it short.
  EXPECT_EQ(loop.run(scanOutcome("localhost", plan({open.port()}, 0.0, 4))), found);
}

// The listening TCP ports of this network namespace.
std::set<std::int64_t> listeningPorts() {
  std::set<std::int64_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A") ports.insert(std::stoll(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Runs `body` on a thread of its own inside a new network namespace whose loopback is up and
// whose ephemeral ports are `first` to `last`; the namespace goes away with the thread. False when
// this process may not make one.
bool inNewNetworkNamespace(int first, int last, const std::function<void()>& body) {
  bool made = false;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 && (loopback.ifr_flags |= IFF_UP) &&
                    ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
    ::close(fd);
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << first << " " << last << std::flush;
    if (!up || !range) return;
    made = true;
    body();
  });
  thread.join();
  return made;
}

// With nothing listening, a connection to a port of the ephemeral range can be completed by the
// probing socket itself when the system picks that very port as its local one. Scans of the range
// on loopback must report only the real listener, scan after scan.
TEST(PortScanner, ASocketConnectedToItselfIsNotAnOpenPort) {
  constexpr int kFirst = 40000, kLast = 40063, kScans = 20;
  Ports range;
  for (int port = kFirst; port <= kLast; ++port) range.push_back(port);
  std::vector<Ports> found;
  std::int64_t listener = 0;
  const bool isolated = inNewNetworkNamespace(kFirst, kLast, [&] {
    testing::TestLoop loop(1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(kFirst + 7));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 128) == 0) {
      listener = kFirst + 7;
    }
    for (int i = 0; i < kScans; ++i) found.push_back(loop.run(LocalPortScanner{"127.0.0.1"}.scan(plan(range, 0.4, 128))));
    ::close(fd);
  });
  if (isolated) {
    ASSERT_EQ(listener, kFirst + 7);
    for (const Ports& open : found) EXPECT_EQ(open, Ports{listener});
    return;
  }
  // No namespace of our own: the system's ephemeral range on the shared loopback, where every port
  // reported open must be a real listener.
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0, last = 0;
  in >> first >> last;
  ASSERT_LT(first, last);
  range.clear();
  for (int port = first; port <= last; ++port) range.push_back(port);
  testing::TestLoop loop;
  for (int i = 0; i < 3; ++i) {
    const auto open = loop.run(LocalPortScanner{"127.0.0.1"}.scan(plan(range, 0.4, 128)), 120s);
    const auto listening = listeningPorts();
    for (const auto port : open) EXPECT_TRUE(listening.count(port)) << port << " reported open";
  }
}

asio::awaitable<void> stopAfter(std::chrono::milliseconds delay, std::stop_source* stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  stop->request_stop();
}

TEST(PortScanner, AStoppedScanStartsNoFurtherProbeAndReturnsNothing) {
  testing::TestLoop loop;
  LoopbackPort hanging(LoopbackPort::Kind::hanging), open(LoopbackPort::Kind::open);
  Ports ports(20, hanging.port());
  ports.push_back(open.port());
  std::stop_source stop;
  testing::spawnTask(loop.executor(), stopAfter(100ms, &stop));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(loop.run(LocalPortScanner{"127.0.0.1"}.scan(plan(ports, 0.3, 1), stop.get_token())).empty());
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.09) << "the scan ran until the stop";
  EXPECT_LT(took, 3.0) << "no probe started after the stop (all twenty take six seconds)";
  std::size_t connections = 0;
  open.acceptAllAndCountBytes(connections);
  EXPECT_EQ(connections, 0u);

  std::stop_source before;
  before.request_stop();
  EXPECT_TRUE(loop.run(LocalPortScanner{"127.0.0.1"}.scan(plan({open.port()}, 1.0, 4), before.get_token())).empty());
}

}  // namespace
}  // namespace wayferry
