// The Avahi backend against the test network's daemon, checked with Avahi's command-line clients.
#include "platform/dnssd/avahi_backend.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "platform/dnssd/testing/testnet_support.hpp"

namespace wayferry::avahi {
namespace {

using dnssd::ErrorCode;
namespace error = dnssd::error;
using namespace std::chrono_literals;

class AvahiBackendTest : public ::testing::Test {
protected:
  void SetUp() override {
    WAYFERRY_REQUIRE_TESTNET(net);
    network = net;
    backend = std::make_unique<AvahiBackend>();
    ASSERT_TRUE(backend->waitUntilConnected(5s)) << "no connection to the test network's Avahi daemon";
    suffix = testnet::uniqueSuffix();
  }

  // Runs replies until `done` holds, for at most `limit`.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      io.run_for(20ms);
    }
    return true;
  }

  std::unique_ptr<dnssd::Reference> registerService(const std::string& name, const std::string& host,
                                                    std::uint16_t port, std::vector<std::uint8_t> txt,
                                                    std::vector<ErrorCode>& replies) {
    auto result = backend->registerService(dnssd::flags::noAutoRename, dnssd::interfaceIndexAny, name, type, "local.",
                                           host, port, std::move(txt),
                                           [&replies](const dnssd::RegisterReply& r) { replies.push_back(r.error); });
    EXPECT_EQ(result.error, error::noError);
    if (result.reference) {
      EXPECT_EQ(result.reference->setDispatchQueue(strand), error::noError);
    }
    return std::move(result.reference);
  }

  std::unique_ptr<dnssd::Reference> registerHost(const std::string& host, std::vector<std::uint8_t> address,
                                                 std::vector<ErrorCode>& replies) {
    auto connection = backend->createConnection();
    EXPECT_EQ(connection.error, error::noError);
    if (!connection.reference) return nullptr;
    EXPECT_EQ(backend->registerRecord(*connection.reference, dnssd::flags::unique, dnssd::interfaceIndexAny, host,
                                      dnssd::recordTypeA, dnssd::recordClassIN, std::move(address), 240,
                                      [&replies](dnssd::Flags, ErrorCode e) { replies.push_back(e); }),
              error::noError);
    EXPECT_EQ(connection.reference->setDispatchQueue(strand), error::noError);
    return std::move(connection.reference);
  }

  static std::vector<std::uint8_t> txtBytes(const std::vector<std::string>& strings) {
    std::vector<std::uint8_t> bytes;
    for (const auto& s : strings) {
      bytes.push_back(static_cast<std::uint8_t>(s.size()));
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    return bytes;
  }

  const std::string type = "_remotepairing._tcp";
  testnet::TestNetwork network;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::unique_ptr<AvahiBackend> backend;
  std::string suffix;
};

TEST_F(AvahiBackendTest, ServiceAndHostRecordAreSeenByAnotherClientUntilReleased) {
  const std::string name = "Wayferry Test " + suffix;
  const std::string hostLabel = "Dev-" + suffix;
  const std::vector<std::string> txt{"b=2", "a", "wayferryToken=T-" + suffix, "a=1"};
  std::vector<ErrorCode> hostReplies, serviceReplies;
  auto host = registerHost(hostLabel + ".local.", {198, 18, 0, 1}, hostReplies);
  auto service = registerService(name, hostLabel + ".local.", 49152, txtBytes(txt), serviceReplies);
  ASSERT_TRUE(pump([&] { return !hostReplies.empty() && !serviceReplies.empty(); }));
  EXPECT_EQ(hostReplies, std::vector<ErrorCode>{error::noError});
  EXPECT_EQ(serviceReplies, std::vector<ErrorCode>{error::noError});

  const auto seen = testnet::browse(type, name);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].interfaceName, network.interfaceName);
  EXPECT_EQ(seen[0].host, hostLabel + ".local");
  EXPECT_EQ(seen[0].address, network.macAddress);
  EXPECT_EQ(seen[0].port, 49152);
  EXPECT_EQ(seen[0].txt, txt);
  EXPECT_EQ(testnet::resolveHost(hostLabel + ".local"), network.macAddress);

  service.reset();
  host.reset();
  EXPECT_TRUE(testnet::eventually([&] { return testnet::browse(type, name).empty(); }));
  EXPECT_TRUE(testnet::eventually([&] { return !testnet::resolveHost(hostLabel + ".local", testnet::goneLimit); }));
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(serviceReplies.size(), 1u) << "a reply arrived after release";
}

