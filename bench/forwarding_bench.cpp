// Relay benchmark on loopback: the same client workloads run directly against the device-side
// servers, through our forwarder (a child process running NetworkPortForwarder with 1 and with
// N forwarding threads, by default the app's count) and through socat, and the figures are printed side by side with ratios,
// followed by the aims of our forwarder and whether each holds. Every column is measured in
// several interleaved runs and the table shows the median of the runs for every figure. Where
// iperf3 is installed, the throughput of one iperf3 stream, and of eight iperf3 clients of one
// stream each running together, is measured on every path as well.
//
//   forwarding_bench [--smoke] [--threads N] [--copy] [--runs N]   the driver (prints the table)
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
#include <iostream>
#include <limits>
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

#include <nlohmann/json.hpp>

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

// `root` and all of its descendants.
std::vector<pid_t> processTree(pid_t root) {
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
  std::vector<pid_t> tree;
  for (auto [pid, parent] : parents) {
    for (pid_t p = pid; p > 1; p = parents.count(p) ? parents[p] : 0) {
      if (p == root) {
        tree.push_back(pid);
        break;
      }
    }
  }
  return tree;
}

// The resident memory of `root` and all of its descendants, in KiB.
long treeRSSKiB(pid_t root) {
  long total = 0;
  for (pid_t pid : processTree(root)) total += rssKiB(pid);
  return total;
}

// The processor time (user and system) that `root` and its descendants have used so far, the
// children it has reaped included, in seconds.
double treeCPUSeconds(pid_t root) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : processTree(root)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields 3-13, then utime, stime, cutime, cstime.
    for (int i = 3; i <= 13; ++i) rest >> field;
    long long user = 0, system = 0, childUser = 0, childSystem = 0;
    rest >> user >> system >> childUser >> childSystem;
    total += static_cast<double>(user + system);
    if (pid == root) total += static_cast<double>(childUser + childSystem);
  }
  return total / ticks;
}

// ---- workloads ----------------------------------------------------------------------------------

// Durations per workload and run; a zero duration leaves that workload out.
struct Config {
  bool smoke = false;
  int runs = 3;
  Clock::duration stream = 1500ms;
  Clock::duration connections = 1s;
  int roundTrips = 10000;
  int concurrentStreams = 256;
  Clock::duration concurrentTime = 2s;
  int fewStreams = 8;
  Clock::duration fewStreamsTime = 1500ms;
  Clock::duration datagramTime = 1500ms;
  int datagramClients = 8;
  int iperfSeconds = 2;
};

// The eight-stream iperf3 row: this many clients of one stream each.
constexpr int kIperfStreams = 8;

// A figure of a workload that was left out (the smoke run, iperf3 not installed).
constexpr double kNotMeasured = std::numeric_limits<double>::quiet_NaN();

