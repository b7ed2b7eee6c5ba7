// The PostgreSQL engine against servers that do not answer: one that accepts and never says a
// word, one that stalls after the login, and a zone row locked by another client. Every call must
// end within its bound with a network failure, and the account status must answer while a save
// waits. Time-outs are shortened through the connection string; the clock is the real one.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "platform/cloud/open.hpp"
#include "platform/cloud/postgres_engine.hpp"
#include "platform/cloud/testing/stores.hpp"

namespace wayferry::cloud {
namespace {

using wayferry::testing::TestLoop;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Opening with `connection` is refused as a configuration error whose text holds each of `parts`.
void expectRefusedAtOpen(const std::filesystem::path& folder, const char* connection,
                         std::initializer_list<const char*> parts) {
  try {
    PostgresEngine::open("iCloud.test", {connection, "", folder / "key"});
    ADD_FAILURE() << connection << ": accepted";
  } catch (const CloudError& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalidArguments) << connection;
    for (const char* part : parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

const ZoneID kZone{"Wayferry"};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TCP listener on loopback that accepts every connection and forwards it to a PostgreSQL Unix
// socket, except while it is silent: then it forwards nothing either way, like a server that
// stalled (or, silent from the start or without a socket to forward to, one that accepts and
// never answers). Its destructor closes every socket, so no client waits on it afterwards.
class StallingProxy {
public:
  StallingProxy(std::string upstream, bool silent) : upstream_(std::move(upstream)), silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the proxy could not listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~StallingProxy() {
    stopping_ = true;
    thread_.join();
    for (const auto& [client, server] : pairs_) {
      ::close(client);
      if (server >= 0) ::close(server);
    }
    ::close(listener_);
  }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  int port() const { return port_; }
  void setSilent(bool silent) { silent_ = silent; }

private:
  int connectUpstream() const {
    if (upstream_.empty()) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, upstream_.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Copies what one side has to the other; false when that side is done.
  static bool pump(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  void run() {
    while (!stopping_) {
      const bool silent = silent_;
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::size_t> pairOf;  // the pair of each pair socket in `fds`
      for (std::size_t i = 0; i < pairs_.size() && !silent; ++i) {
        if (pairs_[i].second < 0) continue;
        fds.push_back({pairs_[i].first, POLLIN, 0});
        fds.push_back({pairs_[i].second, POLLIN, 0});
        pairOf.push_back(i);
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<bool> done(pairs_.size(), false);
      for (std::size_t k = 0; k < pairOf.size(); ++k) {
        const auto [client, server] = pairs_[pairOf[k]];
        bool alive = true;
        if (fds[1 + 2 * k].revents) alive = pump(client, server);
        if (alive && fds[2 + 2 * k].revents) alive = pump(server, client);
        done[pairOf[k]] = !alive;
      }
      std::vector<std::pair<int, int>> open;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (!done[i]) {
          open.push_back(pairs_[i]);
        } else {
          ::close(pairs_[i].first);
          ::close(pairs_[i].second);
        }
      }
      pairs_ = std::move(open);
      if (fds[0].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) pairs_.emplace_back(client, connectUpstream());
      }
    }
  }

  const std::string upstream_;
  std::atomic<bool> silent_;
  std::atomic<bool> stopping_{false};
  int listener_ = -1;
  int port_ = 0;
  std::vector<std::pair<int, int>> pairs_;  // the proxy thread's own until it is joined
  std::thread thread_;
};

// The keyword values of a libpq connection string.
std::string option(const std::string& connection, const char* keyword) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection.c_str(), &error);
  PQfreemem(error);
  std::string value;
  for (auto* o = options; o && o->keyword; ++o)
    if (o->val && std::strcmp(o->keyword, keyword) == 0) value = o->val;
  PQconninfoFree(options);
  return value;
}

// The test server's Unix socket, or empty when the test server is not one on a local socket.
std::string serverSocket(const std::string& connection) {
  const auto host = option(connection, "host");
  if (host.empty() || host[0] != '/') return {};
  const auto port = option(connection, "port");
  return host + "/.s.PGSQL." + (port.empty() ? "5432" : port);
}

Record sampleRecord(const std::string& name) {
  Record record("DeviceService", RecordID{name, kZone});
  record.setValue("deviceName", Value::string("iPhone"));
  record.setEncryptedValue("instanceName", Value::string("secret"));
  return record;
}

// A call that must fail with a network failure naming `words`, within `bound` seconds.
template <typename T>
void expectNetworkFailureWithin(TestLoop& loop, asio::awaitable<T> call, const std::string& words, double bound,
                                const std::string& what) {
  const auto start = Clock::now();
  try {
    loop.run(std::move(call), milliseconds(30000));
    ADD_FAILURE() << what << ": answered";
  } catch (const CloudError& e) {
    EXPECT_EQ(e.code(), ErrorCode::networkFailure) << what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << what << ": " << e.what();
  }
  EXPECT_LT(secondsSince(start), bound) << what;
}

TEST(PostgresTimeoutTest, ServerThatAcceptsAndNeverAnswersEndsEveryCallWithinItsBound) {
  struct Case {
    const char* settings;
    const char* named;  // the bound the sentence names
    double atLeast;
    double within;
  };
  // The defaults must end a call within 15 s (connecting alone is bounded by 5 s).
  const Case cases[] = {
      {"connect_timeout=1", "(connect_timeout)", 0.9, 3},
      {"call_timeout=1s", "(call_timeout)", 0.9, 3},
      {"", "(connect_timeout)", 4.9, 15},
  };
  StallingProxy silent("", true);
  testing::TempFolder folder;
  for (const auto& c : cases) {
    TestLoop loop;
    const std::string connection = "host=127.0.0.1 port=" + std::to_string(silent.port()) +
                                   " user=wayferry dbname=postgres " + c.settings;
    auto cloud = PostgresEngine::open("iCloud.test", {connection, "t_silent", folder.path() / "key"});
    // The account status and a call of the store wait side by side, each on its own connection.
    const auto start = Clock::now();
    auto status = TestLoop::spawn(loop.executor(), cloud->accountStatus());
    auto fetch = TestLoop::spawn(loop.executor(), cloud->fetchRecord(RecordID{"r", kZone}));
    loop.waitFor([&] { return status->isResumed() && fetch->isResumed(); }, milliseconds(30000));
    const double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, c.atLeast) << c.settings;
    EXPECT_LT(elapsed, c.within) << c.settings;
    expectNetworkFailureWithin(loop, status->wait(), c.named, 1, std::string("status ") + c.settings);
    expectNetworkFailureWithin(loop, fetch->wait(), c.named, 1, std::string("fetch ") + c.settings);
  }
}

TEST(PostgresTimeoutTest, AccountStatusChecksAskedTogetherEachAnswerWithinTheLimitFromTheirAsk) {
  // The checks share one thread and one connection; a check that waits behind another must not
  // get a limit of its own once its turn comes.
  StallingProxy silent("", true);
  testing::TempFolder folder;
  TestLoop loop;
  const std::string connection =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=wayferry dbname=postgres call_timeout=1s";
  auto cloud = PostgresEngine::open("iCloud.test", {connection, "t_checks", folder.path() / "key"});
  const auto asked = Clock::now();
  std::vector<std::shared_ptr<OneShot<AccountStatus>>> checks;
  for (int i = 0; i < 4; ++i) checks.push_back(TestLoop::spawn(loop.executor(), cloud->accountStatus()));
  std::vector<double> answeredAfter(checks.size(), -1);
  loop.waitFor(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < checks.size(); ++i) {
          if (answeredAfter[i] < 0 && checks[i]->isResumed()) answeredAfter[i] = secondsSince(asked);
          all = all && answeredAfter[i] >= 0;
        }
        return all;
      },
      milliseconds(30000));
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_LT(answeredAfter[i], 1.8) << "check " << i << " of checks asked together, limit 1 s";
    expectNetworkFailureWithin(loop, checks[i]->wait(), "(call_timeout)", 1, "check " + std::to_string(i));
  }
}

