#pragma once
// Helpers for tests that run on the test network of scripts/testnet: where it is, an outside
// DNS-SD client (avahi-browse, avahi-resolve, avahi-publish) and sockets inside the device's
// network namespace.
//
// A test that needs the network starts with WAYFERRY_REQUIRE_TESTNET(net): it skips with the reason
// when the network is not up, except under CI (CI=true), where that is a failure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wayferry::testnet {

struct TestNetwork {
  std::string netnsPath;      // the device's network namespace
  std::string interfaceName;  // the Mac's end of the pair
  std::string macAddress;     // the Mac's LAN address on it
  std::string deviceAddress;  // the device's tailnet-like address
  std::string script;         // scripts/testnet
  std::string busAddress;     // the private D-Bus the test Avahi daemon is on
};

// Reads the state file ($WAYFERRY_TESTNET_ENV, else $WAYFERRY_TESTNET_STATE/env, else
// /run/wayferry-testnet/env) and points
// DBUS_SYSTEM_BUS_ADDRESS at the network's bus. On failure returns nullopt and sets `whyNot`.
std::optional<TestNetwork> load(std::string& whyNot);

bool requiredByCI();

#define WAYFERRY_REQUIRE_TESTNET(net)                                                                     \
  std::string net##WhyNot;                                                                                \
  const auto net##Loaded = ::wayferry::testnet::load(net##WhyNot);                                        \
  if (!net##Loaded) {                                                                                     \
    if (::wayferry::testnet::requiredByCI()) FAIL() << "test network required under CI: " << net##WhyNot; \
    GTEST_SKIP() << "test network not available (" << net##WhyNot << "); run scripts/testnet up";         \
  }                                                                                                       \
  const ::wayferry::testnet::TestNetwork& net = *net##Loaded

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output
};

// Runs a command (no shell) with a time limit, standard output captured, standard error discarded.
CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One resolved service as `avahi-browse -rpt` shows it; names unescaped, TXT strings in wire order.
struct BrowsedService {
  std::string interfaceName, protocol, name, type, domain, host, address;
  int port = 0;
  std::vector<std::string> txt;
};

std::vector<BrowsedService> browse(const std::string& type);
// The instances of `type` named `name` (one per interface and protocol).
std::vector<BrowsedService> browse(const std::string& type, const std::string& name);
// `avahi-resolve -4 -n`: the address of the host name, nullopt when it does not resolve within
// `limit`. A name published on this machine resolves within milliseconds, while a missing one
// takes avahi-resolve's own five seconds, so tests that expect a name to be gone pass a shorter
// limit (`goneLimit`).
inline constexpr std::chrono::milliseconds goneLimit{2000};
std::optional<std::string> resolveHost(const std::string& hostName,
                                       std::chrono::milliseconds limit = std::chrono::seconds(6));

// Calls `condition` until it is true, at most until `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// A background process (e.g. avahi-publish), ended (TERM, then KILL) when this object goes.
class BackgroundProcess {
public:
  explicit BackgroundProcess(const std::vector<std::string>& argv);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // Standard output so far.
  std::string output();
  bool running();

private:
  int pid_ = -1;
  bool exited_ = false;
  int stdoutFd_ = -1;
  std::string buffer_;
};

// A socket created inside the network namespace at `netnsPath`; it stays there wherever it is used.
// Throws std::system_error.
int socketInNamespace(const std::string& netnsPath, int domain, int type);

// The machine-wide lock of the test network: the file that test runs on this machine hold with
// `flock` while they use the network. A test that changes the network itself (addresses, routes)
// holds it for its whole run. When an ancestor process already holds it (the test binary runs
// under `flock`), nothing more is taken. Waits at most `limit`; `held()` says whether the lock is
// ours or an ancestor's.
class NetworkLock {
public:
  explicit NetworkLock(std::chrono::milliseconds limit = std::chrono::minutes(10));
  ~NetworkLock();
  NetworkLock(const NetworkLock&) = delete;
  NetworkLock& operator=(const NetworkLock&) = delete;
  bool held() const { return held_; }

private:
  int fd_ = -1;
  bool held_ = false;
};

// A unique suffix for names that must not collide with other tests' (letters and digits).
std::string uniqueSuffix();

}  // namespace wayferry::testnet