struct Row {
  double up = 0, down = 0;                      // GB/s
  double rttP50 = 0, rttP99 = 0;                // microseconds
  double connectionsPerSecond = 0;
  double fewAggregate = kNotMeasured;           // GB/s, config.fewStreams streams
  double aggregate = 0, spread = 0;             // GB/s; slowest stream over fastest
  double peakMiB = 0;                           // forwarding process(es)
  double fewCPU = kNotMeasured, manyCPU = 0;    // their processor seconds per GB, 8 and 256 streams
  double pps64 = 0, pps1200 = 0;
  double ppsClients = 0;                        // 64 B, config.datagramClients senders
  double udpP50 = 0, udpP99 = 0;                // microseconds
  double iperfOne = kNotMeasured, iperfEight = kNotMeasured;  // Gbit/s received, iperf3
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

struct Streams {
  double aggregate = 0, spread = 0;  // GB/s; slowest stream over fastest
  double peakMiB = 0;                // of `forwarding` and its descendants, when given
  double cpuPerGB = 0;               // their processor seconds per GB moved, when given
  int failures = 0;                  // streams that moved nothing
};

Streams concurrentStreams(const char* host, std::uint16_t port, int count, Clock::duration duration, pid_t forwarding) {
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
  const double cpuBefore = forwarding > 0 ? treeCPUSeconds(forwarding) : 0;
  while (Clock::now() - start < duration) {
    if (forwarding > 0) peak = std::max(peak, treeRSSKiB(forwarding));
    std::this_thread::sleep_for(50ms);
  }
  const double cpu = forwarding > 0 ? treeCPUSeconds(forwarding) - cpuBefore : 0;
  stop = true;
  const double elapsed = seconds(Clock::now() - start);
  for (auto& c : clients) c.join();
  Streams result;
  std::uint64_t total = 0, slowest = UINT64_MAX, fastest = 0;
  for (auto b : bytes) {
    total += b;
    slowest = std::min(slowest, b);
    fastest = std::max(fastest, b);
    if (b == 0) ++result.failures;
  }
  result.aggregate = total / elapsed / 1e9;
  result.spread = fastest ? double(slowest) / double(fastest) : 0;
  result.peakMiB = peak / 1024.0;
  result.cpuPerGB = total > 0 ? cpu / (total / 1e9) : 0;
  return result;
}

// Datagrams per second that reach the device from `clients` senders at once, each from a socket
// (a flow) of its own.
double datagramRate(const char* host, std::uint16_t port, std::size_t size, Clock::duration duration,
                    int clients = 1) {
  std::vector<int> sockets;
  auto a = address(host, port);
  std::vector<char> datagram(size, 'p');
  for (int i = 0; i < clients; ++i) {
    sockets.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::connect(sockets.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Opens the flow first.
    ::send(sockets.back(), datagram.data(), datagram.size(), 0);
  }
  std::this_thread::sleep_for(50ms);
  const auto before = udpReceived.load();
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int fd : sockets) {
    senders.emplace_back([&, fd] {
      while (Clock::now() - start < duration) {
        for (int i = 0; i < 64; ++i) ::send(fd, datagram.data(), datagram.size(), 0);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const double elapsed = seconds(Clock::now() - start);
  std::this_thread::sleep_for(100ms);
  for (int fd : sockets) ::close(fd);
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

// ---- the forwarding processes -------------------------------------------------------------------

// Each child leads a process group of its own, so that stopping it also stops what it forked
// (socat forks a process per client).
struct Child {
  pid_t pid = -1;
  int input = -1;   // closing it asks our forwarder to stop
  int output = -1;  // its standard output, when captured
};

// What becomes of a child's standard output: a "ready" line is awaited (our forwarder), it is
// thrown away, or the caller reads it from Child::output.
enum class Output { ready, discard, capture };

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

Child spawn(const std::vector<std::string>& arguments, Output output, bool quiet = false) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  if (output == Output::discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  }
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
  if (output == Output::ready) {
    char line[64] = {};
    pollfd p{fromChild[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::read(fromChild[0], line, sizeof line - 1) <= 0 ||
        std::strncmp(line, "ready", 5) != 0) {
      die("forwarder did not start: " + std::string(line));
    }
  }
  if (output == Output::capture) {
    child.output = fromChild[0];
  } else {
    ::close(fromChild[0]);
  }
  return child;
}

// Stops the child and everything in its process group: our forwarder when its input closes,
// anything else (and whatever remains of the group) by SIGTERM, then SIGKILL after 5 s.
void stop(Child& child, bool kill) {
  if (child.pid <= 0) return;
  const pid_t group = child.pid;
  ::close(child.input);
  if (child.output >= 0) ::close(child.output);
  child.output = -1;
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

// Waits until something listens on TCP `host`:`port`, without connecting (a connection would be a
// client to the iperf3 server).
bool awaitBound(const char* host, std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (!portFree(host, port, SOCK_STREAM)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string self() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) die("readlink");
  return std::string(path, n);
}

// ---- iperf3 -------------------------------------------------------------------------------------

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads `fd` to its end, or until `deadline`; false when the deadline came first.
bool readToEnd(int fd, Clock::time_point deadline, std::string& text) {
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// iperf3 clients run together, one stream each, against the iperf3 servers reached at `host` on
// `ports` (one client per server): the throughput the servers received, summed, in Gbit/s, or 0
// when a client failed. iperf3 before 3.16 moves all the streams of one client in one thread,
// which caps `-P 8` below what the paths carry; separate clients do not share that thread. A
// server takes one test at a time and may still be closing the previous one, so a "busy" answer
// runs the clients again.
double iperf(const char* host, const std::vector<std::uint16_t>& ports, int seconds, Row& row) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<Child> clients;
    for (const auto port : ports) {
      clients.push_back(spawn({"iperf3", "-J", "-c", host, "-p", std::to_string(port), "-t", std::to_string(seconds)},
                              Output::capture, true));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds + 15);
    double total = 0;
    bool busy = false, failed = false;
    for (auto& client : clients) {
      std::string text;
      const bool ended = readToEnd(client.output, deadline, text);
      stop(client, !ended);
      const auto report = nlohmann::json::parse(text, nullptr, false);
      if (report.is_object() && report.contains("error")) {
        const auto error = report["error"];
        busy = busy || (error.is_string() && error.get<std::string>().find("busy") != std::string::npos);
      }
      const auto pointer = nlohmann::json::json_pointer("/end/sum_received/bits_per_second");
      if (ended && report.is_object() && report.contains(pointer) && report[pointer].is_number()) {
        total += report[pointer].get<double>() / 1e9;
      } else {
        failed = true;
      }
    }
    if (!failed) return total;
    if (!busy) break;
    std::this_thread::sleep_for(200ms);
  }
  ++row.failures;
  return 0;
}

// ---- one column ---------------------------------------------------------------------------------

struct Ports {
  std::uint16_t tcp = 0, udp = 0;
  std::vector<std::uint16_t> iperf;  // one iperf3 server on each; none without iperf3
};

Row measure(const char* host, Ports ports, const Config& config, pid_t forwarding) {
  Row row;
  row.up = upload(host, ports.tcp, config.stream);
  row.down = download(host, ports.tcp, config.stream);
  pingPong(host, ports.tcp, config.roundTrips, row);
  connectionRate(host, ports.tcp, config.connections, row);
  if (config.fewStreamsTime > 0s) {
    const auto few = concurrentStreams(host, ports.tcp, config.fewStreams, config.fewStreamsTime, forwarding);
    row.fewAggregate = few.aggregate;
    row.fewCPU = few.cpuPerGB;
    row.failures += few.failures;
  }
  const auto many = concurrentStreams(host, ports.tcp, config.concurrentStreams, config.concurrentTime, forwarding);
  row.aggregate = many.aggregate;
  row.spread = many.spread;
  row.peakMiB = many.peakMiB;
  row.manyCPU = many.cpuPerGB;
  row.failures += many.failures;
  row.pps64 = datagramRate(host, ports.udp, 64, config.datagramTime);
  row.pps1200 = datagramRate(host, ports.udp, 1200, config.datagramTime);
  row.ppsClients = datagramRate(host, ports.udp, 64, config.datagramTime, config.datagramClients);
  datagramEcho(host, ports.udp, config.roundTrips, row);
  if (!ports.iperf.empty()) {
    row.iperfOne = iperf(host, {ports.iperf.front()}, config.iperfSeconds, row);
    row.iperfEight = iperf(host, ports.iperf, config.iperfSeconds, row);
  }
  return row;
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

struct Metric {
  const char* name;
  double Row::*value;
  bool higherIsBetter;
  const char* format;
};

const Metric kMetrics[] = {
    {"TCP upload, GB/s", &Row::up, true, "%10.2f"},
    {"TCP download, GB/s", &Row::down, true, "%10.2f"},
    {"TCP 64 B round trip p50, us", &Row::rttP50, false, "%10.1f"},
    {"TCP 64 B round trip p99, us", &Row::rttP99, false, "%10.1f"},
    {"new connections per s", &Row::connectionsPerSecond, true, "%10.0f"},
    {"8 streams aggregate, GB/s", &Row::fewAggregate, true, "%10.2f"},
    {"256 streams aggregate, GB/s", &Row::aggregate, true, "%10.2f"},
    {"256 streams slowest/fastest", &Row::spread, true, "%10.2f"},
    {"256 streams peak RSS, MiB", &Row::peakMiB, false, "%10.1f"},
    {"8 streams relay CPU, s/GB", &Row::fewCPU, false, "%10.3f"},
    {"256 streams relay CPU, s/GB", &Row::manyCPU, false, "%10.3f"},
    {"UDP 64 B packets per s", &Row::pps64, true, "%10.0f"},
    {"UDP 1200 B packets per s", &Row::pps1200, true, "%10.0f"},
    {"UDP 64 B pps, 8 clients", &Row::ppsClients, true, "%10.0f"},
    {"UDP 64 B echo p50, us", &Row::udpP50, false, "%10.1f"},
    {"UDP 64 B echo p99, us", &Row::udpP99, false, "%10.1f"},
    {"iperf3 one stream, Gbit/s", &Row::iperfOne, true, "%10.2f"},
    {"iperf3 8 clients, Gbit/s", &Row::iperfEight, true, "%10.2f"},
};

// What an aim compares our figure with: the same figure direct or through socat (ours >= or <=
// threshold x theirs), or the threshold alone.
enum class Against { direct, socat, threshold };

struct Aim {
  const char* name;
  double Row::*value;
  Against against;
  bool atLeast;  // ours must reach the threshold; otherwise stay within it
  double threshold;
  bool everyThreadCount = false;  // otherwise an aim of the default thread count only
};

// Our forwarder's aims. A single stream must keep its speed at every thread count; the others
// are aims of the default count (x1 shows its figure without a verdict).
const Aim kAims[] = {
    {"TCP one stream upload", &Row::up, Against::direct, true, 0.85, true},
    {"TCP one stream download", &Row::down, Against::direct, true, 0.85, true},
    {"TCP 8 streams aggregate", &Row::fewAggregate, Against::socat, true, 1.3},
    {"TCP 8 streams aggregate", &Row::fewAggregate, Against::direct, true, 0.45},
    {"TCP 256 streams aggregate", &Row::aggregate, Against::socat, true, 1.3},
    {"TCP 256 streams aggregate", &Row::aggregate, Against::direct, true, 0.45},
    {"new connections per s", &Row::connectionsPerSecond, Against::socat, true, 2.0},
    {"TCP 64 B round trip p50", &Row::rttP50, Against::socat, false, 1.0},
    {"TCP 64 B round trip p99", &Row::rttP99, Against::socat, false, 1.0},
    {"UDP 64 B packets per s", &Row::pps64, Against::direct, true, 0.8},
    {"UDP 1200 B packets per s", &Row::pps1200, Against::direct, true, 0.8},
    {"UDP 64 B echo p50", &Row::udpP50, Against::socat, false, 1.0},
    {"UDP 64 B echo p99", &Row::udpP99, Against::socat, false, 1.0},
    {"256 streams peak RSS, MiB", &Row::peakMiB, Against::threshold, false, 16.0},
    {"iperf3 one stream", &Row::iperfOne, Against::direct, true, 0.85, true},
    {"iperf3 8 clients", &Row::iperfEight, Against::socat, true, 1.3},
    {"iperf3 8 clients", &Row::iperfEight, Against::direct, true, 0.45},
};

// The median of every figure over the runs of one column (the mean of the middle two for an even
// number of runs); failures are added up.
Row median(const std::vector<Row>& runs) {
  Row result;
  for (const auto& m : kMetrics) {
    std::vector<double> values;
    for (const auto& run : runs) {
      if (!std::isnan(run.*m.value)) values.push_back(run.*m.value);
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    result.*m.value = n == 0 ? kNotMeasured : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  for (const auto& run : runs) result.failures += run.failures;
  return result;
}

// The columns: direct, ours x1, ours xN, socat.
enum { kDirect, kOursOne, kOursMany, kSocatColumn };

void printTable(const std::vector<Row>& columns, int threads) {
  // Ratios: ours over direct (value ratio) and ours against socat, oriented so that >= 1 means
  // at least as good as socat.
  const Row& direct = columns[kDirect];
  const Row& ours1 = columns[kOursOne];
  const Row& oursN = columns[kOursMany];
  const Row& socat = columns[kSocatColumn];
  std::printf("%-30s %10s %10s %10s %10s | %9s %9s %9s %9s\n", "metric", "direct", "ours x1", ("ours x" + std::to_string(threads)).c_str(),
              "socat", "x1/direct", "xN/direct", "x1:socat", "xN:socat");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const auto& m : kMetrics) {
    // Left out of this run (smoke, no iperf3).
    if (std::isnan(direct.*m.value)) continue;
    std::printf("%-30s", m.name);
    for (const auto& c : columns) std::printf(m.format, c.*m.value), std::printf(" ");
    auto against = [&](const Row& ours) {
      return m.higherIsBetter ? ratio(ours.*m.value, socat.*m.value) : ratio(socat.*m.value, ours.*m.value);
    };
    if (m.value == &Row::peakMiB || m.value == &Row::fewCPU || m.value == &Row::manyCPU) {
      std::printf("| %9s %9s", "-", "-");
    } else {
      std::printf("| %9.2f %9.2f", ratio(ours1.*m.value, direct.*m.value), ratio(oursN.*m.value, direct.*m.value));
    }
    std::printf(" %9.2f %9.2f\n", against(ours1), against(oursN));
  }
  std::printf("%-30s", "failed exchanges, all runs");
  for (const auto& c : columns) std::printf("%10d ", c.failures);
  std::printf("\n");
  std::printf("x1:socat and xN:socat are oriented so that >= 1.00 means at least socat's figure.\n");
}

// Every aim beside our figure against its reference (or our figure itself) at each thread count.
void printAims(const std::vector<Row>& columns, int threads) {
  std::printf("\naims of our forwarder (figure: ours over the reference, or ours alone)\n");
  std::printf("%-30s %-17s  %-15s %s\n", "aim", "needs", "ours x1", ("ours x" + std::to_string(threads)).c_str());
  for (const auto& aim : kAims) {
    if (std::isnan(columns[kDirect].*aim.value)) continue;
    char needs[32];
    std::snprintf(needs, sizeof needs, "%s %.2f%s", aim.atLeast ? ">=" : "<=", aim.threshold,
                  aim.against == Against::direct  ? " x direct"
                  : aim.against == Against::socat ? " x socat"
                                                  : "");
    std::printf("%-30s %-17s", aim.name, needs);
    // The verdict of the first column is padded so the second lines up.
    for (const int column : {kOursOne, kOursMany}) {
      const int width = column == kOursOne ? 7 : 0;
      const double ours = columns[column].*aim.value;
      const double reference = aim.against == Against::direct  ? columns[kDirect].*aim.value
                               : aim.against == Against::socat ? columns[kSocatColumn].*aim.value
                                                               : 1.0;
      if (!(reference > 0)) {
        std::printf("  %-*s", width + 8, "no reference");
        continue;
      }
      const double figure = ours / reference;
      const bool holds = aim.atLeast ? figure >= aim.threshold : figure <= aim.threshold;
      const bool judged = aim.everyThreadCount || column == kOursMany;
      std::printf("  %7.2f %-*s", figure, width, !judged ? "-" : holds ? "holds" : "misses");
    }
    std::printf("\n");
  }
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
  int threads = static_cast<int>(wayferry::ForwardingThreads::defaultCount());
  bool splice = true;
  int runsAsked = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--smoke") {
      config.smoke = true;
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      threads = std::stoi(args[++i]);
    } else if (args[i] == "--copy") {
      splice = false;
    } else if (args[i] == "--runs" && i + 1 < args.size() && std::atoi(args[i + 1].c_str()) > 0) {
      runsAsked = std::atoi(args[++i].c_str());
    } else {
      std::fprintf(stderr, "usage: forwarding_bench [--smoke] [--threads N] [--copy] [--runs N]\n");
      return 2;
    }
  }
  // The smoke run only shows that every path and workload works: one short run, without the
  // eight-stream and iperf3 workloads.
  if (config.smoke) {
    config.runs = 1;
    config.stream = 150ms;
    config.connections = 150ms;
    config.roundTrips = 200;
    config.concurrentStreams = 16;
    config.concurrentTime = 300ms;
    config.fewStreamsTime = 0s;
    config.datagramTime = 150ms;
    config.iperfSeconds = 0;
  }
  if (runsAsked > 0) config.runs = runsAsked;
  const bool haveIperf = onPath("iperf3");
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  // Device side, on ports that are also free on our and socat's addresses (other programs on
  // this machine use loopback too), so the forwarders can listen on the same numbers. Our
  // forwarder forwards TCP and UDP on every port, so both must be free.
  // Random ports below the ephemeral range: a client socket (or its TIME_WAIT) of another
  // program can hold a port of that range on our address.
  std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> candidates(20000, 32767);
  auto freePort = [&](std::uint16_t besides) -> std::uint16_t {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto candidate = static_cast<std::uint16_t>(candidates(generator));
      bool free = candidate != besides;
      for (const char* host : {kDevice, kOurs, kSocat}) {
        free = free && portFree(host, candidate, SOCK_STREAM) && portFree(host, candidate, SOCK_DGRAM);
      }
      if (free) return candidate;
    }
    die("no free port");
  };
  Ports ports;
  ports.tcp = ports.udp = freePort(0);
  const int tcpListener = tcpListen(kDevice, ports.tcp);
  const int udpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto udpAddress = address(kDevice, ports.udp);
  if (::bind(udpSocket, reinterpret_cast<sockaddr*>(&udpAddress), sizeof udpAddress) != 0) die("bind udp");
  int big = 8 << 20;
  ::setsockopt(udpSocket, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::thread(runTCPServer, tcpListener).detach();
  std::thread(runUDPServer, udpSocket).detach();

  // Eight iperf3 servers, each on a device port of its own (a server takes one test at a time,
  // control and data connections on the same TCP port).
  std::vector<Child> iperfServers;
  if (haveIperf && config.iperfSeconds > 0) {
    for (int i = 0; i < kIperfStreams; ++i) {
      std::uint16_t port = 0;
      do {
        port = freePort(ports.tcp);
      } while (std::find(ports.iperf.begin(), ports.iperf.end(), port) != ports.iperf.end());
      ports.iperf.push_back(port);
      iperfServers.push_back(spawn({"iperf3", "-s", "-B", kDevice, "-p", std::to_string(port)}, Output::discard, true));
      if (!awaitBound(kDevice, port)) die("an iperf3 server did not start");
    }
  }

  // Runs interleave the columns, so that drift on the machine spreads over all of them.
  std::vector<std::vector<Row>> runs(4);
  for (int run = 0; run < config.runs; ++run) {
    runs[kDirect].push_back(measure(kDevice, ports, config, -1));
    for (const int column : {kOursOne, kOursMany}) {
      std::vector<std::string> arguments = {self(), "--serve-forwarder", std::to_string(column == kOursOne ? 1 : threads),
                                            splice ? "splice" : "copy", std::to_string(ports.tcp), std::to_string(ports.udp)};
      for (const auto port : ports.iperf) arguments.push_back(std::to_string(port));
      auto forwarder = spawn(arguments, Output::ready);
      runs[column].push_back(measure(kOurs, ports, config, forwarder.pid));
      stop(forwarder, false);
    }
    const std::string size = "-b65536";
    auto socatTCP = [&](std::uint16_t port) {
      return spawn({"socat", size,
                    "TCP-LISTEN:" + std::to_string(port) + ",bind=" + kSocat + ",reuseaddr,fork,backlog=4096",
                    "TCP:" + std::string(kDevice) + ":" + std::to_string(port)},
                   Output::discard, true);
    };
    auto socatStreams = socatTCP(ports.tcp);
    auto socatDatagrams = spawn({"socat", size, "UDP-LISTEN:" + std::to_string(ports.udp) + ",bind=" + kSocat + ",reuseaddr,fork",
                                 "UDP:" + std::string(kDevice) + ":" + std::to_string(ports.udp)},
                                Output::discard, true);
    std::vector<Child> socatIperf;
    for (const auto port : ports.iperf) {
      socatIperf.push_back(socatTCP(port));
      if (!awaitBound(kSocat, port)) die("socat did not listen for iperf3");
    }
    awaitListener(kSocat, ports.tcp);
    std::this_thread::sleep_for(100ms);
    runs[kSocatColumn].push_back(measure(kSocat, ports, config, socatStreams.pid));
    stop(socatStreams, true);
    stop(socatDatagrams, true);
    for (auto& child : socatIperf) stop(child, true);
  }
  for (auto& server : iperfServers) stop(server, true);

  std::vector<Row> columns;
  for (const auto& column : runs) columns.push_back(median(column));
  const std::string runCount = config.runs == 1 ? "one run" : "median of " + std::to_string(config.runs) + " runs";
  std::printf("relay benchmark (%s, our relay %s, %s)\n", config.smoke ? "smoke" : "full", splice ? "splice" : "copy",
              runCount.c_str());
  printTable(columns, threads);
  printAims(columns, threads);
  if (!haveIperf) {
    std::printf("\niperf3 rows skipped: iperf3 is not installed (scripts/setup installs it).\n");
  }

  // Every path must have moved data on every workload it ran, in every run (a median would hide
  // a failed run).
  bool moved = true;
  auto ranOrLeftOut = [](double figure) { return std::isnan(figure) || figure > 0; };
  for (const auto& column : runs) {
    for (const auto& r : column) {
      moved = moved && r.up > 0 && r.down > 0 && r.rttP50 > 0 && r.connectionsPerSecond > 0 && r.aggregate > 0 &&
              r.pps64 > 0 && r.pps1200 > 0 && r.ppsClients > 0 && r.udpP50 > 0 && ranOrLeftOut(r.fewAggregate) &&
              ranOrLeftOut(r.iperfOne) && ranOrLeftOut(r.iperfEight);
    }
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
