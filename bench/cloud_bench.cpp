// Cloud store benchmark: saves per second and the time of one full zone read, per engine.
//
//   cloud_bench [--records N] [--smoke]
//
// Each engine gets a new store: SQLite in a temporary folder, PostgreSQL in a schema of its own on
// the server of WAYFERRY_TEST_POSTGRES (skipped without it). The records look like the app's
// device service records: five plain values and eight encrypted ones. Saves are sequential, one
// call after another, as the repository makes them; the full read is a new client reading every
// page of the zone with no token, decrypting every value.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform/cloud/testing/stores.hpp"

using namespace wayferry;
using namespace wayferry::cloud;

namespace {

const ZoneID kZone{"Wayferry"};

Record deviceRecord(int i) {
  const std::string id = "device-" + std::to_string(i);
  Record r("DeviceService", RecordID{id + "|_remotepairing._tcp", kZone});
  r.setValue("deviceID", Value::string(id));
  r.setValue("deviceName", Value::string("iPhone " + std::to_string(i)));
  r.setValue("serviceType", Value::string("_remotepairing._tcp"));
  r.setValue("capturedAt", Value::date(Date(789456123.0 + i)));
  r.setValue("revision", Value::integer(i));
  r.setEncryptedValue("instanceName", Value::string("Device " + std::to_string(i) + " remote pairing"));
  r.setEncryptedValue("txtData", Value::bytes(Bytes(96, static_cast<std::uint8_t>(i))));
  r.setEncryptedValue("hostName", Value::string("device-" + std::to_string(i) + ".local."));
  r.setEncryptedValue("port", Value::integer(49152 + i % 1000));
  r.setEncryptedValue("observedTunnelPorts", Value::integerList({62078, 49153, 58783}));
  r.setEncryptedValue("networkSession", Value::string("5D1C3D64-A5B5-4E0B-9C6F-4A7B8E1B2C3D"));
  r.setEncryptedValue("deviceUDID", Value::string("00008110-001A2B3C4D5E801E"));
  r.setEncryptedValue("protocolVersion", Value::integer(1));
  return r;
}

asio::awaitable<void> saveAll(std::shared_ptr<Database> db, int count) {
  for (int i = 0; i < count; ++i) {
    auto record = deviceRecord(i);
    co_await db->saveRecord(std::move(record));
  }
}

asio::awaitable<int> readAll(std::shared_ptr<Database> db) {
  std::optional<ChangeToken> token;
  int records = 0;
  for (;;) {
    auto page = co_await db->recordZoneChanges(kZone, token);
    for (const auto& [id, result] : page.modifications) {
      if (!result.ok()) throw std::runtime_error("a record could not be read: " + id.recordName);
      ++records;
    }
    token = page.changeToken;
    if (!page.moreComing) break;
  }
  co_return records;
}

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) count = 200;
    if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc) count = std::atoi(argv[++i]);
  }
  std::printf("%-10s %10s %12s %14s\n", "engine", "records", "saves/s", "full read (s)");
  for (const auto& engine : testing::testEngines()) {
    std::string why;
    auto store = testing::openTestStore(engine, why);
    if (!store) {
      std::printf("%-10s skipped: %s\n", engine.c_str(), why.c_str());
      continue;
    }
    asio::io_context io;
    std::shared_ptr<Database> writer = store->client();
    run(io, writer->modifyRecordZones({kZone}, {}));
    auto start = std::chrono::steady_clock::now();
    run(io, saveAll(writer, count));
    const double saveTime = seconds(start);

    std::shared_ptr<Database> reader = store->client();
    start = std::chrono::steady_clock::now();
    const int read = run(io, readAll(reader));
    const double readTime = seconds(start);
    if (read != count) {
      std::fprintf(stderr, "%s: read %d of %d records\n", engine.c_str(), read, count);
      return 1;
    }
    std::printf("%-10s %10d %12.0f %14.3f\n", engine.c_str(), count, count / saveTime, readTime);
  }
  return 0;
}