TEST_F(AvahiBackendTest, ConflictsAreReportedInsteadOfRenaming) {
  const std::string name = "Taken " + suffix;
  const std::string hostName = "Taken-" + suffix + ".local";
  testnet::BackgroundProcess hostOwner({"avahi-publish", "-a", "-R", hostName, "198.18.0.99"});
  testnet::BackgroundProcess serviceOwner({"avahi-publish", "-s", "-H", hostName, name, type, "4000"});
  ASSERT_TRUE(testnet::eventually([&] { return testnet::browse(type, name).size() == 1; }));
  ASSERT_TRUE(testnet::eventually([&] { return testnet::resolveHost(hostName, testnet::goneLimit).has_value(); }));

  std::vector<ErrorCode> hostReplies, serviceReplies;
  auto host = registerHost(hostName + ".", {198, 18, 0, 1}, hostReplies);
  auto service = registerService(name, hostName + ".", 4001, txtBytes({"x=y"}), serviceReplies);
  ASSERT_TRUE(pump([&] { return !hostReplies.empty() && !serviceReplies.empty(); }));
  EXPECT_EQ(hostReplies, std::vector<ErrorCode>{error::nameConflict});
  EXPECT_EQ(serviceReplies, std::vector<ErrorCode>{error::nameConflict});

  const auto all = testnet::browse(type);
  const auto ours =
      std::count_if(all.begin(), all.end(), [&](const auto& s) { return s.name.find(name) != std::string::npos; });
  EXPECT_EQ(ours, 1) << "a renamed copy was published";
  EXPECT_EQ(testnet::resolveHost(hostName), "198.18.0.99");
}

TEST_F(AvahiBackendTest, DaemonRestartFailsLiveReferencesAndLaterRegistrationsWork) {
  std::vector<ErrorCode> hostReplies, serviceReplies;
  auto host = registerHost("Restart-" + suffix + ".local.", {198, 18, 0, 1}, hostReplies);
  auto service =
      registerService("Restart " + suffix, "Restart-" + suffix + ".local.", 4100, txtBytes({}), serviceReplies);
  ASSERT_TRUE(pump([&] { return !hostReplies.empty() && !serviceReplies.empty(); }));
  ASSERT_EQ(serviceReplies.front(), error::noError);

  ASSERT_EQ(testnet::run({network.script, "restart-avahi"}, 20s).exitCode, 0);
  ASSERT_TRUE(pump([&] { return hostReplies.size() == 2 && serviceReplies.size() == 2; }));
  EXPECT_EQ(hostReplies.back(), error::serviceNotRunning);
  EXPECT_EQ(serviceReplies.back(), error::serviceNotRunning);

  ASSERT_TRUE(backend->waitUntilConnected(10s));
  std::vector<ErrorCode> hostAgain, again;
  auto secondHost = registerHost("Restart-" + suffix + ".local.", {198, 18, 0, 1}, hostAgain);
  auto second = registerService("Restart " + suffix, "Restart-" + suffix + ".local.", 4100, txtBytes({}), again);
  ASSERT_TRUE(pump([&] { return !hostAgain.empty() && !again.empty(); }));
  EXPECT_EQ(hostAgain, std::vector<ErrorCode>{error::noError});
  EXPECT_EQ(again, std::vector<ErrorCode>{error::noError});
  EXPECT_EQ(testnet::browse(type, "Restart " + suffix).size(), 1u);
}

