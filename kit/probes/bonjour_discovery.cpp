#include "kit/probes/bonjour_discovery.hpp"

#include <algorithm>
#include <cstdlib>

#include <asio/post.hpp>

#include "kit/core/unicode.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

// ---------------------------------------------------------------------------------------------
// Values

bool DiscoveredService::isLoopback() const {
  return std::find(interfaceTypes.begin(), interfaceTypes.end(), "loopback") != interfaceTypes.end();
}

std::optional<CoreDeviceServiceType> DiscoveredService::coreDeviceServiceType() const {
  return CoreDeviceServiceType::fromServiceType(serviceType.rawValue());
}

BonjourServiceDescriptor DiscoveredService::descriptor() const {
  const auto& known = BonjourServiceCatalog::descriptorsByType();
  if (auto it = known.find(serviceType); it != known.end()) return it->second;
  return BonjourServiceCatalog::fallbackDescriptor(serviceType);
}

std::unordered_set<DiscoveredService> DiscoveredService::loopbackServices(
    const std::vector<DiscoveredService>& services) {
  std::unordered_set<DiscoveredService> loopback;
  for (const auto& service : services) {
    if (!service.isLoopback()) continue;
    auto copy = service;
    copy.interfaceTypes.clear();
    loopback.insert(std::move(copy));
  }
  return loopback;
}

BrowserWaitReason::BrowserWaitReason(std::int32_t dnsErrorCode, std::string description)
    : kind_(dnsErrorCode == policyDeniedCode ? Kind::localNetworkDenied : Kind::other),
      text_(kind_ == Kind::other ? std::move(description) : std::string()) {}

BrowserWaitReason BrowserWaitReason::fromError(dnssd::ErrorCode error) {
  return BrowserWaitReason(error, describeBrowserError(error));
}

std::string describeBrowserError(dnssd::ErrorCode error) {
  return "DNS-SD error " + std::string(dnssd::errorName(error)) + " (" + std::to_string(error) + ")";
}

