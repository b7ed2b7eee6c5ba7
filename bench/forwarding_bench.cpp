// Relay benchmark on loopback: the same client workloads run directly against the device-side
// servers, through our forwarder (a child process running NetworkPortForwarder with 1 and with
// several kit threads) and through socat, and the figures are printed side by side with ratios.
//
//   forwarding_bench [--smoke] [--threads N]          the driver (prints the table)
//   forwarding_bench --serve-forwarder ...             the forwarder process (used by the driver)
//
// Device side: 127.0.0.2. Our forwarder listens on 127.0.0.1 at the device's ports; socat on
// 127.0.0.3 at the same ports. Every loop is bounded by a duration or a count.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/bridge/forwarding/network_port_forwarder.hpp"
#include "kit/bridge/proxy_plan.hpp"
#include "kit/core/time_source.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDevice = "127.0.0.2";
constexpr const char* kOurs = "127.0.0.1";
constexpr const char* kSocat = "127.0.0.3";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process groups of every child started (see spawn), checked once more at the end.
std::vector<pid_t> startedGroups;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "forwarding_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
  for (const pid_t group : startedGroups) ::kill(-group, SIGKILL);
  std::exit(2);
}

sockaddr_in address(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

int tcpListen(const char* host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = address(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) die("listen");
  return fd;
}

// True when a listener (or a UDP socket) could be bound to host:port now.
bool portFree(const char* host, std::uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = address(host, port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (type != SOCK_STREAM || ::listen(fd, 1) == 0);
  ::close(fd);
  return free;
}

int tcpConnect(const char* host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = address(host, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ---- device-side servers ------------------------------------------------------------------------

// TCP: the first byte of a connection picks its role: 'U' sink, 'D' endless source, 'E' echo.
void serveTCPConnection(int fd) {
  std::vector<char> buffer(256 * 1024);
  char role = 0;
  if (::recv(fd, &role, 1, 0) == 1) {
    if (role == 'U') {
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
    } else if (role == 'D') {
      while (::send(fd, buffer.data(), 64 * 1024, MSG_NOSIGNAL) > 0) {
      }
    } else if (role == 'E') {
      for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !writeAll(fd, buffer.data(), static_cast<std::size_t>(n))) break;
      }
    }
  }
  ::close(fd);
}

void runTCPServer(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveTCPConnection, fd).detach();
  }
}

// UDP: counts every datagram; answers those that start with 'E'.
std::atomic<std::uint64_t> udpReceived{0};

void runUDPServer(int fd) {
  std::vector<char> buffer(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t n = sizeof from;
    ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (size < 0) {
      if (errno == EINTR) continue;
      return;
    }
    udpReceived.fetch_add(1, std::memory_order_relaxed);
    if (size > 0 && buffer[0] == 'E') ::sendto(fd, buffer.data(), size, 0, reinterpret_cast<sockaddr*>(&from), n);
  }
}

// ---- memory of other processes ------------------------------------------------------------------

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The resident memory of `root` and all of its descendants, in KiB.
long treeRSSKiB(pid_t root) {
  std::map<pid_t, pid_t> parents;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
      std::string text;
      std::getline(stat, text);
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      parents[pid] = parent;
    }
    ::closedir(dir);
  }
  long total = 0;
  for (auto [pid, parent] : parents) {
    for (pid_t p = pid; p > 1; p = parents.count(p) ? parents[p] : 0) {
      if (p == root) {
        total += rssKiB(pid);
        break;
      }
    }
  }
  return total;
}

// ---- workloads ----------------------------------------------------------------------------------

struct Config {
  bool smoke = false;
  Clock::duration stream = 2s;
  Clock::duration connections = 1s;
  int roundTrips = 20000;
  int concurrentStreams = 256;
  Clock::duration concurrentTime = 3s;
  Clock::duration datagramTime = 2s;
};

struct Row {
  double up = 0, down = 0;                      // GB/s
  double rttP50 = 0, rttP99 = 0;                // microseconds
  double connectionsPerSecond = 0;
  double aggregate = 0, spread = 0;             // GB/s; slowest stream over fastest
  double peakMiB = 0;                           // forwarding process(es)
  double pps64 = 0, pps1200 = 0;
  double udpP50 = 0, udpP99 = 0;                // microseconds
  int failures = 0;                             // connections or exchanges that did not complete
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto i = static_cast<std::size_t>(std::min<double>(values.size() - 1, std::floor(p * (values.size() - 1) + 0.5)));
  return values[i];
}

