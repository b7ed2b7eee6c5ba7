#include "kit/bridge/dnssd_proxy_advertiser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <functional>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/dnssd_command_builder.hpp"
#include "kit/core/cancellation.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "platform/dnssd/fake_backend.hpp"

namespace wayferry {
namespace {

namespace error = dnssd::error;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

DeviceServiceRecord makeRecord(const std::string& device, std::optional<std::string> host = "Phone.local.",
                               std::optional<std::int64_t> port = 49152,
                               CoreDeviceServiceType type = CoreDeviceServiceType::remotePairing) {
  DeviceServiceRecord record;
  record.deviceID = device;
  record.deviceName = "Phone";
  record.serviceType = type;
  record.instanceName = "Instance " + device;
  record.txt = TXTRecord({{"identifier", "ID-1"}, {"flag", std::nullopt}});
  record.hostName = std::move(host);
  record.port = port;
  return record;
}

std::string idOf(const std::string& device) {
  return DeviceServiceRecord::recordID(device, CoreDeviceServiceType::remotePairing);
}

class AdvertiserTest : public ::testing::Test {
protected:
  using Shot = std::shared_ptr<OneShot<void>>;

  Shot start(DeviceServiceRecord record, std::string localIP = "198.18.0.1") {
    return testing::spawnTask(loop.executor(), advertiser->advertise(std::move(record), std::move(localIP)));
  }

  // The outcome of a finished call: null for success.
  std::exception_ptr outcome(const Shot& shot) {
    loop.waitFor([&] { return shot->isResumed(); }, 5s);
    try {
      loop.run(shot->wait());
      return nullptr;
    } catch (...) {
      return std::current_exception();
    }
  }

  std::string reasonOf(const Shot& shot) {
    try {
      if (auto error = outcome(shot)) std::rethrow_exception(error);
    } catch (const BridgeError& e) {
      EXPECT_EQ(e.errorCase(), BridgeError::Case::advertiseFailed);
      return e.reason();
    } catch (const std::exception& e) {
      return std::string("unexpected error: ") + e.what();
    }
    return "success";
  }

  bool isCancellation(const Shot& shot) {
    try {
      if (auto error = outcome(shot)) std::rethrow_exception(error);
    } catch (const CancellationError&) {
      return true;
    } catch (...) {
    }
    return false;
  }

  // Everything submitted before has run on the advertiser's strand.
  std::vector<std::string> active() { return loop.run(advertiser->activeAdvertisements()); }

  // Waits until `count` services are registered and the registration that made the last one has
  // finished on the strand.
  void waitForServices(std::size_t count) {
    loop.waitFor([&] { return backend->services().size() >= count; }, 5s);
    active();
  }

  // Confirms host record `record` and service `service`, then waits for the call.
  void confirm(std::size_t record, std::size_t service) {
    backend->replyToRecord(record, error::noError);
    backend->replyToService(service, error::noError);
  }

