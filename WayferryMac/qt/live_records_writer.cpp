// live_records_writer DEVICE-ID STEPS: the device side of one device, through the store the app
// opens (the same container, the same environment). Saves the device's two records, one per
// service type, prints "saved 0", then once a second saves its remote-pairing record again with
// 40 more observed tunnel ports and a newer capture date, printing "saved N" after step N, and
// stops after STEPS steps.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "WayferryMac/model/own_repository.hpp"
#include "kit/core/date.hpp"
#include "kit/records/device_service_record.hpp"

int main(int argc, char** argv) {
  using namespace wayferry;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DEVICE-ID STEPS\n", argv[0]);
    return 2;
  }
  const std::string deviceID = argv[1];
  const int steps = std::atoi(argv[2]);
  if (steps < 0 || steps > 600) {
    std::fprintf(stderr, "STEPS must be 0 to 600\n");
    return 2;
  }
  asio::io_context kit(1);
  auto work = asio::make_work_guard(kit);
  std::thread kitThread([&kit] { kit.run(); });
  int status = 0;
  try {
    auto repository = makeOwnRepository(kit.get_executor());
    const auto save = [&](const DeviceServiceRecord& record) {
      asio::co_spawn(kit, repository->save(record), asio::use_future).get();
    };
    const Date now = systemClock()();
    DeviceServiceRecord pairing(deviceID, "Pell's iPhone", std::nullopt, CoreDeviceServiceType::remotePairing,
                                "Pell's iPhone service", TXTRecord{}, deviceID + ".local.", 49152, {55001},
                                std::nullopt, now - 90, 1);
    pairing.protocolVersion = 1;
    pairing.sessionID = "session-" + deviceID;
    DeviceServiceRecord mobile = pairing;
    mobile.serviceType = CoreDeviceServiceType::mobileDevice2;
    mobile.hostName = deviceID + "-mobile.local.";
    mobile.observedTunnelPorts = {};
    mobile.capturedAt = now;
    save(pairing);
    save(mobile);
    std::printf("saved 0\n");
    std::fflush(stdout);
    for (int step = 1; step <= steps; ++step) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      DeviceServiceRecord grown = pairing;
      for (int port = 0; port < 40 * step; ++port) grown.observedTunnelPorts.push_back(50000 + port);
      grown.capturedAt = pairing.capturedAt + step;
      grown.revision = pairing.revision + step;
      save(grown);
      std::printf("saved %d\n", step);
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "live_records_writer: %s\n", error.what());
    status = 1;
  }
  work.reset();
  kit.stop();
  kitThread.join();
  return status;
}