TEST(PostgresTimeoutTest, ServerThatStallsAfterTheLoginEndsCallsInTimeAndTheNextCallRecovers) {
  std::string why;
  const auto server = testing::testServerConnection(why);
  if (server.empty()) GTEST_SKIP() << why;
  const auto socket = serverSocket(server);
  if (socket.empty()) GTEST_SKIP() << "the test server has no local socket to forward to";
  TestLoop loop;
  testing::TempFolder folder;
  const std::string schema = "t_stall_" + std::to_string(::getpid());
  StallingProxy proxy(socket, false);
  const std::string connection = "host=127.0.0.1 port=" + std::to_string(proxy.port()) + " user=" +
                                 option(server, "user") + " dbname=" + option(server, "dbname") +
                                 " sslmode=disable call_timeout=1s";
  {
    auto cloud = PostgresEngine::open("iCloud.test", {connection, schema, folder.path() / "key"});
    loop.run(cloud->modifyRecordZones({kZone}, {}));
    loop.run(cloud->saveRecord(sampleRecord("before")));
    EXPECT_EQ(loop.run(cloud->accountStatus()), AccountStatus::available);

    proxy.setSilent(true);
    expectNetworkFailureWithin(loop, cloud->fetchRecord(RecordID{"before", kZone}), "(call_timeout)", 3, "fetch");
    expectNetworkFailureWithin(loop, cloud->accountStatus(), "(call_timeout)", 3, "status");
    expectNetworkFailureWithin(loop, cloud->saveRecord(sampleRecord("during")), "(call_timeout)", 3, "save");

    proxy.setSilent(false);
    EXPECT_EQ(loop.run(cloud->accountStatus()), AccountStatus::available);
    loop.run(cloud->saveRecord(sampleRecord("after")));
    EXPECT_EQ(*loop.run(cloud->fetchRecord(RecordID{"after", kZone})).encryptedValue("instanceName"),
              Value::string("secret"));
  }
  PGconn* conn = PQconnectdb(server.c_str());
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PQclear(PQexec(conn, ("DROP SCHEMA IF EXISTS " + schema + " CASCADE").c_str()));
  PQfinish(conn);
}