double upload(const char* host, std::uint16_t port, Clock::duration duration) {
  int fd = tcpConnect(host, port);
  if (fd < 0 || !writeAll(fd, "U", 1)) return 0;
  std::vector<char> chunk(128 * 1024, 'u');
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    if (!writeAll(fd, chunk.data(), chunk.size())) break;
    sent += chunk.size();
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return sent / elapsed / 1e9;
}

double download(const char* host, std::uint16_t port, Clock::duration duration) {
  int fd = tcpConnect(host, port);
  if (fd < 0 || !writeAll(fd, "D", 1)) return 0;
  std::vector<char> chunk(256 * 1024);
  std::uint64_t received = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  const double elapsed = seconds(Clock::now() - start);
  ::close(fd);
  return received / elapsed / 1e9;
}

void pingPong(const char* host, std::uint16_t port, int count, Row& row) {
  int fd = tcpConnect(host, port);
  if (fd < 0 || !writeAll(fd, "E", 1)) {
    ++row.failures;
    return;
  }
  char message[64] = {};
  std::vector<double> samples;
  for (int i = 0; i < count + 100; ++i) {
    const auto start = Clock::now();
    if (!writeAll(fd, message, sizeof message) || !readAll(fd, message, sizeof message)) {
      ++row.failures;
      break;
    }
    if (i >= 100) samples.push_back(seconds(Clock::now() - start) * 1e6);
  }
  ::close(fd);
  row.rttP50 = percentile(samples, 0.5);
  row.rttP99 = percentile(samples, 0.99);
}

// Four clients, each: connect, one echoed byte, half-close, wait for the end, close.
void connectionRate(const char* host, std::uint16_t port, Clock::duration duration, Row& row) {
  std::atomic<std::uint64_t> done{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (Clock::now() - start < duration) {
        int fd = tcpConnect(host, port);
        char c = 0;
        bool ok = fd >= 0 && writeAll(fd, "Ex", 2) && ::recv(fd, &c, 1, 0) == 1 && c == 'x';
        if (fd >= 0) {
          ::shutdown(fd, SHUT_WR);
          while (ok && ::recv(fd, &c, 1, 0) > 0) {
          }
          ::close(fd);
        }
        (ok ? done : failed)++;
      }
    });
  }
  for (auto& c : clients) c.join();
  row.connectionsPerSecond = done / seconds(Clock::now() - start);
  row.failures += static_cast<int>(failed.load());
}

void concurrentStreams(const char* host, std::uint16_t port, const Config& config, pid_t forwarding, Row& row) {
  const int count = config.concurrentStreams;
  std::vector<std::uint64_t> bytes(count, 0);
  std::atomic<int> connected{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      int fd = tcpConnect(host, port);
      if (fd < 0 || !writeAll(fd, "D", 1)) {
        ++connected;
        if (fd >= 0) ::close(fd);
        return;
      }
      setReceiveTimeout(fd, 200ms);
      std::vector<char> chunk(64 * 1024);
      // The clock starts once every stream is flowing.
      const auto deadline = Clock::now() + 20s;
      ssize_t first;
      do {
        first = ::recv(fd, chunk.data(), chunk.size(), 0);
      } while (first < 0 && errno == EAGAIN && Clock::now() < deadline);
      ++connected;
      if (first <= 0) {
        ::close(fd);
        return;
      }
      while (!go) std::this_thread::sleep_for(1ms);
      while (!stop) {
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) break;
        bytes[i] += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    });
  }
  while (connected < count) std::this_thread::sleep_for(1ms);
  long peak = 0;
  go = true;
  const auto start = Clock::now();
  while (Clock::now() - start < config.concurrentTime) {
    if (forwarding > 0) peak = std::max(peak, treeRSSKiB(forwarding));
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  const double elapsed = seconds(Clock::now() - start);
  for (auto& c : clients) c.join();
  std::uint64_t total = 0, slowest = UINT64_MAX, fastest = 0;
  for (auto b : bytes) {
    total += b;
    slowest = std::min(slowest, b);
    fastest = std::max(fastest, b);
    if (b == 0) ++row.failures;
  }
  row.aggregate = total / elapsed / 1e9;
  row.spread = fastest ? double(slowest) / double(fastest) : 0;
  row.peakMiB = peak / 1024.0;
}

