#pragma once
// Re-advertises a device's captured services on the Mac's local link through DNS-SD.
//
// For each record: one service (SRV and TXT) under the record's instance name and type in "local.",
// whose target is the device's host name, and one A record per host name (shared by every record
// on that host, compared lower-cased without trailing dots) pointing the name at the Mac's LAN
// address. Every advertised TXT carries one extra entry, "wayferryToken" with the ownership token,
// after the record's own entries.
//
// An actor: all state, every DNS-SD reply and every time-out run on its strand. advertise() returns
// once DNS-SD has confirmed both the host's A record and the service, and throws otherwise:
//   - CancellationError when the calling coroutine is already cancelled, or when the registration
//     is replaced by another advertise of the same record ID, withdrawn, or the advertiser goes away
//     while it waits (cancelling the caller while it waits does not end the wait);
//   - DNSSDCommandBuilder::BuildError for a record without port or host name;
//   - TXTRecord::EncodeError for a TXT entry (the token entry included) over 255 bytes;
//   - BridgeError::advertiseFailed for everything else, each with its own reason, including a
//     registration not confirmed within `registrationTimeout`.
// A registration that fails after it became active disappears from activeAdvertisements() without
// telling anyone. Nothing is retried here. Destroying the advertiser releases every registration.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/bridge/service_protocols.hpp"
#include "kit/core/actor.hpp"
#include "kit/core/one_shot.hpp"
#include "kit/core/time_source.hpp"
#include "kit/records/device_service_record.hpp"
#include "platform/dnssd/dnssd.hpp"

namespace wayferry {

class DNSSDProxyAdvertiser final : public ServiceAdvertising,
                                   public Actor,
                                   public std::enable_shared_from_this<DNSSDProxyAdvertiser> {
public:
  static constexpr std::chrono::seconds registrationTimeout{5};
  static constexpr std::uint32_t hostRecordTTL = 240;

  // The advertiser of the app: DNS-SD through the Avahi daemon, real time.
  static std::shared_ptr<DNSSDProxyAdvertiser> create(asio::any_io_executor executor, std::string ownershipToken);
  static std::shared_ptr<DNSSDProxyAdvertiser> create(asio::any_io_executor executor, std::string ownershipToken,
                                                      std::shared_ptr<dnssd::Backend> backend,
                                                      std::shared_ptr<TimeSource> time);

  ~DNSSDProxyAdvertiser() override;

  const std::string& ownershipToken() const noexcept { return ownershipToken_; }

  asio::awaitable<void> advertise(DeviceServiceRecord record, std::string localIP) override;
  asio::awaitable<void> withdraw(std::string recordID) override;
  asio::awaitable<void> withdrawAll() override;
  asio::awaitable<std::vector<std::string>> activeAdvertisements() override;

  struct Private {};
  DNSSDProxyAdvertiser(Private, asio::any_io_executor executor, std::string ownershipToken,
                       std::shared_ptr<dnssd::Backend> backend, std::shared_ptr<TimeSource> time);

private:
  struct HostRegistration {
    std::string name;     // lower-cased, trailing dots removed; its key in hosts_
    std::string address;  // the local IPv4 text it was created with
    std::unique_ptr<dnssd::Reference> ref;
    bool ready = false;
    std::set<std::string> members;  // record IDs relying on it
  };

  struct Registration {
    std::uint64_t id;  // new for every registration; lets a time-out recognise its own
    std::string recordID;
    std::shared_ptr<HostRegistration> host;
    std::unique_ptr<dnssd::Reference> serviceRef;
    bool serviceReady = false;
    std::shared_ptr<OneShot<void>> continuation;  // the waiting advertise call; null once resumed
    TimerHandle timeout;
  };

  struct Submission {
    DeviceServiceRecord record;
    std::string localIP;
    std::vector<std::uint8_t> txtData;
    std::uint16_t port;
    std::shared_ptr<OneShot<void>> continuation;
  };

  void startRegistration(Submission submission);
  bool ensureHost(const std::string& hostName, const std::string& address,
                  const std::shared_ptr<Registration>& registration);
  void removeRegistration(const std::string& recordID, std::exception_ptr error);
  void failRegistration(const std::shared_ptr<Registration>& registration, dnssd::ErrorCode code,
                        const std::string& stage);
  void completeIfReady(const std::shared_ptr<Registration>& registration);
  void hostFailed(const std::shared_ptr<HostRegistration>& host, dnssd::ErrorCode code);
  void removeAllRegistrations();
  void serviceReplied(const std::shared_ptr<Registration>& registration, dnssd::ErrorCode code);
  void hostReplied(const std::shared_ptr<HostRegistration>& host, dnssd::ErrorCode code);
  void timedOut(const std::string& recordID, std::uint64_t id);
  bool isCurrent(const std::shared_ptr<Registration>& registration) const;
  void assertOnStrand() const;

  asio::awaitable<void> withdrawBody(std::shared_ptr<DNSSDProxyAdvertiser> self, std::string recordID);
  asio::awaitable<void> withdrawAllBody(std::shared_ptr<DNSSDProxyAdvertiser> self);
  asio::awaitable<std::vector<std::string>> activeBody(std::shared_ptr<DNSSDProxyAdvertiser> self);

  const std::string ownershipToken_;
  const std::shared_ptr<dnssd::Backend> backend_;
  const std::shared_ptr<TimeSource> time_;
  std::map<std::string, std::shared_ptr<Registration>> registrations_;
  std::map<std::string, std::shared_ptr<HostRegistration>> hosts_;
  std::uint64_t nextID_ = 0;
  bool destroying_ = false;
};

}  // namespace wayferry
