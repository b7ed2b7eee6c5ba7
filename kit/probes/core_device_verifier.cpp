#include "kit/probes/core_device_verifier.hpp"

#include "kit/records/repository.hpp"

namespace wayferry {

CoreDeviceVerifier::CoreDeviceVerifier(asio::any_io_executor executor)
    : CoreDeviceVerifier(executor, std::make_shared<LocalJSONCommand>(executor), xcrunPath) {}

CoreDeviceVerifier::CoreDeviceVerifier(asio::any_io_executor executor, std::shared_ptr<LocalJSONCommand> command,
                                       std::string executable)
    : Actor(executor), command_(std::move(command)), executable_(std::move(executable)) {}

asio::awaitable<CoreDeviceInventory> CoreDeviceVerifier::inventory(bool observedWhileBridgeRunning, Date observedAt,
                                                                   std::stop_token token) {
  return onStrand(inventoryBody(shared_from_this(), observedWhileBridgeRunning, observedAt, std::move(token)));
}

asio::awaitable<CoreDeviceConnection> CoreDeviceVerifier::connection(std::string deviceID, std::stop_token token) {
  return onStrand(connectionBody(shared_from_this(), std::move(deviceID), std::move(token)));
}

asio::awaitable<CoreDeviceInventory> CoreDeviceVerifier::inventoryBody(Self self, bool observedWhileBridgeRunning,
                                                                       Date observedAt, std::stop_token token) {
  const std::vector<std::string> arguments{"list", "devices"};
  const std::string document = co_await self->runDeviceControl(arguments, std::move(token));
  co_return CoreDeviceInventory::fromDeviceListJSON(document, observedWhileBridgeRunning, observedAt);
}

asio::awaitable<CoreDeviceConnection> CoreDeviceVerifier::connectionBody(Self self, std::string deviceID,
                                                                         std::stop_token token) {
  if (deviceID.empty()) throw RepositoryError::rejected("Select the matching paired device first.");
  const std::vector<std::string> arguments{"device", "info", "details", "--device", deviceID};
  const std::string document = co_await self->runDeviceControl(arguments, std::move(token));
  co_return CoreDeviceConnection::fromDeviceDetailsJSON(document, deviceID);
}

asio::awaitable<std::string> CoreDeviceVerifier::runDeviceControl(std::vector<std::string> arguments,
                                                                  std::stop_token token) {
  std::vector<std::string> commandLine{"devicectl"};
  commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
  for (const char* option : {"--quiet", "--timeout", "15"}) commandLine.emplace_back(option);
  return command_->run(executable_, std::move(commandLine), std::string("--json-output"), std::move(token));
}

}  // namespace wayferry