double datagramRate(const char* host, std::uint16_t port, std::size_t size, Clock::duration duration) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = address(host, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> datagram(size, 'p');
  // Opens the flow first.
  ::send(fd, datagram.data(), datagram.size(), 0);
  std::this_thread::sleep_for(50ms);
  const auto before = udpReceived.load();
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    for (int i = 0; i < 64; ++i) ::send(fd, datagram.data(), datagram.size(), 0);
  }
  const double elapsed = seconds(Clock::now() - start);
  std::this_thread::sleep_for(100ms);
  ::close(fd);
  return (udpReceived.load() - before) / elapsed;
}

void datagramEcho(const char* host, std::uint16_t port, int count, Row& row) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = address(host, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  setReceiveTimeout(fd, 200ms);
  char message[64] = {'E'};
  char reply[128];
  std::vector<double> samples;
  for (int i = 0; i < count + 100; ++i) {
    const auto start = Clock::now();
    ::send(fd, message, sizeof message, 0);
    if (::recv(fd, reply, sizeof reply, 0) != sizeof message) {
      ++row.failures;
      continue;
    }
    if (i >= 100) samples.push_back(seconds(Clock::now() - start) * 1e6);
  }
  ::close(fd);
  row.udpP50 = percentile(samples, 0.5);
  row.udpP99 = percentile(samples, 0.99);
}

Row measure(const char* host, std::uint16_t tcpPort, std::uint16_t udpPort, const Config& config, pid_t forwarding) {
  Row row;
  row.up = upload(host, tcpPort, config.stream);
  row.down = download(host, tcpPort, config.stream);
  pingPong(host, tcpPort, config.roundTrips, row);
  connectionRate(host, tcpPort, config.connections, row);
  concurrentStreams(host, tcpPort, config, forwarding, row);
  row.pps64 = datagramRate(host, udpPort, 64, config.datagramTime);
  row.pps1200 = datagramRate(host, udpPort, 1200, config.datagramTime);
  datagramEcho(host, udpPort, config.roundTrips, row);
  return row;
}

// ---- the forwarding processes -------------------------------------------------------------------

// Each child leads a process group of its own, so that stopping it also stops what it forked
// (socat forks a process per client).
struct Child {
  pid_t pid = -1;
  int input = -1;  // closing it asks our forwarder to stop
};

bool groupAlive(pid_t group) { return ::kill(-group, 0) == 0 || errno != ESRCH; }

// Waits up to `limit` for every process of `group` to be gone (forked children are reaped by
// whoever inherits them once their parent has gone).
bool awaitGroupGone(pid_t group, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (!groupAlive(group)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !groupAlive(group);
}

Child spawn(const std::vector<std::string>& arguments, bool waitForReady, bool quiet = false) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) die("spawn " + arguments[0]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  startedGroups.push_back(child.pid);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  child.input = toChild[1];
  if (waitForReady) {
    char line[64] = {};
    pollfd p{fromChild[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::read(fromChild[0], line, sizeof line - 1) <= 0 ||
        std::strncmp(line, "ready", 5) != 0) {
      die("forwarder did not start: " + std::string(line));
    }
  }
  ::close(fromChild[0]);
  return child;
}

// Stops the child and everything in its process group: our forwarder when its input closes,
// anything else (and whatever remains of the group) by SIGTERM, then SIGKILL after 5 s.
void stop(Child& child, bool kill) {
  if (child.pid <= 0) return;
  const pid_t group = child.pid;
  ::close(child.input);
  if (kill) ::kill(-group, SIGTERM);
  int status;
  ::waitpid(child.pid, &status, 0);
  child.pid = -1;
  if (awaitGroupGone(group, 100ms)) return;
  ::kill(-group, SIGTERM);
  if (awaitGroupGone(group, 5000ms)) return;
  ::kill(-group, SIGKILL);
  awaitGroupGone(group, 5000ms);
}

// Waits until `host`:`port` accepts TCP connections (socat starts asynchronously).
void awaitListener(const char* host, std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = tcpConnect(host, port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  die("no listener on " + std::string(host));
}

std::string self() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) die("readlink");
  return std::string(path, n);
}