TEST_F(AvahiBackendTest, BrowseSeesTXTResolveAnswersOnceAndReleasedLookupsHearNothing) {
  const std::string name = "Lookup " + suffix;
  const std::string hostName = "Lookup-" + suffix + ".local";
  std::vector<ErrorCode> serviceReplies;
  auto service = registerService(name, hostName + ".", 4200, txtBytes({"b=2", "a"}), serviceReplies);

  std::vector<dnssd::BrowseReply> browsed;
  auto browser = backend->browse(type, "", [&](const dnssd::BrowseReply& r) { browsed.push_back(r); });
  ASSERT_EQ(browser.error, error::noError);
  ASSERT_EQ(browser.reference->setDispatchQueue(strand), error::noError);
  auto ours = [&]() -> std::optional<dnssd::BrowseResult> {
    for (auto it = browsed.rbegin(); it != browsed.rend(); ++it) {
      if (it->kind != dnssd::BrowseReply::Kind::results) continue;
      for (const auto& result : it->results) {
        if (result.name == name) return result;
      }
      return std::nullopt;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(pump([&] { return ours() && ours()->txt; }));
  EXPECT_EQ(browsed.front().kind, dnssd::BrowseReply::Kind::state);
  EXPECT_EQ(browsed.front().state, dnssd::BrowserState::ready);
  const auto result = *ours();
  EXPECT_TRUE(result.type == type || result.type == type + ".local" || result.type == type + ".local.");
  EXPECT_EQ(result.txt, (std::vector<std::string>{"b=2", "a"}));
  EXPECT_EQ(result.interfaceTypes, std::vector<std::string>{"wiredEthernet"});

  std::vector<dnssd::ResolveReply> resolved;
  auto query = backend->resolve(dnssd::interfaceIndexAny, name, type, result.domain,
                                [&](const dnssd::ResolveReply& r) { resolved.push_back(r); });
  ASSERT_EQ(query.error, error::noError);
  ASSERT_EQ(query.reference->setDispatchQueue(strand), error::noError);
  ASSERT_TRUE(pump([&] { return !resolved.empty(); }));
  EXPECT_EQ(resolved[0].error, error::noError);
  EXPECT_EQ(resolved[0].hostTarget, hostName);
  EXPECT_EQ(resolved[0].port, 4200);

  // Withdrawing the service after the browser's release: nothing reaches the released handler.
  browser.reference.reset();
  query.reference.reset();
  const auto heard = browsed.size();
  service.reset();
  pump([] { return false; }, 1500ms);
  EXPECT_EQ(browsed.size(), heard);
  EXPECT_EQ(resolved.size(), 1u);
}

TEST(SystemBusSocketPath, SocketFileOfEachAddressForm) {
  EXPECT_EQ(systemBusSocketPath(nullptr), std::filesystem::path("/var/run/dbus/system_bus_socket"));
  EXPECT_EQ(systemBusSocketPath(""), std::filesystem::path("/var/run/dbus/system_bus_socket"));
  EXPECT_EQ(systemBusSocketPath("unix:path=/run/dbus/system_bus_socket"), std::filesystem::path("/run/dbus/system_bus_socket"));
  EXPECT_EQ(systemBusSocketPath("unix:guid=1234,path=/tmp/b/bus"), std::filesystem::path("/tmp/b/bus"));
  EXPECT_EQ(systemBusSocketPath("tcp:host=localhost,port=1;unix:path=/tmp/c"), std::filesystem::path("/tmp/c"));
  EXPECT_EQ(systemBusSocketPath("unix:abstract=/wayferry-testnet/bus"), std::nullopt);
  EXPECT_EQ(systemBusSocketPath("tcp:host=localhost,port=1"), std::nullopt);
}

// Without a system bus the client is tried again after waits that double instead of every half
// second; when a bus (a real dbus-daemon, in a process of its own) starts on the address's socket,
// the client is tried at once and then held. Runs as a ctest entry of its own
// (avahi_reconnect_test), since libdbus reads the bus address once per process.
TEST(AvahiReconnect, BacksOffWithoutABusAndTriesAtOnceWhenOneStarts) {
  if (std::getenv("WAYFERRY_AVAHI_RECONNECT_TEST") == nullptr) GTEST_SKIP() << "runs as the avahi_reconnect_test entry";
  char folder[] = "/tmp/wayferry-bus-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string socket = std::string(folder) + "/bus";
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1), 0);
  pid_t bus = -1;
  {
    AvahiBackend backend;
    // Tries at about 0, 0.5, 1.5 and 3.5 s: four in four seconds, where a half-second retry made eight.
    std::this_thread::sleep_for(4s);
    const int early = backend.connectionAttempts();
    EXPECT_GE(early, 3);
    EXPECT_LE(early, 5);

    std::string address = "--address=unix:path=" + socket;
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                            const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), address.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&bus, "dbus-daemon", nullptr, nullptr, argv.data(), environ), 0);
    // The next timed try would come at about 7.5 s; the socket's appearance brings it forward.
    const auto started = std::chrono::steady_clock::now();
    while (backend.connectionAttempts() == early && std::chrono::steady_clock::now() - started < 3s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(backend.connectionAttempts(), early) << "no try when the bus appeared";
    // Once on the bus the client is held (it waits there for an Avahi daemon): no more tries.
    std::this_thread::sleep_for(1500ms);
    const int held = backend.connectionAttempts();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(backend.connectionAttempts(), held);
  }
  if (bus > 0) {
    kill(bus, SIGTERM);
    int status = 0;
    waitpid(bus, &status, 0);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace wayferry::avahi
