#pragma once
// VerificationKeepAlive: the app's memory of its last CoreDevice connection check (what it found,
// when, what to show when no working tunnel was found, and whether a check runs now), with the
// function that performs a check. A plain value: it never waits itself. `begin` hands out the
// check as a job, the owner awaits the job outside any change of the value, then reports back
// with `finish`. At most one check runs per value.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>

#include "kit/core/date.hpp"
#include "kit/core/error.hpp"
#include "kit/probes/core_device.hpp"

namespace wayferry {

// The outcome of one check: a connection, or the error the check failed with.
class ConnectionCheckResult {
public:
  // A failure "The connection check did not run." (asio's co_spawn needs a default value).
  ConnectionCheckResult();
  static ConnectionCheckResult success(CoreDeviceConnection connection) {
    return ConnectionCheckResult(std::move(connection));
  }
  static ConnectionCheckResult failure(std::exception_ptr error) { return ConnectionCheckResult(std::move(error)); }
  template <typename E>
    requires std::is_base_of_v<std::exception, E>
  static ConnectionCheckResult failure(E error) {
    return failure(std::make_exception_ptr(std::move(error)));
  }

  // The connection of a success; nullptr for a failure.
  const CoreDeviceConnection* connection() const noexcept { return std::get_if<CoreDeviceConnection>(&value_); }
  // The error of a failure; null for a success.
  std::exception_ptr error() const noexcept;
  // The failure's user-facing description (an Error's sentence, a RepositoryError's reason);
  // empty for a success.
  std::string errorDescription() const;

private:
  explicit ConnectionCheckResult(std::variant<CoreDeviceConnection, std::exception_ptr> value)
      : value_(std::move(value)) {}
  std::variant<CoreDeviceConnection, std::exception_ptr> value_;
};

struct VerificationKeepAlive {
  // Performs one check of a device; may fail; callable from any thread.
  using Verify = std::function<asio::awaitable<CoreDeviceConnection>(std::string deviceID)>;
  // One check handed out by `begin`; never fails (a failure of `verify` becomes a failure result).
  using Job = std::function<asio::awaitable<ConnectionCheckResult>()>;

  // The last check that returned a connection, tunnel up or not; absent before any check, after a
  // failed check and after a reset.
  std::optional<CoreDeviceConnection> connection;
  // The time recorded with `connection`; absent whenever `connection` is.
  std::optional<Date> verifiedAt;
  // The failure's description, or the tunnel summary of a check that found no working tunnel.
  std::optional<std::string> error;
  bool isChecking = false;
  Verify verify;

  explicit VerificationKeepAlive(Verify verify) : verify(std::move(verify)) {}

  // `verifiedAt` when the last connection had a working tunnel; absent otherwise.
  std::optional<Date> verifiedConnectedAt() const;
  // True exactly when the bridge is on, a paired device is chosen and the last check found a
  // working tunnel.
  bool shouldKeepAlive(bool bridgeEnabled, bool hasPairedDevice) const;

  // Nothing (and no change) while a check runs; otherwise marks the value checking and returns
  // the job that checks `deviceID`. The last result stays untouched.
  std::optional<Job> begin(std::string deviceID);
  // Ends the check; records `result` at `at` when one is given.
  void finish(std::optional<ConnectionCheckResult> result, Date at);
  // Replaces the last result. A failure clears the connection and keeps its description; a
  // success keeps the connection and `at`, with the error text "Tunnel: <state>; developer
  // services: available|unavailable." unless the tunnel works.
  void record(const ConnectionCheckResult& result, Date at);
  // Forgets the last result; a running check and `verify` stay.
  void reset();
};

}  // namespace wayferry
