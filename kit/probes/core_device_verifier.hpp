#pragma once
// CoreDeviceVerifier: asks Xcode's CoreDevice layer, through `xcrun devicectl` run by its own
// LocalJSONCommand, which devices are paired (the inventory) and whether the developer tunnel to
// one device is up (the connection check). Holds no state besides its runner; results are not
// cached. The runner runs one command at a time, so an inventory and a check that overlap get one
// result and one "A device-list command is already running." failure.
//
// Command lines (the output file's path follows "--json-output"):
//   /usr/bin/xcrun devicectl list devices --quiet --timeout 15 --json-output <path>
//   /usr/bin/xcrun devicectl device info details --device <id> --quiet --timeout 15 --json-output <path>
// Where Xcode is not installed (as on Linux) the runner cannot start xcrun and its
// CommandSystemError reaches the caller.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/actor.hpp"
#include "kit/probes/core_device.hpp"
#include "kit/probes/local_json_command.hpp"

namespace wayferry {

class CoreDeviceVerifier : public Actor, public std::enable_shared_from_this<CoreDeviceVerifier> {
public:
  static constexpr const char* xcrunPath = "/usr/bin/xcrun";

  // Makes its own runner on `executor`.
  explicit CoreDeviceVerifier(asio::any_io_executor executor);
  // Runs `executable` in place of xcrun through `command` (tests use a fake tool).
  CoreDeviceVerifier(asio::any_io_executor executor, std::shared_ptr<LocalJSONCommand> command, std::string executable);

  // Runs the device list. Both arguments only reach DirectAvailability::list. Fails with the
  // runner's errors, the JSON reader's DecodingError or RepositoryError::rejected("CoreDevice
  // returned an invalid device list.").
  asio::awaitable<CoreDeviceInventory> inventory(bool observedWhileBridgeRunning, Date observedAt,
                                                 std::stop_token token = {});

  // Runs the device details of `deviceID`. An empty identifier fails at once with
  // RepositoryError::rejected("Select the matching paired device first.") and starts no tool.
  asio::awaitable<CoreDeviceConnection> connection(std::string deviceID, std::stop_token token = {});

private:
  using Self = std::shared_ptr<CoreDeviceVerifier>;
  static asio::awaitable<CoreDeviceInventory> inventoryBody(Self self, bool observedWhileBridgeRunning, Date observedAt,
                                                            std::stop_token token);
  static asio::awaitable<CoreDeviceConnection> connectionBody(Self self, std::string deviceID, std::stop_token token);
  // "devicectl", `arguments`, "--quiet", "--timeout", "15"; the runner adds "--json-output <path>".
  asio::awaitable<std::string> runDeviceControl(std::vector<std::string> arguments, std::stop_token token);

  const std::shared_ptr<LocalJSONCommand> command_;
  const std::string executable_;
};

}  // namespace wayferry