  testing::TestLoop loop;
  std::shared_ptr<dnssd::FakeBackend> backend = std::make_shared<dnssd::FakeBackend>();
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  std::shared_ptr<DNSSDProxyAdvertiser> advertiser =
      DNSSDProxyAdvertiser::create(loop.executor(), "TOKEN-1", backend, time);
};

TEST_F(AdvertiserTest, RegistersHostRecordAndServiceAndReturnsOnlyWhenBothConfirm) {
  for (const bool hostFirst : {true, false}) {
    SCOPED_TRACE(hostFirst ? "host confirmed first" : "service confirmed first");
    const std::size_t index = hostFirst ? 0 : 1;
    auto record = makeRecord(hostFirst ? "A" : "B", hostFirst ? "Phone-A.Local." : "Phone-B.local");
    auto call = start(record);
    waitForServices(index + 1);
    if (hostFirst) {
      backend->replyToRecord(index, error::noError);
    } else {
      backend->replyToService(index, error::noError);
    }
    EXPECT_TRUE(active().size() == index);
    EXPECT_FALSE(call->isResumed());
    if (hostFirst) {
      backend->replyToService(index, error::noError);
    } else {
      backend->replyToRecord(index, error::noError);
    }
    EXPECT_EQ(outcome(call), nullptr);
    EXPECT_THAT(active(), ::testing::Contains(record.id()));

    const auto host = backend->records().at(index);
    EXPECT_EQ(host.flags, dnssd::flags::unique);
    EXPECT_EQ(host.interfaceIndex, 0u);
    EXPECT_EQ(host.fullName, *record.hostName);  // written as the record holds it
    EXPECT_EQ(host.recordType, 1);
    EXPECT_EQ(host.recordClass, 1);
    EXPECT_EQ(host.data, (std::vector<std::uint8_t>{198, 18, 0, 1}));
    EXPECT_EQ(host.ttl, 240u);
    EXPECT_TRUE(backend->connections().at(index).bound);

    const auto service = backend->services().at(index);
    EXPECT_EQ(service.flags, dnssd::flags::noAutoRename);
    EXPECT_EQ(service.interfaceIndex, 0u);
    EXPECT_EQ(service.name, record.instanceName);
    EXPECT_EQ(service.type, "_remotepairing._tcp");
    EXPECT_EQ(service.domain, "local.");
    EXPECT_EQ(service.host, *record.hostName);
    EXPECT_EQ(service.port, 49152);
    EXPECT_TRUE(service.bound);
    EXPECT_EQ(TXTRecord::fromWireData(service.txt),
              TXTRecord({{"identifier", "ID-1"}, {"flag", std::nullopt}, {"wayferryToken", "TOKEN-1"}}));
  }
}

TEST_F(AdvertiserTest, TokenEntryIsAppendedEvenWhenTheRecordHasOne) {
  auto record = makeRecord("A", "Phone.local.", 62078, CoreDeviceServiceType::mobileDevice2);
  record.txt = TXTRecord({{"wayferryToken", "old"}});
  start(record);
  waitForServices(1);
  EXPECT_EQ(backend->services()[0].type, "_apple-mobdev2._tcp");
  EXPECT_EQ(TXTRecord::fromWireData(backend->services()[0].txt),
            TXTRecord({{"wayferryToken", "old"}, {"wayferryToken", "TOKEN-1"}}));
}

// A TXT record of entries "k=vvv..." whose wire form, with the token entry, is `total` bytes long.
TXTRecord txtOfWireSize(std::size_t total, const std::string& token) {
  std::size_t left = total - (1 + std::string("wayferryToken=").size() + token.size());
  TXTRecord txt;
  while (left > 0) {
    const std::size_t entry = std::min<std::size_t>(left, 256);  // length byte + up to 255
    txt.append("k", std::string(entry - 3, 'v'));
    left -= entry;
  }
  return txt;
}

TEST_F(AdvertiserTest, RefusedRecordsStartNothing) {
  struct Case {
    std::string name;
    std::function<void(DeviceServiceRecord&)> change;
    std::function<bool(std::exception_ptr)> matches;
  };
  auto reason = [](std::string expected) {
    return [expected](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const BridgeError& error) {
        return error.reason() == expected && error.recordID() == idOf("A");
      } catch (...) {
        return false;
      }
    };
  };
  auto buildError = [](DNSSDCommandBuilder::BuildError expected) {
    return [expected](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const DNSSDCommandBuilder::BuildError& error) {
        return error == expected;
      } catch (...) {
        return false;
      }
    };
  };
  const std::string invalid = "Invalid hostname, port, or TXT length.";
  const std::vector<Case> cases{
      {"no port", [](auto& r) { r.port.reset(); }, buildError(DNSSDCommandBuilder::BuildError::missingPort(idOf("A")))},
      {"neither port nor host",
       [](auto& r) {
         r.port.reset();
         r.hostName.reset();
       },
       buildError(DNSSDCommandBuilder::BuildError::missingPort(idOf("A")))},
      {"empty host", [](auto& r) { r.hostName = ""; },
       buildError(DNSSDCommandBuilder::BuildError::missingHostName(idOf("A")))},
      {"port 0", [](auto& r) { r.port = 0; }, reason(invalid)},
      {"negative port", [](auto& r) { r.port = -1; }, reason(invalid)},
      {"port 65536", [](auto& r) { r.port = 65536; }, reason(invalid)},
      {"TXT of 65536 bytes", [](auto& r) { r.txt = txtOfWireSize(65536, "TOKEN-1"); }, reason(invalid)},
      {"entry over 255 bytes",
       [](auto& r) {
         r.txt = TXTRecord({{"big", std::string(252, 'x')}});
       },
       [](std::exception_ptr e) {
         try {
           std::rethrow_exception(e);
         } catch (const TXTRecord::EncodeError& error) {
           return error.key() == "big" && error.length() == 256;
         } catch (...) {
           return false;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = makeRecord("A");
    c.change(record);
    auto error = outcome(start(record));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(c.matches(error));
  }
  EXPECT_TRUE(backend->calls().empty());

  // The largest TXT that fits is registered.
  auto record = makeRecord("A");
  record.txt = txtOfWireSize(65535, "TOKEN-1");
  start(record);
  waitForServices(1);
  EXPECT_EQ(backend->services()[0].txt.size(), 65535u);
}

TEST_F(AdvertiserTest, TokenEntryOverLimitIsAnEncodingError) {
  advertiser = DNSSDProxyAdvertiser::create(loop.executor(), std::string(242, 't'), backend, time);
  // "wayferryToken=" (14 bytes) and 242 bytes of token make 256.
  try {
    if (auto error = outcome(start(makeRecord("A")))) std::rethrow_exception(error);
    ADD_FAILURE() << "advertise succeeded";
  } catch (const TXTRecord::EncodeError& error) {
    EXPECT_EQ(error.key(), "wayferryToken");
    EXPECT_EQ(error.length(), 256);
  }
  EXPECT_TRUE(backend->calls().empty());
}

// Cancels itself through the signal its own slot is bound to, then advertises. (Left at its
// default, asio would refuse the co_await itself before advertise runs.)
asio::awaitable<void> advertiseWhenCancelled(std::shared_ptr<DNSSDProxyAdvertiser> advertiser,
                                             asio::cancellation_signal* signal) {
  co_await asio::this_coro::throw_if_cancelled(false);
  signal->emit(asio::cancellation_type::terminal);
  co_await advertiser->advertise(makeRecord("A"), "198.18.0.1");
}

TEST_F(AdvertiserTest, AlreadyCancelledCallerStartsNothing) {
  asio::cancellation_signal signal;
  std::exception_ptr result;
  std::atomic<bool> done{false};
  asio::co_spawn(loop.executor(), advertiseWhenCancelled(advertiser, &signal),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   result = e;
                   done = true;
                 }));
  loop.waitFor([&] { return done.load(); }, 5s);
  ASSERT_NE(result, nullptr);
  EXPECT_THROW(std::rethrow_exception(result), CancellationError);
  EXPECT_TRUE(backend->calls().empty());
}

TEST_F(AdvertiserTest, SecondAdvertiseReplacesTheFirstAndRegistersItsHostAgain) {
  auto first = start(makeRecord("A"));
  waitForServices(1);
  auto second = start(makeRecord("A"));
  EXPECT_TRUE(isCancellation(first));
  waitForServices(2);
  EXPECT_TRUE(backend->services()[0].released);
  EXPECT_TRUE(backend->connections()[0].released) << "the only member left its host";
  ASSERT_EQ(backend->connections().size(), 2u);
  backend->replyToService(0, error::noError);  // a late reply for the first is not delivered
  confirm(1, 1);
  EXPECT_EQ(outcome(second), nullptr);
  EXPECT_THAT(active(), ElementsAre(idOf("A")));
  EXPECT_EQ(backend->repliesRefused(), 1u);

  // Replacing an active registration works the same way.
  auto third = start(makeRecord("A"));
  waitForServices(3);
  EXPECT_TRUE(active().empty());
  confirm(2, 2);
  EXPECT_EQ(outcome(third), nullptr);
  EXPECT_EQ(backend->liveReferences(), 2u);
}

TEST_F(AdvertiserTest, RecordsOnOneHostShareItsARecord) {
  auto a = start(makeRecord("A", "Phone.local."));
  waitForServices(1);
  auto b = start(makeRecord("B", "PHONE.local.."));
  waitForServices(2);
  ASSERT_EQ(backend->records().size(), 1u);
  EXPECT_EQ(backend->records()[0].fullName, "Phone.local.");
  backend->replyToService(0, error::noError);
  backend->replyToService(1, error::noError);
  EXPECT_TRUE(active().empty());
  backend->replyToRecord(0, error::noError);
  EXPECT_EQ(outcome(a), nullptr);
  EXPECT_EQ(outcome(b), nullptr);

  // A record joining a ready host waits only for its service.
  auto c = start(makeRecord("C", "phone.local"));
  waitForServices(3);
  backend->replyToService(2, error::noError);
  EXPECT_EQ(outcome(c), nullptr);
  EXPECT_EQ(backend->records().size(), 1u);

  // The same host with another address is refused; the others stay.
  auto d = start(makeRecord("D", "Phone.local"), "198.18.0.2");
  EXPECT_EQ(reasonOf(d), "This hostname is already owned by a different local address.");
  EXPECT_THAT(active(), UnorderedElementsAre(idOf("A"), idOf("B"), idOf("C")));

  loop.run(advertiser->withdraw(idOf("A")));
  loop.run(advertiser->withdraw(idOf("B")));
  EXPECT_FALSE(backend->connections()[0].released);
  loop.run(advertiser->withdraw(idOf("C")));
  EXPECT_TRUE(backend->connections()[0].released);
  EXPECT_EQ(backend->liveReferences(), 0u);
}

TEST_F(AdvertiserTest, FailuresNameTheirStageAndCode) {
  struct Case {
    std::string name;
    std::function<void(dnssd::FakeBackend&)> script;   // before the call
    std::function<void(dnssd::FakeBackend&)> replies;  // after the registrations are made
    std::string reason;
  };
  using B = dnssd::FakeBackend;
  const std::vector<Case> cases{
      {"local address is not IPv4", nullptr, nullptr, "Invalid local IPv4 address."},
      {"connection refused", [](B& b) { b.scriptCreateConnection({error::serviceNotRunning}); }, nullptr,
       "Host A DNS-SD registration failed (-65563)."},
      {"connection without reference",
       [](B& b) {
         b.scriptCreateConnection({error::noError, true});
       },
       nullptr, "Host A DNS-SD registration failed (0)."},
      {"record refused", [](B& b) { b.scriptRegisterRecord(error::badParam); }, nullptr,
       "Host A DNS-SD registration failed (-65540)."},
      {"host dispatch refused", [](B& b) { b.scriptSetDispatchQueue(error::badState); }, nullptr,
       "Host A DNS-SD registration failed (-65542)."},
      {"service refused", [](B& b) { b.scriptRegisterService({error::badParam}); }, nullptr,
       "Service SRV/TXT DNS-SD registration failed (-65540)."},
      {"service without reference",
       [](B& b) {
         b.scriptRegisterService({error::noError, true});
       },
       nullptr, "Service SRV/TXT DNS-SD registration failed (0)."},
      {"service dispatch refused",
       [](B& b) {
         b.scriptSetDispatchQueue(error::noError);
         b.scriptSetDispatchQueue(error::unknown);
       },
       nullptr, "Service dispatch DNS-SD registration failed (-65537)."},
      {"service conflict", nullptr, [](B& b) { b.replyToService(b.services().size() - 1, error::nameConflict); },
       "Service SRV/TXT DNS-SD registration failed (-65548)."},
      {"host conflict", nullptr, [](B& b) { b.replyToRecord(b.records().size() - 1, error::nameConflict); },
       "Host A DNS-SD registration failed (-65548)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend = std::make_shared<dnssd::FakeBackend>();
    advertiser = DNSSDProxyAdvertiser::create(loop.executor(), "TOKEN-1", backend, time);
    if (c.script) c.script(*backend);
    auto call = start(makeRecord("A"), c.name == "local address is not IPv4" ? "fe80::1" : "198.18.0.1");
    if (c.replies) {
      waitForServices(1);
      c.replies(*backend);
    }
    EXPECT_EQ(reasonOf(call), c.reason);
    EXPECT_EQ(backend->liveReferences(), 0u);
    EXPECT_TRUE(active().empty());
  }
}

TEST_F(AdvertiserTest, HostFailureFailsWaitingMembersAndDropsActiveOnes) {
  auto a = start(makeRecord("A"));
  waitForServices(1);
  auto b = start(makeRecord("B"));
  waitForServices(2);
  confirm(0, 0);
  EXPECT_EQ(outcome(a), nullptr);
  backend->replyToRecord(0, error::nameConflict);  // a later conflict of the A record
  EXPECT_EQ(reasonOf(b), "Host A DNS-SD registration failed (-65548).");
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(backend->liveReferences(), 0u);
}

TEST_F(AdvertiserTest, ServiceFailureAfterConfirmationDropsOnlyThatRecord) {
  auto a = start(makeRecord("A"));
  waitForServices(1);
  auto b = start(makeRecord("B"));
  waitForServices(2);
  confirm(0, 0);
  backend->replyToService(1, error::noError);
  EXPECT_EQ(outcome(a), nullptr);
  EXPECT_EQ(outcome(b), nullptr);
  backend->replyToService(0, error::serviceNotRunning);
  EXPECT_THAT(active(), ElementsAre(idOf("B")));
  EXPECT_TRUE(backend->services()[0].released);
  EXPECT_FALSE(backend->connections()[0].released);
}

TEST_F(AdvertiserTest, UnconfirmedRegistrationsTimeOutAfterFiveSeconds) {
  // Nothing confirmed: the host stage.
  auto a = start(makeRecord("A"));
  waitForServices(1);
  time->advance(4999ms);
  EXPECT_TRUE(active().empty());
  EXPECT_FALSE(a->isResumed());
  time->advance(1ms);
  EXPECT_EQ(reasonOf(a), "Host A DNS-SD registration timed out.");
  EXPECT_EQ(backend->liveReferences(), 0u);

  // Host ready, service silent: the service stage.
  auto b = start(makeRecord("B"));
  waitForServices(2);
  backend->replyToRecord(1, error::noError);
  active();
  time->advance(5s);
  EXPECT_EQ(reasonOf(b), "Service SRV/TXT DNS-SD registration timed out.");

  // Confirmed in time: the time-out does nothing.
  auto c = start(makeRecord("C"));
  waitForServices(3);
  confirm(2, 2);
  EXPECT_EQ(outcome(c), nullptr);
  time->advance(10s);
  EXPECT_THAT(active(), ElementsAre(idOf("C")));
}

TEST_F(AdvertiserTest, TimeOutOfAReplacedRegistrationLeavesTheNewOneAlone) {
  auto first = start(makeRecord("A"));
  waitForServices(1);
  time->advance(3s);
  auto second = start(makeRecord("A"));
  EXPECT_TRUE(isCancellation(first));
  waitForServices(2);
  time->advance(2s);  // the first registration's deadline
  active();
  EXPECT_FALSE(second->isResumed());
  time->advance(3s);
  EXPECT_EQ(reasonOf(second), "Host A DNS-SD registration timed out.");
}

TEST_F(AdvertiserTest, WithdrawingAndDestroyingCancelWaitingCallsAndReleaseEverything) {
  loop.run(advertiser->withdraw("unknown"));
  loop.run(advertiser->withdrawAll());
  EXPECT_TRUE(backend->calls().empty());

  auto a = start(makeRecord("A"));
  waitForServices(1);
  auto b = start(makeRecord("B", "Other.local."));
  waitForServices(2);
  confirm(0, 0);
  EXPECT_EQ(outcome(a), nullptr);
  loop.run(advertiser->withdrawAll());
  EXPECT_TRUE(isCancellation(b));
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(backend->liveReferences(), 0u);

  auto c = start(makeRecord("C"));
  waitForServices(3);
  loop.run(advertiser->withdraw(idOf("C")));
  EXPECT_TRUE(isCancellation(c));

  auto d = start(makeRecord("D"));
  waitForServices(4);
  advertiser.reset();
  EXPECT_TRUE(isCancellation(d));
  EXPECT_EQ(backend->liveReferences(), 0u);
  backend->replyToService(3, error::noError);
  EXPECT_EQ(backend->repliesRefused(), 1u);
}

}  // namespace
}  // namespace wayferry