// Runs NetworkPortForwarder for the given ports until standard input closes.
int serveForwarder(int threads, std::vector<std::int64_t> ports, bool splice) {
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  auto time = std::make_shared<wayferry::RealTimeSource>(context.get_executor());
  wayferry::NetworkPortForwarder::Options options;
  options.relay.useSplice = splice;
  options.threads = wayferry::ForwardingThreads::start(static_cast<unsigned>(threads));
  auto forwarder = wayferry::NetworkPortForwarder::make(context.get_executor(), time, nullptr, options);
  std::vector<wayferry::ProxyPlan::Binding> bindings;
  for (auto port : ports) bindings.push_back({port, {wayferry::ProxyPlan::Transport::tcp, wayferry::ProxyPlan::Transport::udp}});
  std::atomic<int> applied{0};
  asio::co_spawn(context, forwarder->apply(wayferry::ProxyPlan(kDevice, bindings, kOurs)),
                 [&applied](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "apply failed: %s\n", e.what());
                     }
                     applied = -1;
                   } else {
                     applied = 1;
                   }
                 });
  // The control plane (listeners, plan) on one thread; the bytes on the forwarder's threads.
  std::vector<std::thread> pool;
  pool.emplace_back([&context] { context.run(); });
  while (applied == 0) std::this_thread::sleep_for(1ms);
  if (applied < 0) {
    context.stop();
    for (auto& t : pool) t.join();
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  context.stop();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- the table ----------------------------------------------------------------------------------

struct Column {
  std::string name;
  Row row;
};

void printTable(const std::vector<Column>& columns, int threads) {
  struct Metric {
    const char* name;
    std::function<double(const Row&)> value;
    bool higherIsBetter;
    const char* format;
  };
  const std::vector<Metric> metrics = {
      {"TCP upload, GB/s", [](const Row& r) { return r.up; }, true, "%10.2f"},
      {"TCP download, GB/s", [](const Row& r) { return r.down; }, true, "%10.2f"},
      {"TCP 64 B round trip p50, us", [](const Row& r) { return r.rttP50; }, false, "%10.1f"},
      {"TCP 64 B round trip p99, us", [](const Row& r) { return r.rttP99; }, false, "%10.1f"},
      {"new connections per s", [](const Row& r) { return r.connectionsPerSecond; }, true, "%10.0f"},
      {"256 streams aggregate, GB/s", [](const Row& r) { return r.aggregate; }, true, "%10.2f"},
      {"256 streams slowest/fastest", [](const Row& r) { return r.spread; }, true, "%10.2f"},
      {"256 streams peak RSS, MiB", [](const Row& r) { return r.peakMiB; }, false, "%10.1f"},
      {"UDP 64 B packets per s", [](const Row& r) { return r.pps64; }, true, "%10.0f"},
      {"UDP 1200 B packets per s", [](const Row& r) { return r.pps1200; }, true, "%10.0f"},
      {"UDP 64 B echo p50, us", [](const Row& r) { return r.udpP50; }, false, "%10.1f"},
      {"UDP 64 B echo p99, us", [](const Row& r) { return r.udpP99; }, false, "%10.1f"},
  };
  // Ratios: ours over direct (value ratio) and ours against socat, oriented so that >= 1 means
  // at least as good as socat.
  const Row& direct = columns[0].row;
  const Row& ours1 = columns[1].row;
  const Row& oursN = columns[2].row;
  const Row& socat = columns[3].row;
  std::printf("%-30s %10s %10s %10s %10s | %9s %9s %9s %9s\n", "metric", "direct", "ours x1", ("ours x" + std::to_string(threads)).c_str(),
              "socat", "x1/direct", "xN/direct", "x1:socat", "xN:socat");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const auto& m : metrics) {
    std::printf("%-30s", m.name);
    for (const auto& c : columns) std::printf(m.format, m.value(c.row)), std::printf(" ");
    auto against = [&](const Row& ours) {
      return m.higherIsBetter ? ratio(m.value(ours), m.value(socat)) : ratio(m.value(socat), m.value(ours));
    };
    if (std::string(m.name).find("RSS") != std::string::npos) {
      std::printf("| %9s %9s", "-", "-");
    } else {
      std::printf("| %9.2f %9.2f", ratio(m.value(ours1), m.value(direct)), ratio(m.value(oursN), m.value(direct)));
    }
    std::printf(" %9.2f %9.2f\n", against(ours1), against(oursN));
  }
  std::printf("%-30s", "failed exchanges");
  for (const auto& c : columns) std::printf("%10d ", c.row.failures);
  std::printf("\n");
  std::printf("x1:socat and xN:socat are oriented so that >= 1.00 means at least socat's figure.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--serve-forwarder") {
    int threads = std::stoi(args.at(1));
    bool splice = args.at(2) == "splice";
    std::vector<std::int64_t> ports;
    for (std::size_t i = 3; i < args.size(); ++i) ports.push_back(std::stoll(args[i]));
    return serveForwarder(threads, ports, splice);
  }

  Config config;
  int threads = 4;
  bool splice = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--smoke") {
      config.smoke = true;
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      threads = std::stoi(args[++i]);
    } else if (args[i] == "--copy") {
      splice = false;
    } else {
      std::fprintf(stderr, "usage: forwarding_bench [--smoke] [--threads N] [--copy]\n");
      return 2;
    }
  }
  if (config.smoke) {
    config.stream = 150ms;
    config.connections = 150ms;
    config.roundTrips = 200;
    config.concurrentStreams = 16;
    config.concurrentTime = 300ms;
    config.datagramTime = 150ms;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // Device side, on ports that are also free on our and socat's addresses (other programs on
  // this machine use loopback too), so the forwarders can listen on the same numbers.
  int tcpListener = -1, udpSocket = -1;
  std::uint16_t tcpPort = 0, udpPort = 0;
  // Random ports below the ephemeral range: a client socket (or its TIME_WAIT) of another
  // program can hold a port of that range on our address.
  std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> ports(20000, 32767);
  for (int attempt = 0; attempt < 200 && udpPort == 0; ++attempt) {
    const auto candidate = static_cast<std::uint16_t>(ports(generator));
    if (!portFree(kDevice, candidate, SOCK_STREAM) || !portFree(kOurs, candidate, SOCK_STREAM) ||
        !portFree(kSocat, candidate, SOCK_STREAM) || !portFree(kDevice, candidate, SOCK_DGRAM) ||
        !portFree(kOurs, candidate, SOCK_DGRAM) || !portFree(kSocat, candidate, SOCK_DGRAM)) {
      continue;
    }
    tcpListener = tcpListen(kDevice, candidate);
    udpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto udpAddress = address(kDevice, candidate);
    if (::bind(udpSocket, reinterpret_cast<sockaddr*>(&udpAddress), sizeof udpAddress) != 0) die("bind udp");
    tcpPort = udpPort = candidate;
  }
  if (udpPort == 0) die("no free port pair");
  int big = 8 << 20;
  ::setsockopt(udpSocket, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::thread(runTCPServer, tcpListener).detach();
  std::thread(runUDPServer, udpSocket).detach();

  std::vector<Column> columns;
  columns.push_back({"direct", measure(kDevice, tcpPort, udpPort, config, -1)});
  for (int count : {1, threads}) {
    auto forwarder = spawn({self(), "--serve-forwarder", std::to_string(count), splice ? "splice" : "copy",
                            std::to_string(tcpPort), std::to_string(udpPort)},
                           true);
    columns.push_back({"ours", measure(kOurs, tcpPort, udpPort, config, forwarder.pid)});
    stop(forwarder, false);
  }
  const std::string size = "-b65536";
  auto socatTCP = spawn({"socat", size,
                         "TCP-LISTEN:" + std::to_string(tcpPort) + ",bind=" + kSocat + ",reuseaddr,fork,backlog=4096",
                         "TCP:" + std::string(kDevice) + ":" + std::to_string(tcpPort)},
                        false, true);
  auto socatUDP = spawn({"socat", size, "UDP-LISTEN:" + std::to_string(udpPort) + ",bind=" + kSocat + ",reuseaddr,fork",
                         "UDP:" + std::string(kDevice) + ":" + std::to_string(udpPort)},
                        false, true);
  awaitListener(kSocat, tcpPort);
  std::this_thread::sleep_for(100ms);
  columns.push_back({"socat", measure(kSocat, tcpPort, udpPort, config, socatTCP.pid)});
  stop(socatTCP, true);
  stop(socatUDP, true);

  std::printf("relay benchmark (%s, our relay %s)\n", config.smoke ? "smoke" : "full", splice ? "splice" : "copy");
  printTable(columns, threads);

  // Every path must have moved data on every workload.
  bool moved = true;
  for (const auto& c : columns) {
    const Row& r = c.row;
    moved = moved && r.up > 0 && r.down > 0 && r.rttP50 > 0 && r.connectionsPerSecond > 0 && r.aggregate > 0 &&
            r.pps64 > 0 && r.pps1200 > 0 && r.udpP50 > 0;
  }
  if (!moved) {
    std::printf("FAILED: a path moved no data on some workload\n");
    return 1;
  }
  // Nothing started here may outlive the run.
  for (const pid_t group : startedGroups) {
    if (groupAlive(group)) {
      std::printf("FAILED: processes of group %d are still running\n", static_cast<int>(group));
      return 1;
    }
  }
  return 0;
}
