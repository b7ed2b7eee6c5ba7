#pragma once
// One-shot resolution of a Bonjour service instance to its SRV target host and port, bounded by a
// time-out. The first of reply, failure and time-out decides; later ones change nothing. Every
// failure (the query cannot start, an error reply, a reply without a host, the time-out) gives
// nothing.
//
// All queries of one resolver share its strand ("wayferry.srv-resolve"): set-up, replies and
// time-outs run there. A query's state lives until its time-out, even after an early answer, and
// the caller's own cancellation does not end the wait: the time-out does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/actor.hpp"
#include "kit/core/time_source.hpp"
#include "platform/dnssd/dnssd.hpp"

namespace wayferry {

class ServiceEndpointResolver final : public std::enable_shared_from_this<ServiceEndpointResolver> {
  struct Private {};

public:
  struct Resolution {
    std::optional<std::string> host;  // without trailing dots; always set by resolve()
    std::int64_t port = 0;            // 0 to 65535

    friend bool operator==(const Resolution&, const Resolution&) = default;
  };

  ServiceEndpointResolver(Private, std::shared_ptr<dnssd::Backend> backend, const asio::any_io_executor& executor,
                          std::shared_ptr<TimeSource> time);
  static std::shared_ptr<ServiceEndpointResolver> create(std::shared_ptr<dnssd::Backend> backend,
                                                         const asio::any_io_executor& executor,
                                                         std::shared_ptr<TimeSource> time);

  // `serviceType` is the registration type ("_remotepairing._tcp"); `timeout` in seconds (negative
  // or not-a-number counts as 0). Never fails.
  asio::awaitable<std::optional<Resolution>> resolve(std::string instanceName, std::string serviceType,
                                                     std::string domain, double timeout);

private:
  struct ResolveState;

  void setUp(std::shared_ptr<ResolveState> state, std::string instanceName, std::string serviceType,
             std::string domain, double timeout);
  void finish(ResolveState& state, std::optional<Resolution> outcome);

  const std::shared_ptr<dnssd::Backend> backend_;
  const Strand resolveQueue_;
  const std::shared_ptr<TimeSource> time_;
  // Armed time-outs (strand only); each removes itself when it has run.
  std::unordered_map<std::uint64_t, TimerHandle> timeouts_;
  std::uint64_t nextTimeout_ = 0;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::ServiceEndpointResolver::Resolution> {
  std::size_t operator()(const wayferry::ServiceEndpointResolver::Resolution& resolution) const noexcept;
};
