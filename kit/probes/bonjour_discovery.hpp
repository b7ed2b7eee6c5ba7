#pragma once
// Device-side Bonjour browsing: one browser per service type, everything they report turned into
// one stream of discovery events (a browser's complete sorted result list after each change, and
// each change of its state).
//
// The service owns a strand ("wayferry.discovery"); its browsers, its generation and every event
// are confined to it. Reports of a browser count only while the browser is current: its generation
// is the service's and the service still holds this very browser for its type. `restart()` bumps
// the generation; `stop` and a new `start` of a type replace the browser. Nothing here fails:
// platform errors reach the consumer as events.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/actor.hpp"
#include "kit/core/async_stream.hpp"
#include "kit/records/bonjour_service_catalog.hpp"
#include "kit/records/txt_record.hpp"
#include "platform/dnssd/dnssd.hpp"

namespace wayferry {

// One browse result.
struct DiscoveredService {
  std::string instanceName;
  BonjourServiceType serviceType;  // the browser's type
  std::string domain;              // as reported, not normalised
  TXTRecord txt;                   // entries ordered by key
  std::vector<std::string> interfaceTypes;  // per interface it is known on: "loopback", "wifi", "wiredEthernet"

  // Seen on a loopback interface: one of the interface types is exactly "loopback".
  bool isLoopback() const;
  std::optional<CoreDeviceServiceType> coreDeviceServiceType() const;
  // The catalog's entry, or its fallback for an unknown type.
  BonjourServiceDescriptor descriptor() const;
  // The loopback-only services, each with its interface types emptied (equal copies collapse).
  static std::unordered_set<DiscoveredService> loopbackServices(const std::vector<DiscoveredService>& services);

  friend bool operator==(const DiscoveredService&, const DiscoveredService&) = default;
};

// Why a browser waits.
class BrowserWaitReason {
public:
  enum class Kind { localNetworkDenied, other };
  // The DNS-SD error number for "the system refuses this app the local network".
  static constexpr std::int32_t policyDeniedCode = -65570;

  static BrowserWaitReason localNetworkDenied() { return BrowserWaitReason(Kind::localNetworkDenied, {}); }
  static BrowserWaitReason other(std::string text) { return BrowserWaitReason(Kind::other, std::move(text)); }
  // Denied for the policy-denied number, else `other` with `description` unchanged.
  BrowserWaitReason(std::int32_t dnsErrorCode, std::string description);
  // From a browser's error: denied for the policy-denied number, else `other` with the error's text.
  static BrowserWaitReason fromError(dnssd::ErrorCode error);

  Kind kind() const noexcept { return kind_; }
  bool isLocalNetworkDenied() const noexcept { return kind_ == Kind::localNetworkDenied; }
  // The text of an `other` reason; empty for a denial.
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const BrowserWaitReason&, const BrowserWaitReason&) = default;

private:
  BrowserWaitReason(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The text of a browser's error, e.g. "DNS-SD error ServiceNotRunning (-65563)".
std::string describeBrowserError(dnssd::ErrorCode error);

// One notification of the discovery stream; every kind names the browser's type.
struct DiscoveryEvent {
  enum class Kind {
    results,              // `services`: the browser's complete list, sorted by instance name
    browserStateChanged,  // `text`: a state other than ready, waiting and failed
    browserReady,
    waiting,  // `waitReason`
    failed,   // `text`: the error
  };
  Kind kind;
  BonjourServiceType serviceType;
  std::vector<DiscoveredService> services;
  std::string text;
  std::optional<BrowserWaitReason> waitReason;
};

class BonjourDiscoveryService final : public Actor, public std::enable_shared_from_this<BonjourDiscoveryService> {
  struct Private {};

public:
  BonjourDiscoveryService(Private, std::shared_ptr<dnssd::Backend> backend, const asio::any_io_executor& executor);
  static std::shared_ptr<BonjourDiscoveryService> create(std::shared_ptr<dnssd::Backend> backend,
                                                         const asio::any_io_executor& executor);
  // Ends the event stream. It does not end browsing: call stopAll() first.
  ~BonjourDiscoveryService();

  // The one consumer's end of the event stream (unbounded: every event waits until it is read).
  AsyncStream<DiscoveryEvent>& events() { return events_; }

  // Browses each listed type that has no browser yet (a failed one included). Emits nothing itself.
  asio::awaitable<void> start(std::vector<BonjourServiceType> serviceTypes);
  // Ends the listed types' browsers and emits an empty result list for each of them.
  asio::awaitable<void> stop(std::vector<BonjourServiceType> serviceTypes);
  // Ends all browsing without any event.
  asio::awaitable<void> stopAll();
  // Replaces every browser by a fresh one of the same type under a new generation.
  asio::awaitable<void> restart();
  // Emits the current result list of every ready browser again.
  asio::awaitable<void> republishResults();
  // The browsed types, ascending.
  asio::awaitable<std::vector<BonjourServiceType>> activeServiceTypes();
  asio::awaitable<std::int64_t> generation();

private:
  struct Browser;

  static asio::awaitable<void> startBody(std::shared_ptr<BonjourDiscoveryService> self,
                                         std::vector<BonjourServiceType> serviceTypes);
  static asio::awaitable<void> stopBody(std::shared_ptr<BonjourDiscoveryService> self,
                                        std::vector<BonjourServiceType> serviceTypes);
  static asio::awaitable<void> stopAllBody(std::shared_ptr<BonjourDiscoveryService> self);
  static asio::awaitable<void> restartBody(std::shared_ptr<BonjourDiscoveryService> self);
  static asio::awaitable<void> republishBody(std::shared_ptr<BonjourDiscoveryService> self);
  static asio::awaitable<std::vector<BonjourServiceType>> activeBody(std::shared_ptr<BonjourDiscoveryService> self);
  static asio::awaitable<std::int64_t> generationBody(std::shared_ptr<BonjourDiscoveryService> self);

  std::shared_ptr<Browser> makeBrowser(const BonjourServiceType& type, std::int64_t generation);
  void onReply(Browser& browser, std::int64_t generation, const BonjourServiceType& type,
               const dnssd::BrowseReply& reply);
  void publishResults(const std::vector<dnssd::BrowseResult>& results, const BonjourServiceType& type);
  void emit(DiscoveryEvent event);
  void checkOnStrand() const;

  const std::shared_ptr<dnssd::Backend> backend_;
  std::map<BonjourServiceType, std::shared_ptr<Browser>> browsers_;
  std::int64_t generation_ = 0;
  StreamContinuation<DiscoveryEvent> continuation_;
  AsyncStream<DiscoveryEvent> events_;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::DiscoveredService> {
  std::size_t operator()(const wayferry::DiscoveredService& service) const noexcept;
};
