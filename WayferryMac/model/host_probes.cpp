#include "WayferryMac/model/host_probes.hpp"

#include "kit/probes/core_device_verifier.hpp"
#include "kit/probes/tailscale_client.hpp"

namespace wayferry {
namespace {

class VerifierProbe final : public CoreDeviceProbe {
public:
  explicit VerifierProbe(std::shared_ptr<CoreDeviceVerifier> verifier) : verifier_(std::move(verifier)) {}
  asio::awaitable<CoreDeviceInventory> inventory(bool observedWhileBridgeRunning, Date observedAt) override {
    return verifier_->inventory(observedWhileBridgeRunning, observedAt);
  }
  asio::awaitable<CoreDeviceConnection> connection(std::string deviceID) override {
    return verifier_->connection(std::move(deviceID));
  }

private:
  std::shared_ptr<CoreDeviceVerifier> verifier_;
};

class ClientProbe final : public TailscaleProbe {
public:
  explicit ClientProbe(std::shared_ptr<TailscaleClient> client) : client_(std::move(client)) {}
  asio::awaitable<std::vector<TailscalePeer>> peers() override { return client_->peers(); }

private:
  std::shared_ptr<TailscaleClient> client_;
};

}  // namespace

std::shared_ptr<CoreDeviceProbe> makeCoreDeviceProbe(std::shared_ptr<CoreDeviceVerifier> verifier) {
  return std::make_shared<VerifierProbe>(std::move(verifier));
}

std::shared_ptr<CoreDeviceProbe> makeCoreDeviceProbe(asio::any_io_executor executor) {
  return makeCoreDeviceProbe(std::make_shared<CoreDeviceVerifier>(std::move(executor)));
}

std::shared_ptr<TailscaleProbe> makeTailscaleProbe(std::shared_ptr<TailscaleClient> client) {
  return std::make_shared<ClientProbe>(std::move(client));
}

std::shared_ptr<TailscaleProbe> makeTailscaleProbe(asio::any_io_executor executor) {
  return makeTailscaleProbe(std::make_shared<TailscaleClient>(std::move(executor)));
}

}  // namespace wayferry
