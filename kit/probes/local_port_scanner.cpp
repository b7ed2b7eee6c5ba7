#include "kit/probes/local_port_scanner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "kit/core/async_stream.hpp"
#include "kit/core/numeric_host.hpp"
#include "kit/core/one_shot.hpp"

namespace wayferry {

namespace {

using asio::ip::tcp;
using Addresses = std::vector<tcp::endpoint>;

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// The host's addresses, or nothing when it does not resolve within `timeout` seconds. An address
// text is taken as the values it shows (leading zeros are decimal); a numeric text in any other
// form is never looked up.
asio::awaitable<std::optional<Addresses>> lookUp(std::string host, double timeout) {
  if (const auto address = literalAddress(host)) co_return Addresses{tcp::endpoint(*address, 0)};
  if (isAmbiguousNumericHost(host)) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto timer = std::make_shared<asio::steady_timer>(strand, seconds(timeout));
  auto shot = OneShot<std::optional<Addresses>>::create();
  auto flag = std::make_shared<LockedFlag>();
  auto onResolved = [shot, flag, timer](std::error_code error, tcp::resolver::results_type results) {
    if (!flag->trySet()) return;
    timer->cancel();
    if (error || results.empty()) {
      shot->resume(std::nullopt);
      return;
    }
    Addresses addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    shot->resume(std::move(addresses));
  };
  auto onTimeout = [shot, flag, resolver](std::error_code error) {
    if (error || !flag->trySet()) return;
    resolver->cancel();
    shot->resume(std::nullopt);
  };
  auto start = [resolver, host, onResolved, timer, onTimeout] {
    resolver->async_resolve(host, "0", onResolved);
    timer->async_wait(onTimeout);
  };
  asio::post(strand, std::move(start));
  co_return co_await shot->wait();
}

// Connects to the first address that accepts, with a time-out; exactly one of the connection's
// outcome and the time-out decides, and the decision closes the socket at once.
asio::awaitable<bool> connectProbe(Addresses addresses, std::int64_t port, double timeout) {
  for (auto& address : addresses) address.port(static_cast<std::uint16_t>(port));
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto socket = std::make_shared<tcp::socket>(strand);
  auto timer = std::make_shared<asio::steady_timer>(strand, seconds(timeout));
  auto shot = OneShot<bool>::create();
  auto flag = std::make_shared<LockedFlag>();
  auto decide = [shot, flag, socket, timer](bool open) {
    if (!flag->trySet()) return;
    std::error_code ignored;
    socket->close(ignored);
    timer->cancel();
    shot->resume(open);
  };
  auto onConnected = [decide, socket](std::error_code error, const tcp::endpoint& remote) {
    // A connection to a port of the ephemeral range that nothing listens on can be completed by the
    // socket itself (TCP simultaneous open) when the system picked that very port as its local
    // one: such a connection found nothing.
    std::error_code unknown;
    if (!error && socket->local_endpoint(unknown) == remote) {
      decide(false);
      return;
    }
    decide(!error && !unknown);
  };
  auto onTimeout = [decide](std::error_code error) {
    if (!error) decide(false);
  };
  auto start = [socket, addresses = std::move(addresses), onConnected, timer, onTimeout] {
    asio::async_connect(*socket, addresses, onConnected);
    timer->async_wait(onTimeout);
  };
  asio::post(strand, std::move(start));
  co_return co_await shot->wait();
}

bool isPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// One child of a scan: the port when it is open.
asio::awaitable<std::optional<std::int64_t>> probeChild(std::shared_ptr<const Addresses> addresses, std::int64_t port,
                                                        double timeout, std::stop_token stop) {
  if (stop.stop_requested() || !isPort(port)) co_return std::nullopt;
  const bool open = co_await connectProbe(*addresses, port, timeout);
  co_return open ? std::optional<std::int64_t>(port) : std::nullopt;
}

asio::awaitable<std::vector<std::int64_t>> scanHost(std::string host, PortScanPlan plan, std::stop_token stop) {
  // 1. Nothing to probe.
  if (plan.ports.empty()) co_return std::vector<std::int64_t>();
  // 2. and 3. The effective time-out and width.
  const double timeout = LocalPortScanner::effectiveTimeout(plan.timeoutPerPort);
  const auto width = static_cast<std::size_t>(LocalPortScanner::effectiveWidth(plan.maxConcurrent));

  // The name is looked up once, within its own limit, before any probe; a host that does not
  // resolve has no open port.
  if (stop.stop_requested()) co_return std::vector<std::int64_t>();
  auto found = co_await lookUp(host, LocalPortScanner::lookupTimeout);
  if (!found) co_return std::vector<std::int64_t>();
  auto addresses = std::make_shared<const Addresses>(std::move(*found));

  // 4. Children report their outcome on one stream; the cursor and the open list are this
  //    coroutine's alone.
  auto executor = co_await asio::this_coro::executor;
  auto made = AsyncStream<std::optional<std::int64_t>>::make(StreamBuffering::unbounded);
  auto outcomes = std::move(made.first);
  auto shared = std::make_shared<StreamContinuation<std::optional<std::int64_t>>>(std::move(made.second));
  std::size_t cursor = 0, inFlight = 0;
  std::vector<std::int64_t> open;
  auto addChild = [&] {
    auto report = [shared](std::exception_ptr, std::optional<std::int64_t> port) { shared->yield(port); };
    asio::co_spawn(executor, probeChild(addresses, plan.ports[cursor], timeout, stop), std::move(report));
    ++cursor;
    ++inFlight;
  };
  // 4.1 Seeding.
  for (std::size_t i = 0; i < width; ++i) {
    if (stop.stop_requested() || cursor >= plan.ports.size()) continue;
    addChild();
  }
  // 4.2 Collecting.
  while (inFlight > 0) {
    auto outcome = co_await outcomes.next();
    --inFlight;
    if (outcome && *outcome) open.push_back(**outcome);
    if (!stop.stop_requested() && cursor < plan.ports.size()) addChild();
  }
  // 5. A stopped scan reports nothing.
  if (stop.stop_requested()) co_return std::vector<std::int64_t>();
  std::sort(open.begin(), open.end());
  co_return open;
}

}  // namespace

double LocalPortScanner::effectiveTimeout(double timeoutPerPort) {
  if (!std::isfinite(timeoutPerPort)) return 0.4;
  return std::clamp(timeoutPerPort, 0.05, 5.0);
}

std::int64_t LocalPortScanner::effectiveWidth(std::int64_t maxConcurrent) {
  return std::clamp<std::int64_t>(maxConcurrent, 1, 128);
}

asio::awaitable<std::vector<std::int64_t>> LocalPortScanner::scan(PortScanPlan plan, std::stop_token stop) const {
  return scanHost(host, std::move(plan), std::move(stop));
}

asio::awaitable<bool> LocalPortScanner::probe(std::string host, std::int64_t port, double timeout,
                                              std::stop_token stop) {
  // 1. Not after a stop; 2. only real port numbers.
  if (stop.stop_requested() || !isPort(port)) co_return false;
  // The look-up and the connection share the time-out.
  const auto started = std::chrono::steady_clock::now();
  auto addresses = co_await lookUp(host, timeout);
  if (!addresses) co_return false;
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  co_return co_await connectProbe(std::move(*addresses), port, std::max(0.0, timeout - spent));
}

}  // namespace wayferry
