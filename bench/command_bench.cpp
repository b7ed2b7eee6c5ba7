// What it costs to run an outside tool as the app grows: the median time of one run of a trivial
// tool (/bin/true, its standard output captured) through the command runner, with this process
// at 16 MiB and at 512 MiB of touched memory; and the time to write every touched page once after
// a run (a start that copied the process would leave each of those pages to fault on that write).
// A start that copies the process costs more the larger it is; the aim is that the two sizes stay
// within 1.5x of each other. Fails when they do not. A run that fails ends it with the error on
// standard error and status 1.
//   command_bench [--smoke]   (--smoke: a few runs at 16 and 64 MiB, no aim)
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kit/probes/local_json_command.hpp"

namespace {

using namespace wayferry;
using Clock = std::chrono::steady_clock;

constexpr double kAimRatio = 1.5;
constexpr std::size_t kMiB = 1024 * 1024;

// This process's resident set, in bytes.
std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Memory of our own, written page by page so that it is resident and mapped.
class Touched {
public:
  Touched() = default;
  Touched(const Touched&) = delete;
  Touched& operator=(const Touched&) = delete;
  ~Touched() {
    for (const auto& [region, size] : regions_) ::munmap(region, size);
  }

  void grow(std::size_t more) {
    if (more == 0) return;
    void* region = ::mmap(nullptr, more, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    regions_.emplace_back(static_cast<char*>(region), more);
    writeEveryPage(regions_.back().first, more);
  }

  // Writes one byte of every page; returns the time it took in milliseconds.
  double writeAll() const {
    const auto start = Clock::now();
    for (const auto& [region, size] : regions_) writeEveryPage(region, size);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

private:
  static void writeEveryPage(char* region, std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t offset = 0; offset < size; offset += page) {
      *reinterpret_cast<volatile char*>(region + offset) = static_cast<char>(offset / page);
    }
  }

  std::vector<std::pair<char*, std::size_t>> regions_;
};

struct Row {
  std::size_t target = 0;
  std::vector<double> runs;    // ms per run
  std::vector<double> writes;  // ms to write every touched page after a run
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Times `runs` runs back to back, then `runs` / 10 runs that are each followed by a write to every
// touched page, of which only the writes are timed.
asio::awaitable<void> measure(std::shared_ptr<LocalJSONCommand> command, const Touched* touched, int runs, Row* row) {
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    co_await command->run("/bin/true", {}, std::nullopt);
    row->runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (int i = 0; i < std::max(1, runs / 10); ++i) {
    co_await command->run("/bin/true", {}, std::nullopt);
    row->writes.push_back(touched->writeAll());
  }
}

// Runs `task` on `io` to its end and rethrows what it threw.
void complete(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr error) { failure = error; });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int runs = smoke ? 5 : 200;
  const int warmUp = smoke ? 1 : 10;
  std::vector<Row> rows{{16 * kMiB, {}, {}}, {(smoke ? 64 : 512) * kMiB, {}, {}}};

  asio::io_context io(1);
  auto command = std::make_shared<LocalJSONCommand>(io.get_executor());
  Touched touched;
  std::printf("%-9s %5s %14s %14s %22s\n", "process", "runs", "median ms/run", "slowest ms", "page writes after, ms");
  for (Row& row : rows) {
    const std::size_t now = residentBytes();
    touched.grow(row.target > now ? row.target - now : 0);
    Row discard;
    try {
      complete(io, measure(command, &touched, warmUp, &discard));
      complete(io, measure(command, &touched, runs, &row));
    } catch (const std::exception& error) {
      std::fflush(stdout);
      std::fprintf(stderr, "command_bench: %s\n", error.what());
      return 1;
    }
    std::printf("%4zu MiB  %5d %14.2f %14.2f %22.2f\n", residentBytes() / kMiB, runs, median(row.runs),
                *std::max_element(row.runs.begin(), row.runs.end()), median(row.writes));
  }
  const double ratio = median(rows[1].runs) / median(rows[0].runs);
  std::printf("ratio of the medians, large to small: %.2f (aim: at most %.1f)\n", ratio, kAimRatio);
  if (!smoke && ratio > kAimRatio) {
    std::printf("FAILED: a run costs more as the process grows\n");
    return 1;
  }
  return 0;
}
