// Port scanner throughput against loopback: every port from 1 to 65535 with the widest plan (128
// probes in flight, 0.4 s per probe), a few listeners of our own among them. Prints ports probed
// per second and the peak number of open descriptors (sampled every millisecond) against the
// baseline before the scan; fails when the peak exceeds the width plus a small constant or a
// listener of ours is missed.
//   port_scan_bench [--smoke]   (--smoke: the 4000 ports around our listeners only)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kit/probes/local_port_scanner.hpp"

namespace {

int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count - 3;  // ".", ".." and the directory's own descriptor
}

int listenOnLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 128);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // Listeners of ours, which the scan must find.
  std::vector<int> listeners;
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 3; ++i) {
    std::uint16_t port = 0;
    listeners.push_back(listenOnLoopback(port));
    expected.push_back(port);
  }
  std::int64_t first = 1, last = 65535;
  if (smoke) {
    const auto lowest = *std::min_element(expected.begin(), expected.end());
    first = std::max<std::int64_t>(1, lowest - 2000);
    last = std::min<std::int64_t>(65535, first + 3999);
    std::erase_if(expected, [&](std::int64_t port) { return port > last; });
  }

  wayferry::PortScanPlan plan;
  for (std::int64_t port = first; port <= last; ++port) plan.ports.push_back(port);
  plan.maxConcurrent = 128;
  const auto width = wayferry::LocalPortScanner::effectiveWidth(plan.maxConcurrent);

  asio::io_context context(1);
  const int baseline = openDescriptors();
  std::atomic<bool> running{true};
  std::atomic<int> peak{baseline};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), openDescriptors());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<std::int64_t> open;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(context, wayferry::LocalPortScanner{"127.0.0.1"}.scan(plan),
                 [&](std::exception_ptr, std::vector<std::int64_t> found) { open = std::move(found); });
  context.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  sampler.join();

  bool missed = false;
  for (const auto port : expected) missed |= !std::binary_search(open.begin(), open.end(), port);
  const int extra = peak - baseline;
  std::printf("ports probed      %lld (%lld to %lld), width %lld, %.1f s per probe\n",
              static_cast<long long>(plan.ports.size()), static_cast<long long>(first), static_cast<long long>(last),
              static_cast<long long>(width),
              plan.timeoutPerPort);
  std::printf("elapsed           %.3f s\n", seconds);
  std::printf("ports per second  %.0f\n", static_cast<double>(plan.ports.size()) / seconds);
  std::printf("open ports found  %zu (our %zu listeners %s)\n", open.size(), expected.size(),
              missed ? "NOT all found" : "all found");
  std::printf("descriptors       baseline %d, peak %d, peak above baseline %d (limit: width + 16 = %lld)\n", baseline,
              peak.load(), extra, static_cast<long long>(width + 16));
  for (const int fd : listeners) ::close(fd);
  return (missed || extra > width + 16) ? 1 : 0;
}
