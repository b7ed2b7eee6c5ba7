// What it costs to run an outside tool as the app grows: the median time of one run of a trivial
// tool (/bin/true, its standard output captured) through the command runner in a process at
// 16 MiB and in one at 512 MiB of touched memory; and, at 512 MiB, the time to write every touched
// page once after a run against the same writes without a run. A start that copies the process
// costs more the larger it is, and leaves every page it copied to fault on its next write.
// The two processes are made once and take turns, a round of runs each, so that other work on the
// machine weighs on both alike. Fails when the medians are more than 1.5x apart or the writes
// after a run take more than 10x as long as without one. A run that fails ends the benchmark
// with its error on standard error and status 1.
//   command_bench [--smoke]   (--smoke: two short rounds at 16 and 64 MiB, no aim)
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "kit/probes/local_json_command.hpp"

namespace {

using namespace wayferry;
using Clock = std::chrono::steady_clock;

constexpr double kAimRatio = 1.5;
constexpr double kAimWriteRatio = 10;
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

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Memory of our own, written page by page so that it is resident and mapped.
class Touched {
public:
  explicit Touched(std::size_t size) : size_(size) {
    if (size_ == 0) return;
    void* region = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    region_ = static_cast<char*>(region);
    write();
  }
  Touched(const Touched&) = delete;
  Touched& operator=(const Touched&) = delete;
  ~Touched() {
    if (region_) ::munmap(region_, size_);
  }

  // Writes one byte of every page.
  void write() const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t offset = 0; offset < size_; offset += page) {
      *reinterpret_cast<volatile char*>(region_ + offset) = static_cast<char>(offset / page);
    }
  }

private:
  char* region_ = nullptr;
  std::size_t size_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Times `runs` runs back to back into `times` (none: untimed).
asio::awaitable<void> timeRuns(std::shared_ptr<LocalJSONCommand> command, int runs, std::vector<double>* times) {
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    co_await command->run("/bin/true", {}, std::nullopt);
    if (times) times->push_back(millisecondsSince(start));
  }
}

// Writes every page of `memory` once untimed, so that all are writable, then times a write
// without a run before it and one right after a run, into `times`.
asio::awaitable<void> timeWrites(std::shared_ptr<LocalJSONCommand> command, const Touched* memory,
                                 std::vector<double>* times) {
  memory->write();
  auto start = Clock::now();
  memory->write();
  times->push_back(millisecondsSince(start));
  co_await command->run("/bin/true", {}, std::nullopt);
  start = Clock::now();
  memory->write();
  times->push_back(millisecondsSince(start));
}

// Runs `task` on `io` to its end and rethrows what it threw.
void complete(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr error) { failure = error; });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

// Reads exactly `size` bytes; false at the end of the stream.
bool readAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends all of `size` bytes; false once the other end is gone.
bool sendAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A request to a sized process, and its answer: a count, then that many numbers.
struct Request {
  enum Kind : std::int32_t { runs, writes } kind;
  std::int32_t count;
};

bool answer(int fd, const std::vector<double>& numbers) {
  const auto count = static_cast<std::uint32_t>(numbers.size());
  return sendAll(fd, &count, sizeof count) && sendAll(fd, numbers.data(), count * sizeof(double));
}

// The sized process: touches memory up to `size`, warms up, answers with its resident size, then
// serves requests until the stream ends. Returns its exit status; a failure is reported here.
int serve(int fd, std::size_t size, int warmUp) {
  try {
    asio::io_context io(1);
    auto command = std::make_shared<LocalJSONCommand>(io.get_executor());
    const std::size_t start = residentBytes();
    const Touched memory(size > start ? size - start : 0);
    complete(io, timeRuns(command, warmUp, nullptr));
    if (!answer(fd, {static_cast<double>(residentBytes())})) return 0;
    Request request{};
    while (readAll(fd, &request, sizeof request)) {
      std::vector<double> numbers;
      if (request.kind == Request::runs) {
        complete(io, timeRuns(command, request.count, &numbers));
      } else {
        complete(io, timeWrites(command, &memory, &numbers));
      }
      if (!answer(fd, numbers)) return 0;
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "command_bench: %s\n", error.what());
    return 1;
  }
}

