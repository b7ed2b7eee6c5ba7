#include "kit/probes/service_endpoint_resolver.hpp"

#include <asio/post.hpp>

#include "kit/core/one_shot.hpp"
#include "kit/probes/timeout_race.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

struct ServiceEndpointResolver::ResolveState {
  std::shared_ptr<OneShot<std::optional<Resolution>>> continuation;
  std::unique_ptr<dnssd::Reference> serviceRef;  // while the query runs
  bool finished = false;
};

ServiceEndpointResolver::ServiceEndpointResolver(Private, std::shared_ptr<dnssd::Backend> backend,
                                                 const asio::any_io_executor& executor,
                                                 std::shared_ptr<TimeSource> time)
    : backend_(std::move(backend)), resolveQueue_(makeStrand(executor)), time_(std::move(time)) {}

std::shared_ptr<ServiceEndpointResolver> ServiceEndpointResolver::create(std::shared_ptr<dnssd::Backend> backend,
                                                                         const asio::any_io_executor& executor,
                                                                         std::shared_ptr<TimeSource> time) {
  return std::make_shared<ServiceEndpointResolver>(Private{}, std::move(backend), executor, std::move(time));
}

asio::awaitable<std::optional<ServiceEndpointResolver::Resolution>> ServiceEndpointResolver::resolve(
    std::string instanceName, std::string serviceType, std::string domain, double timeout) {
  // 1. The caller waits on a one-shot completion; the set-up runs later on the resolver's strand.
  auto state = std::make_shared<ResolveState>();
  state->continuation = OneShot<std::optional<Resolution>>::create();
  auto shot = state->continuation;
  auto setUpLater = [self = shared_from_this(), state, instanceName = std::move(instanceName),
                     serviceType = std::move(serviceType), domain = std::move(domain), timeout]() mutable {
    self->setUp(std::move(state), std::move(instanceName), std::move(serviceType), std::move(domain), timeout);
  };
  asio::post(resolveQueue_, std::move(setUpLater));
  state.reset();
  co_return co_await shot->wait();
}

void ServiceEndpointResolver::setUp(std::shared_ptr<ResolveState> state, std::string instanceName,
                                    std::string serviceType, std::string domain, double timeout) {
  // 2. Start the query on any interface. Replies reach the state only while something else (the
  //    time-out) keeps it.
  auto reply = [weakSelf = weak_from_this(), weakState = std::weak_ptr<ResolveState>(state)](
                   const dnssd::ResolveReply& answer) {
    auto self = weakSelf.lock();
    auto current = weakState.lock();
    if (!self || !current) return;
    // 3. An error or a missing host is a failure; otherwise the host without trailing dots.
    if (answer.error != dnssd::error::noError || !answer.hostTarget) {
      self->finish(*current, std::nullopt);
      return;
    }
    std::string host = *answer.hostTarget;
    while (!host.empty() && host.back() == '.') host.pop_back();
    self->finish(*current, Resolution{std::move(host), answer.port});
  };
  auto started = backend_->resolve(dnssd::interfaceIndexAny, std::move(instanceName), std::move(serviceType),
                                   std::move(domain), std::move(reply));
  if (started.error != dnssd::error::noError || !started.reference) {
    finish(*state, std::nullopt);
    return;
  }
  state->serviceRef = std::move(started.reference);
  state->serviceRef->setDispatchQueue(resolveQueue_);  // its result changes nothing

  // 4. The time-out holds the state until it has run.
  const auto id = nextTimeout_++;
  auto expire = [weakSelf = weak_from_this(), state, id] {
    auto self = weakSelf.lock();
    if (!self) return;
    asio::post(self->resolveQueue_, [self, state, id] {
      self->finish(*state, std::nullopt);
      self->timeouts_.erase(id);
    });
  };
  timeouts_.emplace(id, time_->schedule(detail::timeoutDelay(timeout), std::move(expire)));
}

void ServiceEndpointResolver::finish(ResolveState& state, std::optional<Resolution> outcome) {
  // 5. The first outcome ends the query; later ones are dropped.
  if (state.finished) return;
  state.finished = true;
  state.serviceRef.reset();
  state.continuation->resume(std::move(outcome));
}

}  // namespace wayferry

std::size_t std::hash<wayferry::ServiceEndpointResolver::Resolution>::operator()(
    const wayferry::ServiceEndpointResolver::Resolution& resolution) const noexcept {
  std::size_t seed = 0;
  wayferry::hashCombineValue(seed, resolution.host);
  wayferry::hashCombineValue(seed, resolution.port);
  return seed;
}
