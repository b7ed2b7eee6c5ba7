// Cloud store benchmark, per engine: the store's own layer (saves per second, one full zone read)
// and the path the app takes through the cloud repository (saves per second, one full zone read),
// followed by the aims and whether each holds.
//
//   cloud_bench [--records N] [--smoke]
//
// Each engine gets new stores: SQLite in a temporary folder, PostgreSQL in a schema of its own on
// the server of WAYFERRY_TEST_POSTGRES (skipped without it). The records are the app's device
// service records: five plain values and eight encrypted ones.
//
// - layer save: `saveRecord` of a new record, one call after another.
// - layer read: a new client reads every page of the zone with no token, decrypting every value.
// - repository save: `save` of a new device record, as the device side makes it: the operation
//   lock, the account status and user checks, the fetch of the server copy, the save and the read
//   back of the saved record, one save after another.
// - repository read: a new repository on a new client (as at the app's launch) answers `records()`:
//   its readiness check and a sync of the whole zone, decoding every record.
// Saves are timed once over all the records; each read is made three times and its median shown,
// since the figures are wall-clock times on a machine that may be busy with other work.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "kit/sync/cloudkit_repository.hpp"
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

DeviceServiceRecord deviceServiceRecord(int i) {
  const std::string id = "device-" + std::to_string(i);
  DeviceServiceRecord record(id, "iPhone " + std::to_string(i), "00008110-001A2B3C4D5E801E",
                             CoreDeviceServiceType::remotePairing, "Device " + std::to_string(i) + " remote pairing",
                             TXTRecord({{"identifier", "C0FFEE-" + std::to_string(i)}, {"flags", "0x1"}}),
                             id + ".local.", 49152 + i % 1000, {62078, 49153, 58783},
                             "5D1C3D64-A5B5-4E0B-9C6F-4A7B8E1B2C3D", Date(789456123.0 + i), 0);
  record.protocolVersion = 1;
  return record;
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

asio::awaitable<void> saveAllThroughRepository(std::shared_ptr<CloudKitDeviceServiceRepository> repository,
                                               int count) {
  for (int i = 0; i < count; ++i) {
    auto stored = co_await repository->save(deviceServiceRecord(i));
    if (stored.deviceID != "device-" + std::to_string(i)) throw std::runtime_error("a save returned another record");
  }
}

asio::awaitable<std::size_t> readAllThroughRepository(std::shared_ptr<CloudKitDeviceServiceRepository> repository) {
  auto records = co_await repository->records();
  co_return records.size();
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

constexpr int kReadRuns = 3;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  std::string engine;
  double layerSaves = 0, layerRead = 0, repositorySaves = 0, repositoryRead = 0;
};

// The layer's figures on one new store.
bool measureLayer(const std::string& engine, int count, Figures& figures) {
  std::string why;
  auto store = testing::openTestStore(engine, why);
  if (!store) {
    std::printf("%-10s skipped: %s\n", engine.c_str(), why.c_str());
    return false;
  }
  asio::io_context io;
  std::shared_ptr<Database> writer = store->client();
  run(io, writer->modifyRecordZones({kZone}, {}));
  auto start = std::chrono::steady_clock::now();
  run(io, saveAll(writer, count));
  figures.layerSaves = count / seconds(start);

  std::vector<double> reads;
  for (int i = 0; i < kReadRuns; ++i) {
    std::shared_ptr<Database> reader = store->client();
    start = std::chrono::steady_clock::now();
    const int read = run(io, readAll(reader));
    reads.push_back(seconds(start));
    if (read != count) throw std::runtime_error(engine + ": the layer read " + std::to_string(read) + " records");
  }
  figures.layerRead = median(reads);
  return true;
}

// The repository's figures on another new store.
void measureRepository(const std::string& engine, int count, Figures& figures) {
  std::string why;
  auto store = testing::openTestStore(engine, why);
  if (!store) throw std::runtime_error(engine + ": " + why);
  asio::io_context io;
  auto writer = CloudKitDeviceServiceRepository::create(io.get_executor(), store->client());
  auto start = std::chrono::steady_clock::now();
  run(io, saveAllThroughRepository(writer, count));
  figures.repositorySaves = count / seconds(start);

  std::vector<double> reads;
  for (int i = 0; i < kReadRuns; ++i) {
    auto reader = CloudKitDeviceServiceRepository::create(io.get_executor(), store->client());
    start = std::chrono::steady_clock::now();
    const auto read = run(io, readAllThroughRepository(reader));
    reads.push_back(seconds(start));
    if (read != static_cast<std::size_t>(count))
      throw std::runtime_error(engine + ": the repository read " + std::to_string(read) + " records");
  }
  figures.repositoryRead = median(reads);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
      count = 200;
    }
    if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc) count = std::atoi(argv[++i]);
  }
  if (count < 1) {
    std::fprintf(stderr, "usage: cloud_bench [--records N] [--smoke]\n");
    return 2;
  }
  std::printf("%-10s %8s %14s %16s %14s %18s\n", "engine", "records", "layer saves/s", "layer read (s)",
              "repo saves/s", "repo full read (s)");
  std::vector<Figures> all;
  try {
    for (const auto& engine : testing::testEngines()) {
      Figures figures{engine};
      if (!measureLayer(engine, count, figures)) continue;
      measureRepository(engine, count, figures);
      std::printf("%-10s %8d %14.0f %16.3f %14.0f %18.3f\n", engine.c_str(), count, figures.layerSaves,
                  figures.layerRead, figures.repositorySaves, figures.repositoryRead);
      all.push_back(figures);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cloud_bench: %s\n", e.what());
    return 1;
  }

  // The aims hold for 10,000 records; a smoke run or another count is not judged.
  const bool judged = !smoke && count == 10000;
  std::printf("\naims%s\n", judged ? "" : " (not judged: they are for 10,000 records)");
  const auto verdict = [&](bool holds) { return !judged ? "-" : holds ? "holds" : "misses"; };
  for (const char* name : {"sqlite", "postgres"}) {
    const std::string engine = name;
    const Figures* f = nullptr;
    for (const auto& measured : all)
      if (measured.engine == engine) f = &measured;
    if (!f) {
      std::printf("  %-52s %10s  %s\n", (engine + ": every aim").c_str(), "-", "not measured");
      continue;
    }
    if (engine == "sqlite")
      std::printf("  %-52s %10.0f  %s\n", "sqlite: saves through the repository >= 2000/s", f->repositorySaves,
                  verdict(f->repositorySaves >= 2000));
    std::printf("  %-52s %10.3f  %s\n", (engine + ": full read through the repository < 0.5 s").c_str(),
                f->repositoryRead, verdict(f->repositoryRead < 0.5));
  }
  return 0;
}
