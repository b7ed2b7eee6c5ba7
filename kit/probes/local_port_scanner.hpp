#pragma once
// TCP connect probes of a list of ports on one host: at most the plan's width of probes in flight,
// each bounded by the plan's time-out. A port is open when a connection to it can be established
// with something else than the probing socket itself; no data is ever sent. Nothing here fails:
// every failure counts as a closed port, and a host that does not resolve has none open. A
// dotted-decimal host is probed at the values it shows (127.000.000.001 is 127.0.0.1); any other
// numeric form (0x7f.0.0.1, 127.1) is never looked up: it does not resolve.

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/probes/port_scan_plan.hpp"

namespace wayferry {

// A one-shot flag: exactly one caller of trySet() ever gets true.
class LockedFlag {
public:
  bool trySet() {
    std::lock_guard lock(mutex_);
    if (isSet_) return false;
    isSet_ = true;
    return true;
  }

private:
  std::mutex mutex_;
  bool isSet_ = false;
};

struct LocalPortScanner {
  std::string host;  // a host name or an address

  // The time a scan gives the look-up of its host name, whatever the per-probe time-out.
  static constexpr double lookupTimeout = 5.0;

  // The open ports of `plan`, ascending (a port listed twice and open is returned twice). The host
  // name is looked up once per scan, before the probes, within lookupTimeout; when it does not
  // resolve the scan returns the empty list (a plan without ports looks nothing up). A stop request
  // starts no further probe, lets the probes in flight end and returns the empty list.
  asio::awaitable<std::vector<std::int64_t>> scan(PortScanPlan plan, std::stop_token stop = {}) const;

  // True when a TCP connection to `host`:`port` was established within `timeout` seconds.
  static asio::awaitable<bool> probe(std::string host, std::int64_t port, double timeout, std::stop_token stop = {});

  // The per-probe time-out a scan uses: finite values held to 0.05 to 5 seconds, else 0.4.
  static double effectiveTimeout(double timeoutPerPort);
  // The number of probes a scan keeps in flight: 1 to 128.
  static std::int64_t effectiveWidth(std::int64_t maxConcurrent);
};

}  // namespace wayferry
