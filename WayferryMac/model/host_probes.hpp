#pragma once
// The two outside tools the app model asks about the world, seen through the operations it uses:
// CoreDevice (paired devices, direct observations, the connection check) and Tailscale (peers).
// The production implementations run `xcrun devicectl` and `tailscale status --json` through
// CoreDeviceVerifier and TailscaleClient; tests script their answers.

#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/date.hpp"
#include "kit/probes/core_device.hpp"
#include "kit/probes/tailscale_peer.hpp"

namespace wayferry {

class CoreDeviceVerifier;
class TailscaleClient;

class CoreDeviceProbe {
public:
  virtual ~CoreDeviceProbe() = default;
  // The paired devices and direct observations of one device-list run. May fail.
  virtual asio::awaitable<CoreDeviceInventory> inventory(bool observedWhileBridgeRunning, Date observedAt) = 0;
  // The tunnel state of one paired device. May fail.
  virtual asio::awaitable<CoreDeviceConnection> connection(std::string deviceID) = 0;
};

class TailscaleProbe {
public:
  virtual ~TailscaleProbe() = default;
  // The tailnet peers; fails with TailscaleStatusError or the runner's errors.
  virtual asio::awaitable<std::vector<TailscalePeer>> peers() = 0;
};

// CoreDevice through `xcrun devicectl`, with the verifier's own command runner.
std::shared_ptr<CoreDeviceProbe> makeCoreDeviceProbe(std::shared_ptr<CoreDeviceVerifier> verifier);
std::shared_ptr<CoreDeviceProbe> makeCoreDeviceProbe(asio::any_io_executor executor);
// Tailscale through its command-line tool, with the client's own command runner.
std::shared_ptr<TailscaleProbe> makeTailscaleProbe(std::shared_ptr<TailscaleClient> client);
std::shared_ptr<TailscaleProbe> makeTailscaleProbe(asio::any_io_executor executor);

}  // namespace wayferry
