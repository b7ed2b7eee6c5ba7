#include "kit/probes/verification_keep_alive.hpp"

namespace wayferry {

ConnectionCheckResult::ConnectionCheckResult()
    : value_(std::make_exception_ptr(Error("The connection check did not run."))) {}

std::exception_ptr ConnectionCheckResult::error() const noexcept {
  const auto* error = std::get_if<std::exception_ptr>(&value_);
  return error ? *error : nullptr;
}

std::string ConnectionCheckResult::errorDescription() const {
  const std::exception_ptr failure = error();
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "The connection check failed.";
  }
}

namespace {

asio::awaitable<ConnectionCheckResult> runCheck(VerificationKeepAlive::Verify verify, std::string deviceID) {
  try {
    CoreDeviceConnection connection = co_await verify(std::move(deviceID));
    co_return ConnectionCheckResult::success(std::move(connection));
  } catch (...) {
    co_return ConnectionCheckResult::failure(std::current_exception());
  }
}

}  // namespace

std::optional<Date> VerificationKeepAlive::verifiedConnectedAt() const {
  if (connection && connection->isConnected()) return verifiedAt;
  return std::nullopt;
}

bool VerificationKeepAlive::shouldKeepAlive(bool bridgeEnabled, bool hasPairedDevice) const {
  return bridgeEnabled && hasPairedDevice && verifiedConnectedAt().has_value();
}

std::optional<VerificationKeepAlive::Job> VerificationKeepAlive::begin(std::string deviceID) {
  if (isChecking) return std::nullopt;
  isChecking = true;
  return Job([check = verify, id = std::move(deviceID)] { return runCheck(check, id); });
}

void VerificationKeepAlive::finish(std::optional<ConnectionCheckResult> result, Date at) {
  isChecking = false;
  if (result) record(*result, at);
}

void VerificationKeepAlive::record(const ConnectionCheckResult& result, Date at) {
  const CoreDeviceConnection* checked = result.connection();
  if (!checked) {
    connection.reset();
    verifiedAt.reset();
    error = result.errorDescription();
    return;
  }
  connection = *checked;
  verifiedAt = at;
  if (checked->isConnected()) {
    error.reset();
  } else {
    error = "Tunnel: " + checked->tunnelState + "; developer services: " +
            (checked->ddiServicesAvailable ? "available" : "unavailable") + ".";
  }
}

void VerificationKeepAlive::reset() {
  connection.reset();
  verifiedAt.reset();
  error.reset();
}

}  // namespace wayferry
