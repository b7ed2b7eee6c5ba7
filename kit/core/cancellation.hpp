#pragma once
// Cooperative cancellation. Long operations take a `std::stop_token`; whoever owns the matching
// `std::stop_source` requests the stop. An operation that notices a stop request ends by throwing
// `CancellationError`. Waits that honour a token (OneShot::wait, AsyncStream::next,
// TimeSource::sleep) wake as soon as the stop is requested, from whatever thread requests it.

#include <stop_token>

#include "kit/core/error.hpp"

namespace wayferry {

class CancellationError : public Error {
public:
  CancellationError() : Error("The operation was cancelled.") {}
};

// Throws CancellationError when a stop has been requested on `token`.
inline void throwIfStopped(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

}  // namespace wayferry