namespace {

std::string describeState(dnssd::BrowserState state) {
  switch (state) {
    case dnssd::BrowserState::setup: return "setup";
    case dnssd::BrowserState::ready: return "ready";
    case dnssd::BrowserState::waiting: return "waiting";
    case dnssd::BrowserState::failed: return "failed";
    case dnssd::BrowserState::cancelled: return "cancelled";
  }
  return "unknown";
}

// The key-to-value view of TXT strings, ordered by key: the first string of a key counts, a key
// written without "=" has the empty value, and a string without a key is ignored.
TXTRecord txtView(const std::vector<std::string>& strings) {
  std::map<std::string, std::string> byKey;
  for (const auto& text : strings) {
    const auto equals = text.find('=');
    std::string key = text.substr(0, equals);
    if (key.empty()) continue;
    byKey.emplace(std::move(key), equals == std::string::npos ? std::string() : text.substr(equals + 1));
  }
  TXTRecord record;
  for (auto& [key, value] : byKey) record.entries.push_back({key, value});
  // Keys in Unicode order (byte order would put a decomposed accent before its precomposed form).
  std::stable_sort(record.entries.begin(), record.entries.end(),
                   [](const auto& a, const auto& b) { return unicode::canonicalLess(a.key, b.key); });
  return record;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The service

// One platform browser with what it last reported.
struct BonjourDiscoveryService::Browser {
  std::unique_ptr<dnssd::Reference> reference;
  dnssd::BrowserState state = dnssd::BrowserState::setup;
  std::vector<dnssd::BrowseResult> results;

  void cancel() {
    reference.reset();  // on the strand the reference is bound to
    state = dnssd::BrowserState::cancelled;
  }
};

BonjourDiscoveryService::BonjourDiscoveryService(Private, std::shared_ptr<dnssd::Backend> backend,
                                                 const asio::any_io_executor& executor)
    : Actor(executor), backend_(std::move(backend)) {
  auto [stream, continuation] = AsyncStream<DiscoveryEvent>::make(StreamBuffering::unbounded);
  events_ = std::move(stream);
  continuation_ = std::move(continuation);
}

std::shared_ptr<BonjourDiscoveryService> BonjourDiscoveryService::create(std::shared_ptr<dnssd::Backend> backend,
                                                                         const asio::any_io_executor& executor) {
  return std::make_shared<BonjourDiscoveryService>(Private{}, std::move(backend), executor);
}

BonjourDiscoveryService::~BonjourDiscoveryService() { continuation_.finish(); }

asio::awaitable<void> BonjourDiscoveryService::start(std::vector<BonjourServiceType> serviceTypes) {
  return onStrand(startBody(shared_from_this(), std::move(serviceTypes)));
}
asio::awaitable<void> BonjourDiscoveryService::stop(std::vector<BonjourServiceType> serviceTypes) {
  return onStrand(stopBody(shared_from_this(), std::move(serviceTypes)));
}
asio::awaitable<void> BonjourDiscoveryService::stopAll() { return onStrand(stopAllBody(shared_from_this())); }
asio::awaitable<void> BonjourDiscoveryService::restart() { return onStrand(restartBody(shared_from_this())); }
asio::awaitable<void> BonjourDiscoveryService::republishResults() {
  return onStrand(republishBody(shared_from_this()));
}
asio::awaitable<std::vector<BonjourServiceType>> BonjourDiscoveryService::activeServiceTypes() {
  return onStrand(activeBody(shared_from_this()));
}
asio::awaitable<std::int64_t> BonjourDiscoveryService::generation() {
  return onStrand(generationBody(shared_from_this()));
}

asio::awaitable<void> BonjourDiscoveryService::startBody(std::shared_ptr<BonjourDiscoveryService> self,
                                                         std::vector<BonjourServiceType> serviceTypes) {
  for (const auto& type : serviceTypes) {
    if (self->browsers_.contains(type)) continue;  // whatever its state
    self->browsers_[type] = self->makeBrowser(type, self->generation_);
  }
  co_return;
}

asio::awaitable<void> BonjourDiscoveryService::stopBody(std::shared_ptr<BonjourDiscoveryService> self,
                                                        std::vector<BonjourServiceType> serviceTypes) {
  for (const auto& type : serviceTypes) {
    auto it = self->browsers_.find(type);
    if (it == self->browsers_.end()) continue;
    auto browser = std::move(it->second);
    self->browsers_.erase(it);
    browser->cancel();
    self->emit({DiscoveryEvent::Kind::results, type, {}, {}, std::nullopt});
  }
  co_return;
}

asio::awaitable<void> BonjourDiscoveryService::stopAllBody(std::shared_ptr<BonjourDiscoveryService> self) {
  for (auto& [type, browser] : self->browsers_) browser->cancel();
  self->browsers_.clear();
  co_return;
}

asio::awaitable<void> BonjourDiscoveryService::restartBody(std::shared_ptr<BonjourDiscoveryService> self) {
  // 1. The browsed types; 2. every browser ends; 3. a new generation; 4. fresh browsers.
  std::vector<BonjourServiceType> types;
  for (auto& [type, browser] : self->browsers_) {
    types.push_back(type);
    browser->cancel();
  }
  self->browsers_.clear();
  ++self->generation_;
  for (const auto& type : types) self->browsers_[type] = self->makeBrowser(type, self->generation_);
  co_return;
}

asio::awaitable<void> BonjourDiscoveryService::republishBody(std::shared_ptr<BonjourDiscoveryService> self) {
  for (const auto& [type, browser] : self->browsers_) {
    if (browser->state == dnssd::BrowserState::ready) self->publishResults(browser->results, type);
  }
  co_return;
}

asio::awaitable<std::vector<BonjourServiceType>> BonjourDiscoveryService::activeBody(
    std::shared_ptr<BonjourDiscoveryService> self) {
  std::vector<BonjourServiceType> types;
  for (const auto& [type, browser] : self->browsers_) types.push_back(type);  // the map is ordered
  co_return types;
}

asio::awaitable<std::int64_t> BonjourDiscoveryService::generationBody(std::shared_ptr<BonjourDiscoveryService> self) {
  co_return self->generation_;
}

std::shared_ptr<BonjourDiscoveryService::Browser> BonjourDiscoveryService::makeBrowser(const BonjourServiceType& type,
                                                                                       std::int64_t generation) {
  checkOnStrand();
  auto browser = std::make_shared<Browser>();
  // The handler holds the service and the browser weakly, the generation and the type by value.
  auto handler = [weakSelf = weak_from_this(), weakBrowser = std::weak_ptr<Browser>(browser), generation,
                  type](const dnssd::BrowseReply& reply) {
    auto self = weakSelf.lock();
    auto current = weakBrowser.lock();
    if (!self || !current) return;
    self->onReply(*current, generation, type, reply);
  };
  // Browse the type in the default domains, TXT records included.
  auto made = backend_->browse(type.rawValue(), "", handler);
  dnssd::ErrorCode failure = made.error;
  if (failure == dnssd::error::noError && !made.reference) failure = dnssd::error::unknown;
  if (failure == dnssd::error::noError) {
    failure = made.reference->setDispatchQueue(strand_);
    browser->reference = std::move(made.reference);
  }
  if (failure != dnssd::error::noError) {
    // A browser that cannot run reports its failure later, like any other report.
    dnssd::BrowseReply reply;
    reply.state = dnssd::BrowserState::failed;
    reply.error = failure;
    browser->reference.reset();
    asio::post(strand_, [handler, reply] { handler(reply); });
  }
  return browser;
}

void BonjourDiscoveryService::onReply(Browser& browser, std::int64_t generation, const BonjourServiceType& type,
                                      const dnssd::BrowseReply& reply) {
  checkOnStrand();
  if (reply.kind == dnssd::BrowseReply::Kind::state) {
    browser.state = reply.state;
  } else {
    browser.results = reply.results;
  }
  // Only a current browser is heard: same generation, and still the one held for its type.
  if (generation != generation_) return;
  auto it = browsers_.find(type);
  if (it == browsers_.end() || it->second.get() != &browser) return;

  if (reply.kind == dnssd::BrowseReply::Kind::results) {
    publishResults(browser.results, type);
    return;
  }
  switch (reply.state) {
    case dnssd::BrowserState::failed:
      emit({DiscoveryEvent::Kind::failed, type, {}, describeBrowserError(reply.error), std::nullopt});
      break;
    case dnssd::BrowserState::waiting:
      emit({DiscoveryEvent::Kind::waiting, type, {}, {}, BrowserWaitReason::fromError(reply.error)});
      break;
    case dnssd::BrowserState::ready:
      emit({DiscoveryEvent::Kind::browserReady, type, {}, {}, std::nullopt});
      break;
    default:
      emit({DiscoveryEvent::Kind::browserStateChanged, type, {}, describeState(reply.state), std::nullopt});
      break;
  }
}

void BonjourDiscoveryService::publishResults(const std::vector<dnssd::BrowseResult>& results,
                                             const BonjourServiceType& type) {
  std::vector<DiscoveredService> services;
  for (const auto& result : results) {
    // 1. A service instance of the browser's own type (after normalisation).
    if (result.name.empty() || BonjourServiceType(result.type) != type) continue;
    // 2. TXT ordered by key; 3. the interface types in the reported order.
    services.push_back({result.name, type, result.domain, result.txt ? txtView(*result.txt) : TXTRecord(),
                        result.interfaceTypes});
  }
  std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
    return unicode::canonicalLess(a.instanceName, b.instanceName);
  });
  emit({DiscoveryEvent::Kind::results, type, std::move(services), {}, std::nullopt});
}

void BonjourDiscoveryService::emit(DiscoveryEvent event) { continuation_.yield(std::move(event)); }

void BonjourDiscoveryService::checkOnStrand() const {
  if (!runningOnStrand()) std::abort();  // a report or a change off the service's own strand
}

}  // namespace wayferry

std::size_t std::hash<wayferry::DiscoveredService>::operator()(const wayferry::DiscoveredService& service) const noexcept {
  std::size_t seed = 0;
  wayferry::hashCombineValue(seed, service.instanceName);
  wayferry::hashCombineValue(seed, service.serviceType);
  wayferry::hashCombineValue(seed, service.domain);
  wayferry::hashCombineValue(seed, service.txt);
  for (const auto& type : service.interfaceTypes) wayferry::hashCombineValue(seed, type);
  return seed;
}
