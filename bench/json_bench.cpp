// JSON reading time for 2 MiB documents (the largest an outside tool may hand over) in the shapes
// that cost a naive reader the most: one object of 200,000+ keys, and members that each follow a
// deeply nested one; a flat array of numbers for comparison. Each shape goes through parseJSON,
// through the real readers of outside documents (Tailscale peers, the paired-device list) and,
// for comparison, through a plain parse of the same bytes by the JSON library itself. Prints the
// median of several runs in milliseconds; fails when a row of ours takes longer than its aim.
//   json_bench [--smoke]   (--smoke: one run of each row on 128 KiB documents, no aim)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/core/json.hpp"
#include "kit/core/testing/json_shapes.hpp"
#include "kit/probes/paired_device.hpp"
#include "kit/probes/tailscale_peer.hpp"

namespace {

using namespace wayferry;

// 2 MiB; the smoke run reads 128 KiB documents of the same shapes.
std::size_t documentBytes = 2 * 1024 * 1024;
constexpr double kAimMilliseconds = 100;

// Results are added up here and printed, so no read is optimised away.
std::size_t sink = 0;

struct Shape {
  const char* name;
  // The shape's value in `bytes` bytes, nesting at most `levels` deep; `object` asks for an object
  // whose members are objects.
  std::function<std::string(std::size_t bytes, int levels, bool object)> make;
};

// The shape inside the document a reader expects, the whole at most 2 MiB.
std::string peersDocument(const Shape& shape) {
  const std::string head = R"({"BackendState":"Running","Peer":)";
  if (std::strcmp(shape.name, "many keys") == 0) {
    return head + shape.make(documentBytes - head.size() - 1, kMaximumJSONNesting - 1, true) + "}";
  }
  const std::string open = head + R"({"a":{"ID":"n1","Extra":)";
  return open + shape.make(documentBytes - open.size() - 3, kMaximumJSONNesting - 3, false) + "}}}";
}

std::string deviceListDocument(const Shape& shape) {
  const std::string open = R"({"result":{"devices":[)";
  if (std::strcmp(shape.name, "deep chains") == 0) {
    // The chains themselves are the device entries (objects that are not paired devices).
    std::string chains = shape.make(documentBytes - open.size() - 1, kMaximumJSONNesting - 2, false);
    return open + chains.substr(1, chains.size() - 2) + "]}}";
  }
  const std::string entry = R"({"identifier":"D1","extra":)";
  return open + entry + shape.make(documentBytes - open.size() - entry.size() - 4, kMaximumJSONNesting - 4, false) +
         "}]}}";
}

template <typename Work>
double medianMilliseconds(int runs, Work work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int runs = smoke ? 1 : 5;
  if (smoke) documentBytes = 128 * 1024;
  const std::vector<Shape> shapes = {
      {"many keys", [](std::size_t n, int, bool object) { return testing::manyKeyObject(n, object ? "{}" : "0"); }},
      // An array of chains: one level for the array, the rest for the chain.
      {"deep chains", [](std::size_t n, int levels, bool) { return testing::deepChains(n, levels - 1); }},
      {"flat array", [](std::size_t n, int, bool) { return testing::flatArray(n); }},
  };

  bool failed = false;
  std::printf("%-12s %-30s %9s %10s\n", "shape", "reader", "bytes", "median ms");
  for (const Shape& shape : shapes) {
    const std::string plain = shape.make(documentBytes, kMaximumJSONNesting - 1, false);
    const std::string peers = peersDocument(shape);
    const std::string devices = deviceListDocument(shape);
    struct Row {
      const char* reader;
      const std::string* text;
      std::function<void(const std::string&)> read;
      bool ours;
    };
    const std::vector<Row> rows = {
        {"nlohmann::json::parse (plain)", &plain, [](const std::string& t) { sink += nlohmann::json::parse(t).size(); }, false},
        {"parseJSON", &plain, [](const std::string& t) { sink += parseJSON(t).size(); }, true},
        {"nlohmann::json::parse (peers)", &peers, [](const std::string& t) { sink += nlohmann::json::parse(t).size(); }, false},
        {"TailscalePeer::peers", &peers, [](const std::string& t) { sink += TailscalePeer::peers(t).size(); }, true},
        {"nlohmann::json::parse (devices)", &devices, [](const std::string& t) { sink += nlohmann::json::parse(t).size(); },
         false},
        {"PairedDevice::list", &devices, [](const std::string& t) { sink += PairedDevice::list(t).size(); }, true},
    };
    for (const Row& row : rows) {
      if (row.text->size() > documentBytes) {
        std::printf("%s: %s document is %zu bytes, over %zu\n", shape.name, row.reader, row.text->size(),
                    documentBytes);
        return 1;
      }
      const double ms = medianMilliseconds(runs, [&] { row.read(*row.text); });
      const bool over = !smoke && row.ours && ms > kAimMilliseconds;
      failed |= over;
      std::printf("%-12s %-30s %9zu %10.1f%s\n", shape.name, row.reader, row.text->size(), ms,
                  over ? "  over the 100 ms aim" : "");
    }
  }
  std::printf("(%zu values read)\n", sink);
  return failed ? 1 : 0;
}
