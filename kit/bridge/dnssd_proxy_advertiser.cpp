#include "kit/bridge/dnssd_proxy_advertiser.hpp"

#include <arpa/inet.h>

#include <array>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/dnssd_command_builder.hpp"
#include "kit/core/cancellation.hpp"
#include "kit/core/unicode.hpp"
#include "platform/dnssd/avahi_backend.hpp"

namespace wayferry {

namespace {

constexpr std::size_t maximumTXTLength = 65535;
constexpr const char* tokenKey = "wayferryToken";
constexpr const char* domain = "local.";

std::exception_ptr cancellation() { return std::make_exception_ptr(CancellationError()); }

std::exception_ptr advertiseFailed(const std::string& recordID, std::string reason) {
  return std::make_exception_ptr(BridgeError::advertiseFailed(recordID, std::move(reason)));
}

std::string normalisedHostName(const std::string& hostName) {
  std::string name = unicode::lowercased(hostName);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

std::shared_ptr<DNSSDProxyAdvertiser> DNSSDProxyAdvertiser::create(asio::any_io_executor executor,
                                                                   std::string ownershipToken) {
  auto time = std::make_shared<RealTimeSource>(executor);
  return create(std::move(executor), std::move(ownershipToken), std::make_shared<avahi::AvahiBackend>(),
                std::move(time));
}

std::shared_ptr<DNSSDProxyAdvertiser> DNSSDProxyAdvertiser::create(asio::any_io_executor executor,
                                                                   std::string ownershipToken,
                                                                   std::shared_ptr<dnssd::Backend> backend,
                                                                   std::shared_ptr<TimeSource> time) {
  return std::make_shared<DNSSDProxyAdvertiser>(Private{}, std::move(executor), std::move(ownershipToken),
                                                std::move(backend), std::move(time));
}

DNSSDProxyAdvertiser::DNSSDProxyAdvertiser(Private, asio::any_io_executor executor, std::string ownershipToken,
                                           std::shared_ptr<dnssd::Backend> backend, std::shared_ptr<TimeSource> time)
    : Actor(executor),
      ownershipToken_(std::move(ownershipToken)),
      backend_(std::move(backend)),
      time_(std::move(time)) {}

// Every strand handler and reply holds the advertiser only weakly while it is not running, so once
// the last owner is gone nothing else can touch the state: the teardown runs right here.
DNSSDProxyAdvertiser::~DNSSDProxyAdvertiser() {
  destroying_ = true;
  removeAllRegistrations();
}

// Checks on the caller's coroutine, then hands the registration to the strand and waits until it
// is confirmed or removed.
asio::awaitable<void> DNSSDProxyAdvertiser::advertise(DeviceServiceRecord record, std::string localIP) {
  // 1. A caller that is already cancelled starts nothing.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw CancellationError();

  // 2. The command builder validates port and host name; its list is not used.
  DNSSDCommandBuilder::arguments(record, localIP, ownershipToken_);

  // 3-4. The record's TXT plus the token entry, always appended last.
  TXTRecord txt = record.txt;
  txt.append(tokenKey, ownershipToken_);
  std::vector<std::uint8_t> txtData = txt.wireData();

  // 5. Sizes DNS-SD can carry.
  if (txtData.size() > maximumTXTLength || !record.port || *record.port < 1 || *record.port > 65535 ||
      !record.hostName || record.hostName->empty()) {
    throw BridgeError::advertiseFailed(record.id(), "Invalid hostname, port, or TXT length.");
  }

  // 6. Register on the strand; the continuation ends the call.
  auto continuation = OneShot<void>::create();
  const auto port = static_cast<std::uint16_t>(*record.port);
  asio::post(strand_,
             [self = shared_from_this(), submission = Submission{std::move(record), std::move(localIP),
                                                                 std::move(txtData), port, continuation}]() mutable {
               self->startRegistration(std::move(submission));
             });
  co_await continuation->wait();
}

asio::awaitable<void> DNSSDProxyAdvertiser::withdraw(std::string recordID) {
  return onStrand(withdrawBody(shared_from_this(), std::move(recordID)));
}

asio::awaitable<void> DNSSDProxyAdvertiser::withdrawAll() { return onStrand(withdrawAllBody(shared_from_this())); }

asio::awaitable<std::vector<std::string>> DNSSDProxyAdvertiser::activeAdvertisements() {
  return onStrand(activeBody(shared_from_this()));
}

asio::awaitable<void> DNSSDProxyAdvertiser::withdrawBody(std::shared_ptr<DNSSDProxyAdvertiser>, std::string recordID) {
  removeRegistration(recordID, cancellation());
  co_return;
}

asio::awaitable<void> DNSSDProxyAdvertiser::withdrawAllBody(std::shared_ptr<DNSSDProxyAdvertiser>) {
  removeAllRegistrations();
  co_return;
}

asio::awaitable<std::vector<std::string>> DNSSDProxyAdvertiser::activeBody(std::shared_ptr<DNSSDProxyAdvertiser>) {
  std::vector<std::string> active;
  for (const auto& [recordID, registration] : registrations_) {
    if (registration->host && registration->host->ready && registration->serviceReady) active.push_back(recordID);
  }
  co_return active;
}

void DNSSDProxyAdvertiser::startRegistration(Submission submission) {
  assertOnStrand();
  const DeviceServiceRecord& record = submission.record;
  const std::string recordID = record.id();
  const std::string& hostName = *record.hostName;

  // 1. A second advertise of the same record ID replaces the first, waiting or active.
  removeRegistration(recordID, cancellation());

  // 2.
  auto registration = std::make_shared<Registration>();
  registration->id = ++nextID_;
  registration->recordID = recordID;
  registration->continuation = std::move(submission.continuation);
  registrations_[recordID] = registration;

  // 3. The host's A record, shared or new; on failure the registration is already gone.
  if (!ensureHost(hostName, submission.localIP, registration)) return;

  // 4-5. The service, never renamed on a conflict.
  std::weak_ptr<DNSSDProxyAdvertiser> weakSelf = weak_from_this();
  std::weak_ptr<Registration> weakRegistration = registration;
  auto result = backend_->registerService(dnssd::flags::noAutoRename, dnssd::interfaceIndexAny, record.instanceName,
                                          std::string(record.serviceType.rawValue()), domain, hostName, submission.port,
                                          std::move(submission.txtData),
                                          [weakSelf, weakRegistration](const dnssd::RegisterReply& reply) {
                                            auto self = weakSelf.lock();
                                            auto target = weakRegistration.lock();
                                            if (self && target) self->serviceReplied(target, reply.error);
                                          });
  if (result.error != dnssd::error::noError || !result.reference) {
    failRegistration(registration, result.error, "Service SRV/TXT");
    return;
  }
  registration->serviceRef = std::move(result.reference);

  // 6.
  if (const auto code = registration->serviceRef->setDispatchQueue(strand_); code != dnssd::error::noError) {
    failRegistration(registration, code, "Service dispatch");
    return;
  }

  // 7. The time-out, which recognises its registration by id.
  registration->timeout =
      time_->schedule(registrationTimeout, [strand = strand_, weakSelf, recordID, id = registration->id] {
        asio::post(strand, [weakSelf, recordID, id] {
          if (auto self = weakSelf.lock()) self->timedOut(recordID, id);
        });
      });
}

bool DNSSDProxyAdvertiser::ensureHost(const std::string& hostName, const std::string& address,
                                      const std::shared_ptr<Registration>& registration) {
  const std::string& recordID = registration->recordID;
  // 1.
  const std::string name = normalisedHostName(hostName);

  // 2. An existing host is shared when the address text is the same.
  if (auto existing = hosts_.find(name); existing != hosts_.end()) {
    if (existing->second->address == address) {
      existing->second->members.insert(recordID);
      registration->host = existing->second;
      return true;
    }
    removeRegistration(recordID,
                       advertiseFailed(recordID, "This hostname is already owned by a different local address."));
    return false;
  }

  // 3.
  std::array<std::uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) {
    removeRegistration(recordID, advertiseFailed(recordID, "Invalid local IPv4 address."));
    return false;
  }

  // 4.
  auto host = std::make_shared<HostRegistration>();
  host->name = name;
  host->address = address;
  host->members.insert(recordID);
  hosts_[name] = host;
  registration->host = host;

  // 5. The A record on a connection of its own, under the host name as the record writes it.
  std::weak_ptr<DNSSDProxyAdvertiser> weakSelf = weak_from_this();
  std::weak_ptr<HostRegistration> weakHost = host;
  auto connection = backend_->createConnection();
  dnssd::ErrorCode code = connection.error;
  if (code == dnssd::error::noError && connection.reference) {
    host->ref = std::move(connection.reference);
    code = backend_->registerRecord(*host->ref, dnssd::flags::unique, dnssd::interfaceIndexAny, hostName,
                                    dnssd::recordTypeA, dnssd::recordClassIN,
                                    std::vector<std::uint8_t>(bytes.begin(), bytes.end()), hostRecordTTL,
                                    [weakSelf, weakHost](dnssd::Flags, dnssd::ErrorCode error) {
                                      auto self = weakSelf.lock();
                                      auto target = weakHost.lock();
                                      if (self && target) self->hostReplied(target, error);
                                    });
    // 6.
    if (code == dnssd::error::noError) {
      code = host->ref->setDispatchQueue(strand_);
      if (code == dnssd::error::noError) return true;
    }
  }
  // 7. A missing reference after a zero result counts as code 0.
  hostFailed(host, code);
  return false;
}

void DNSSDProxyAdvertiser::serviceReplied(const std::shared_ptr<Registration>& registration, dnssd::ErrorCode code) {
  if (!isCurrent(registration)) return;
  if (code != dnssd::error::noError) {
    failRegistration(registration, code, "Service SRV/TXT");
    return;
  }
  registration->serviceReady = true;
  completeIfReady(registration);
}

void DNSSDProxyAdvertiser::hostReplied(const std::shared_ptr<HostRegistration>& host, dnssd::ErrorCode code) {
  const auto found = hosts_.find(host->name);
  if (found == hosts_.end() || found->second != host) return;
  if (code != dnssd::error::noError) {
    hostFailed(host, code);
    return;
  }
  host->ready = true;
  const auto members = host->members;
  for (const auto& recordID : members) {
    if (auto registration = registrations_.find(recordID); registration != registrations_.end()) {
      completeIfReady(registration->second);
    }
  }
}

void DNSSDProxyAdvertiser::timedOut(const std::string& recordID, std::uint64_t id) {
  const auto found = registrations_.find(recordID);
  if (found == registrations_.end() || found->second->id != id || !found->second->continuation) return;
  const auto& registration = found->second;
  const std::string stage = registration->host && registration->host->ready ? "Service SRV/TXT" : "Host A";
  removeRegistration(recordID, advertiseFailed(recordID, stage + " DNS-SD registration timed out."));
}

bool DNSSDProxyAdvertiser::isCurrent(const std::shared_ptr<Registration>& registration) const {
  const auto found = registrations_.find(registration->recordID);
  return found != registrations_.end() && found->second == registration;
}

void DNSSDProxyAdvertiser::completeIfReady(const std::shared_ptr<Registration>& registration) {
  assertOnStrand();
  if (!isCurrent(registration) || !registration->host || !registration->host->ready || !registration->serviceReady) {
    return;
  }
  if (auto continuation = std::move(registration->continuation)) continuation->resume();
}

void DNSSDProxyAdvertiser::failRegistration(const std::shared_ptr<Registration>& registration, dnssd::ErrorCode code,
                                            const std::string& stage) {
  assertOnStrand();
  if (!isCurrent(registration)) return;
  removeRegistration(
      registration->recordID,
      advertiseFailed(registration->recordID, stage + " DNS-SD registration failed (" + std::to_string(code) + ")."));
}

void DNSSDProxyAdvertiser::hostFailed(const std::shared_ptr<HostRegistration>& host, dnssd::ErrorCode code) {
  assertOnStrand();
  const auto found = hosts_.find(host->name);
  if (found == hosts_.end() || found->second != host) return;
  const auto members = host->members;
  for (const auto& recordID : members) {
    removeRegistration(recordID,
                       advertiseFailed(recordID, "Host A DNS-SD registration failed (" + std::to_string(code) + ")."));
  }
}

void DNSSDProxyAdvertiser::removeRegistration(const std::string& recordID, std::exception_ptr error) {
  assertOnStrand();
  // 1.
  const auto found = registrations_.find(recordID);
  if (found == registrations_.end()) return;
  const auto registration = found->second;
  registrations_.erase(found);
  registration->timeout.cancel();

  // 2. Released before the registration leaves, so no reply can reach it afterwards.
  registration->serviceRef.reset();

  // 3. The host goes with its last member.
  if (const auto host = registration->host) {
    host->members.erase(recordID);
    if (host->members.empty()) {
      host->ref.reset();
      if (const auto entry = hosts_.find(host->name); entry != hosts_.end() && entry->second == host) {
        hosts_.erase(entry);
      }
    }
    registration->host.reset();
  }

  // 4.
  if (auto continuation = std::move(registration->continuation)) continuation->fail(error);
}

void DNSSDProxyAdvertiser::removeAllRegistrations() {
  std::vector<std::string> recordIDs;
  for (const auto& entry : registrations_) recordIDs.push_back(entry.first);
  for (const auto& recordID : recordIDs) removeRegistration(recordID, cancellation());
}

void DNSSDProxyAdvertiser::assertOnStrand() const {
  if (destroying_ || runningOnStrand()) return;
  std::fputs("DNSSDProxyAdvertiser: state touched outside its strand\n", stderr);
  std::abort();
}

}  // namespace wayferry