// A sized process ended before it answered; `reported`: it said why on standard error.
class Ended : public std::runtime_error {
public:
  Ended(const std::string& what, bool reported) : std::runtime_error(what), reported(reported) {}
  bool reported;
};

// A process of its own at `size`, forked from this one (which has nothing running yet), that runs
// the tool when asked. It ends when this end of its stream closes.
class Sized {
public:
  Sized(std::size_t size, int warmUp) : size_(size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
      // Only its own end: the streams of the processes made before it stay theirs alone.
      ::dup2(ends[1], 3);
      ::close_range(4, ~0U, 0);
      std::_Exit(serve(3, size, warmUp));
    }
    ::close(ends[1]);
    fd_ = ends[0];
    resident_ = static_cast<std::size_t>(receive().at(0));
  }
  Sized(const Sized&) = delete;
  Sized& operator=(const Sized&) = delete;
  ~Sized() {
    ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::size_t resident() const { return resident_; }

  std::vector<double> ask(Request request) {
    if (!sendAll(fd_, &request, sizeof request)) ended();
    return receive();
  }

private:
  std::vector<double> receive() {
    std::uint32_t count = 0;
    if (!readAll(fd_, &count, sizeof count)) ended();
    std::vector<double> numbers(count);
    if (!readAll(fd_, numbers.data(), count * sizeof(double))) ended();
    return numbers;
  }

  [[noreturn]] void ended() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "status " + std::to_string(WEXITSTATUS(status));
    throw Ended("the " + std::to_string(size_ / kMiB) + " MiB process ended with " + how,
                WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }

  std::size_t size_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::size_t resident_ = 0;
};

void printRow(std::size_t resident, const std::vector<double>& runs) {
  std::printf("%4zu MiB  %5zu %14.2f %14.2f\n", resident / kMiB, runs.size(), median(runs),
              runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int rounds = smoke ? 2 : 20;
  const int runsPerRound = smoke ? 3 : 10;
  const int warmUp = smoke ? 1 : 10;

  try {
    Sized small(16 * kMiB, warmUp);
    Sized large((smoke ? 64 : 512) * kMiB, warmUp);
    std::vector<double> smallRuns;
    std::vector<double> largeRuns;
    std::vector<double> writesWithout;
    std::vector<double> writesAfter;
    for (int round = 0; round < rounds; ++round) {
      for (double ms : small.ask({Request::runs, runsPerRound})) smallRuns.push_back(ms);
      for (double ms : large.ask({Request::runs, runsPerRound})) largeRuns.push_back(ms);
      const auto writes = large.ask({Request::writes, 0});
      writesWithout.push_back(writes.at(0));
      writesAfter.push_back(writes.at(1));
    }

    std::printf("%-9s %5s %14s %14s   (%d rounds, the sizes in turn)\n", "process", "runs", "median ms/run",
                "slowest ms", rounds);
    printRow(small.resident(), smallRuns);
    printRow(large.resident(), largeRuns);
    const double ratio = median(largeRuns) / median(smallRuns);
    const double without = median(writesWithout);
    const double after = median(writesAfter);
    const double writeRatio = after / without;
    const bool runsPass = ratio <= kAimRatio;
    const bool writesPass = writeRatio <= kAimWriteRatio;
    std::printf("ratio of the medians, large to small: %.2f (aim: at most %.1f)%s\n", ratio, kAimRatio,
                smoke ? "" : runsPass ? ": pass" : ": FAILED");
    std::printf("page writes at %zu MiB, median ms: %.2f without a run, %.2f after one: %.1fx (aim: at most %.0fx)%s\n",
                large.resident() / kMiB, without, after, writeRatio, kAimWriteRatio,
                smoke ? "" : writesPass ? ": pass" : ": FAILED");
    if (!smoke && !(runsPass && writesPass)) {
      std::printf("FAILED: a run costs more as the process grows\n");
      return 1;
    }
    return 0;
  } catch (const Ended& ended) {
    if (!ended.reported) std::fprintf(stderr, "command_bench: %s\n", ended.what());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "command_bench: %s\n", error.what());
    return 1;
  }
}