TEST(PostgresTimeoutTest, ZoneLockedByAnotherClientEndsTheSaveInTimeWhileTheAccountStatusAnswers) {
  std::string why;
  const auto server = testing::testServerConnection(why);
  if (server.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* settings;
    const char* named;  // words of the sentence
  };
  // When the program gives up first, the server must not go on waiting for the lock on its behalf.
  const Case cases[] = {
      {"lock_timeout=1s", "lock timeout"},
      {"lock_timeout=0 statement_timeout=1000", "statement timeout"},
      {"lock_timeout=60s statement_timeout=60s call_timeout=1s", "(call_timeout)"},
      {"lock_timeout=0 statement_timeout=0 call_timeout=1s", "(call_timeout)"},
  };
  PGconn* holder = PQconnectdb(server.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQsetNoticeProcessor(holder, [](void*, const char*) {}, nullptr);
  const auto sql = [&](const std::string& text) {
    PGresult* r = PQexec(holder, text.c_str());
    const auto status = PQresultStatus(r);
    PQclear(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  // The store's server processes that still work on a statement or wait on a lock, as the server
  // lists them (a fresh list each time: the holder's transaction would keep the first one).
  const auto stillWaiting = [&](const std::string& application) {
    PQclear(PQexec(holder, "SELECT pg_stat_clear_snapshot()"));
    const std::string query = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + application +
                              "' AND (state = 'active' OR wait_event_type = 'Lock')";
    PGresult* r = PQexec(holder, query.c_str());
    const int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  };
  int round = 0;
  for (const auto& c : cases) {
    TestLoop loop;
    testing::TempFolder folder;
    const std::string schema = "t_lock_" + std::to_string(::getpid()) + "_" + std::to_string(round++);
    const std::string application = "wf_" + schema;
    {
      auto cloud = PostgresEngine::open(
          "iCloud.test", {server + " application_name=" + application + " " + c.settings, schema, folder.path() / "key"});
      loop.run(cloud->modifyRecordZones({kZone}, {}));
      EXPECT_EQ(loop.run(cloud->accountStatus()), AccountStatus::available);

      // Another client (psql, a second machine) holds the zone's row lock in an open transaction.
      ASSERT_TRUE(sql("BEGIN"));
      ASSERT_TRUE(sql("SELECT 1 FROM " + schema + ".zones FOR UPDATE"));
      const auto start = Clock::now();
      auto save = TestLoop::spawn(loop.executor(), cloud->saveRecord(sampleRecord("waiting")));
      loop.waitFor([&] { return secondsSince(start) > 0.2; }, milliseconds(5000));
      ASSERT_FALSE(save->isResumed()) << c.settings;

      // Meanwhile the account status answers at once.
      const auto asked = Clock::now();
      EXPECT_EQ(loop.run(cloud->accountStatus()), AccountStatus::available) << c.settings;
      EXPECT_LT(secondsSince(asked), 0.5) << c.settings;
      EXPECT_FALSE(save->isResumed()) << c.settings << ": the account status waited for the save";

      expectNetworkFailureWithin(loop, save->wait(), c.named, 3, c.settings);
      EXPECT_GE(secondsSince(start), 0.9) << c.settings;
      // The lock is still held: no server process of the store may still wait for it.
      const auto failed = Clock::now();
      int waiting = stillWaiting(application);
      while (waiting != 0 && secondsSince(failed) < 2) {
        std::this_thread::sleep_for(milliseconds(50));
        waiting = stillWaiting(application);
      }
      EXPECT_EQ(waiting, 0) << c.settings << ": server processes of the store still at work 2 s after the call failed";

      ASSERT_TRUE(sql("ROLLBACK"));
      loop.run(cloud->saveRecord(sampleRecord("after")));
      EXPECT_EQ(loop.run(cloud->fetchRecord(RecordID{"after", kZone})).recordType(), "DeviceService");
    }
    EXPECT_TRUE(sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE"));
  }
  PQfinish(holder);
}

TEST(PostgresTimeoutTest, TimeOutsUpToWhatTheServerHoldsAreTakenAndLongerOnesRefusedAtOpen) {
  // The server holds its time-outs in a 32-bit count of milliseconds; the program's own is held
  // to the same, so that adding it to the clock cannot overflow.
  const auto longest = milliseconds(2147483647);
  const auto taken = PostgresEngine::parseSettings(
      "host=localhost statement_timeout=2147483647 lock_timeout=24d call_timeout=35791min connect_timeout=2147483");
  EXPECT_EQ(taken.timeouts.statement, longest);
  EXPECT_EQ(taken.timeouts.lock, milliseconds(24LL * 24 * 3600 * 1000));
  EXPECT_EQ(taken.timeouts.call, milliseconds(35791LL * 60000));
  EXPECT_EQ(taken.timeouts.connect, milliseconds(2147483000));
  EXPECT_EQ(PostgresEngine::parseSettings("host=localhost lock_timeout=2h").timeouts.lock, milliseconds(7200000));

  testing::TempFolder folder;
  const char* tooLong[] = {
      "host=localhost call_timeout=200000000min",
      "host=localhost call_timeout=2147483648",
      "host=localhost statement_timeout=2147483648",
      "host=localhost statement_timeout=40000min",
      "host=localhost lock_timeout=25d",
      "host=localhost lock_timeout=99999999999999999999999999h",
      "host=localhost connect_timeout=2147484",
  };
  for (const char* connection : tooLong) {
    expectRefusedAtOpen(folder.path(), connection, {"is not a valid connection string", "at most 24 days"});
  }

  // The longest the server holds, on the server: it takes both of its own, and the longest call
  // bound works (the sanitizer build checks the clock arithmetic).
  std::string why;
  const auto server = testing::testServerConnection(why);
  if (server.empty()) GTEST_SKIP() << why;
  TestLoop loop;
  const std::string schema = "t_longest_" + std::to_string(::getpid());
  {
    auto cloud = PostgresEngine::open(
        "iCloud.test",
        {server + " statement_timeout=2147483647 lock_timeout=2147483647 call_timeout=2147483647", schema,
         folder.path() / "key"});
    EXPECT_EQ(loop.run(cloud->accountStatus()), AccountStatus::available);
    loop.run(cloud->modifyRecordZones({kZone}, {}));
    loop.run(cloud->saveRecord(sampleRecord("longest")));
    EXPECT_EQ(loop.run(cloud->fetchRecord(RecordID{"longest", kZone})).recordType(), "DeviceService");
  }
  PGconn* conn = PQconnectdb(server.c_str());
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PQclear(PQexec(conn, ("DROP SCHEMA IF EXISTS " + schema + " CASCADE").c_str()));
  PQfinish(conn);
}

TEST(PostgresTimeoutTest, MalformedConnectionStringIsAConfigurationErrorThatSaysSo) {
  testing::TempFolder folder;
  const char* malformed[] = {
      "host=localhost port",               // a keyword without a value
      "host='localhost",                   // an unterminated quote
      "host=localhost colour=blue",        // a keyword libpq does not know
      "postgresql://[::1",                 // a URI that does not parse
      "host=localhost call_timeout=soon",  // time-outs that are not times
      "host=localhost lock_timeout=-1",
      "host=localhost statement_timeout=5weeks",
      "host=localhost call_timeout=0",
      "host=localhost connect_timeout=0",  // libpq would wait for ever
      "postgresql://localhost/db?call_timeout=fast",
  };
  for (const char* connection : malformed) {
    expectRefusedAtOpen(folder.path(), connection, {"WAYFERRY_CLOUD_DATABASE is not a valid connection string"});
  }
  // The app opens its container from the setting and shows that sentence.
  ::setenv(PostgresEngine::kSettingVariable, "host=localhost port", 1);
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  try {
    openContainer("iCloud.test");
    ADD_FAILURE() << "a malformed setting was accepted";
  } catch (const CloudError& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalidArguments) << e.what();
  }
  ::unsetenv(PostgresEngine::kSettingVariable);
  ::unsetenv("XDG_CONFIG_HOME");

  // Both forms carry the engine's keywords past libpq, which would refuse them.
  std::string why;
  const auto server = testing::testServerConnection(why);
  if (server.empty()) GTEST_SKIP() << why;
  const std::string uri = "postgresql:///" + option(server, "dbname") + "?host=" + option(server, "host") +
                          "&user=" + option(server, "user") + "&call_timeout=2s&lock_timeout=500ms";
  for (const auto& connection : {server + " call_timeout = '2s' statement_timeout=3000", uri}) {
    TestLoop loop;
    auto cloud = PostgresEngine::open("iCloud.test", {connection, "t_forms", folder.path() / "key"});
    EXPECT_EQ(loop.run(cloud->accountStatus()), AccountStatus::available) << connection;
  }
}

}  // namespace
}  // namespace wayferry::cloud
