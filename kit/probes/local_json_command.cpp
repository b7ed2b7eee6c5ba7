#include "kit/probes/local_json_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/core/cancellation.hpp"
#include "kit/core/file_descriptor.hpp"
#include "kit/core/one_shot.hpp"
#include "kit/core/uuid.hpp"
#include "kit/probes/child_process.hpp"
#include "kit/records/repository.hpp"

extern char** environ;

namespace wayferry {

CommandSystemError::CommandSystemError(const std::string& step, int code)
    : Error("Could not " + step + " (errno " + std::to_string(code) + ": " + std::generic_category().message(code) +
            ")."),
      code_(code) {}

namespace {

void removeDirectory(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The folders of the runs in flight, for endRunningCommands.
struct RunFolders {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

RunFolders& runFolders() {
  static auto* folders = new RunFolders;  // never destroyed: used while the process ends
  return *folders;
}

// Removes a run's folder and forgets it.
void removeRunFolder(const std::filesystem::path& path) {
  removeDirectory(path);
  auto& folders = runFolders();
  std::lock_guard lock(folders.mutex);
  folders.paths.erase(path);
}

}  // namespace

void endRunningCommands() {
  ChildProcess::killAll();
  auto& folders = runFolders();
  std::lock_guard lock(folders.mutex);
  for (const auto& path : folders.paths) removeDirectory(path);
  folders.paths.clear();
}

// The launched child and its folder. Only the wait for the child's exit holds it, and the
// operation refers to it weakly: whatever drops that wait (the exit handled, or the executor shut
// down with the wait pending) destroys it, and a run that did not finish is ended here: the child
// and its process group killed and reaped, the folder removed, the waiting run resumed with
// CancellationError (or, during shutdown, destroyed with the rest of the pending work).
struct LocalJSONCommand::Launched {
  std::unique_ptr<ChildProcess> process;
  std::filesystem::path directory;  // cleared once finish() removed it
  std::shared_ptr<OneShot<std::string>> completion;
  // The watchdog, or after a termination request the kill timer that replaced it.
  std::optional<std::stop_source> watchdog;

  ~Launched() {
    if (watchdog) watchdog->request_stop();
    process.reset();
    if (!directory.empty()) removeRunFolder(directory);
    completion->fail(CancellationError());
  }
};

struct LocalJSONCommand::Operation {
  std::string id;
  std::weak_ptr<Launched> launched;  // set once launched
  std::filesystem::path directory;
  std::filesystem::path output;
  int capture = -1;  // the captured standard output's descriptor, held by the run; -1 with an output argument
  std::shared_ptr<OneShot<std::string>> completion;
  // The first termination reason; never changes once set.
  std::optional<std::string> failure;
};

namespace {

constexpr const char* kTooMuchData = "Device-list command returned too much data.";
constexpr const char* kDeveloperDirectory = "DEVELOPER_DIR=/Applications/Xcode.app/Contents/Developer";

std::filesystem::path userTemporaryDirectory() {
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : path;
}

// The folder itself, never its parents; 0700 whatever the umask.
void makePrivateDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) throw CommandSystemError("create the command folder", errno);
  if (::chmod(path.c_str(), 0700) != 0) {
    const int error = errno;
    ::rmdir(path.c_str());
    throw CommandSystemError("create the command folder", error);
  }
  auto& folders = runFolders();
  std::lock_guard lock(folders.mutex);
  folders.paths.insert(path);
}

// A new, empty file only this user can read, made exclusively and never through a link.
FileDescriptor createPrivateFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) {
    throw RepositoryError::unavailable("Could not create private command output.");
  }
  return fd;
}

// The size of a regular file at `path` (a link is not followed); nothing for anything else.
std::optional<std::size_t> regularFileSize(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::size_t>(info.st_size);
}

// The size of the open file `fd`, wherever its name went (a tool may unlink it and keep writing).
std::optional<std::size_t> openFileSize(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::size_t>(info.st_size);
}

// Reads at most `limit` + 1 bytes of the regular file at `path`. The open neither follows a link
// nor waits for a writer of a FIFO.
std::string readOutput(const std::filesystem::path& path, std::size_t limit) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw CommandSystemError("open the command output", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw CommandSystemError("read the command output", errno);
  if (!S_ISREG(info.st_mode)) throw CommandSystemError("read the command output, which is not a regular file", EINVAL);

  std::string bytes;
  bytes.resize(limit + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandSystemError("read the command output", errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (bytes.size() > limit) throw RepositoryError::rejected(kTooMuchData);
  return bytes;
}

}  // namespace

LocalJSONCommand::LocalJSONCommand(asio::any_io_executor executor, std::shared_ptr<TimeSource> time, Options options)
    : Actor(executor),
      executor_(std::move(executor)),
      time_(time ? std::move(time) : std::make_shared<RealTimeSource>(executor_)),
      options_(std::move(options)) {
  if (options_.temporaryDirectory.empty()) options_.temporaryDirectory = userTemporaryDirectory();
}

LocalJSONCommand::LocalJSONCommand(asio::any_io_executor executor, std::shared_ptr<TimeSource> time)
    : LocalJSONCommand(std::move(executor), std::move(time), Options()) {}

LocalJSONCommand::~LocalJSONCommand() = default;

asio::awaitable<std::string> LocalJSONCommand::run(std::string executable, std::vector<std::string> arguments,
                                                   std::optional<std::string> outputArgument, std::stop_token token) {
  return onStrand(
      runBody(shared_from_this(), std::move(executable), std::move(arguments), std::move(outputArgument), std::move(token)));
}

asio::awaitable<bool> LocalJSONCommand::isBusy() { return onStrand(isBusyBody(shared_from_this())); }

asio::awaitable<bool> LocalJSONCommand::isBusyBody(Self self) { co_return self->operation_ != nullptr; }

std::vector<std::string> LocalJSONCommand::childEnvironment() const {
  std::vector<std::string> environment;
  if (options_.environment) {
    environment = *options_.environment;
  } else {
    for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  }
  // An existing entry, whatever its value (even empty), stays as it is.
  bool hasDeveloperDirectory = false;
  for (const std::string& entry : environment) hasDeveloperDirectory |= entry.starts_with("DEVELOPER_DIR=");
  if (!hasDeveloperDirectory) environment.emplace_back(kDeveloperDirectory);
  return environment;
}

asio::awaitable<std::string> LocalJSONCommand::runBody(Self self, std::string executable,
                                                       std::vector<std::string> arguments,
                                                       std::optional<std::string> outputArgument,
                                                       std::stop_token token) {
  // 1. One command at a time: refuse without touching the running one.
  if (self->operation_) throw RepositoryError::unavailable("A device-list command is already running.");
  // 2.
  throwIfStopped(token);

  // 3, 4. The run's private folder and its output file.
  const std::string id = newUUIDString();
  const std::filesystem::path directory = self->options_.temporaryDirectory / ("wayferry-command-" + id);
  makePrivateDirectory(directory);
  const std::filesystem::path output = directory / "result.json";

  // 5, 6. The child's command line, environment and output.
  ChildProcess::Launch launch;
  launch.executable = std::move(executable);
  launch.arguments = std::move(arguments);
  FileDescriptor capture;
  try {
    launch.environment = self->childEnvironment();
    if (outputArgument) {
      launch.arguments.push_back(*outputArgument);
      launch.arguments.push_back(output.string());
    } else {
      capture = createPrivateFile(output);
      launch.standardOutput = capture.get();
    }
  } catch (...) {
    removeRunFolder(directory);
    throw;
  }

  // 7-9. Claim the runner, then launch; nothing suspends between step 1 and here.
  auto completion = OneShot<std::string>::create();
  auto operation = std::make_unique<Operation>();
  operation->id = id;
  operation->directory = directory;
  operation->output = output;
  operation->capture = capture.get();
  operation->completion = completion;
  self->operation_ = std::move(operation);

  // 8. A stop request from here on ends the run through terminate (it may fire at once).
  std::weak_ptr<LocalJSONCommand> weak = self;
  const std::function<void()> cancel = [self, id] {
    asio::co_spawn(self->strand_, terminateBody(self, id, "Device-list command was cancelled."), asio::detached);
  };
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  onStop.emplace(token, cancel);

  // 9.2 Stopped before the launch: nothing was started.
  if (token.stop_requested()) {
    self->operation_.reset();
    removeRunFolder(directory);
    throw CancellationError();
  }
  // 9.3
  auto launched = std::make_shared<Launched>();
  launched->completion = completion;
  try {
    launched->process = ChildProcess::start(self->strand_, launch);
  } catch (...) {
    self->operation_.reset();
    removeRunFolder(directory);
    throw;
  }
  launched->directory = directory;
  std::stop_source watchdogStop;
  launched->watchdog = watchdogStop;
  self->operation_->launched = launched;
  // 7. The exit notification (from here on the only owner of the child), then 9.4 the watchdog.
  self->watchForExit(id, std::move(launched));
  asio::co_spawn(self->executor_, watchdog(weak, id, self->time_, self->options_.timing, watchdogStop.get_token()),
                 asio::detached);

  // 10. finish() removes the folder before it completes the shot.
  std::exception_ptr failure;
  std::string bytes;
  try {
    bytes = co_await completion->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  onStop.reset();
  capture.reset();
  if (failure) std::rethrow_exception(failure);
  co_return bytes;
}

void LocalJSONCommand::watchForExit(const std::string& id, std::shared_ptr<Launched> launched) {
  std::weak_ptr<LocalJSONCommand> weak = weak_from_this();
  ChildProcess& process = *launched->process;
  // The pidfd lives on the strand, so the notification arrives there.
  process.notifyOnExit([weak, id, launched](std::error_code) {
    if (auto self = weak.lock()) self->finish(id, launched);
  });
}

asio::awaitable<void> LocalJSONCommand::watchdog(std::weak_ptr<LocalJSONCommand> weak, std::string id,
                                                 std::shared_ptr<TimeSource> time, Timing timing,
                                                 std::stop_token stop) {
  for (int tick = 1; tick <= timing.watchdogTicks; ++tick) {
    try {
      co_await time->sleep(timing.watchdogPeriod, stop);
    } catch (const CancellationError&) {
      co_return;
    }
    auto self = weak.lock();
    if (!self) continue;
    const bool done = co_await self->onStrand(checkWatchdogBody(self, id, tick == timing.watchdogTicks));
    if (done) co_return;
  }
}

asio::awaitable<bool> LocalJSONCommand::checkWatchdogBody(Self self, std::string id, bool isFinal) {
  co_return self->checkWatchdog(id, isFinal);
}

bool LocalJSONCommand::checkWatchdog(const std::string& id, bool isFinal) {
  // 1. A watchdog of a finished run.
  if (!operation_ || operation_->id != id) return true;
  // 2-4. The output's size at its path, and through the runner's own descriptor when it captures
  //      standard output: the larger counts.
  std::optional<std::size_t> size = regularFileSize(operation_->output);
  if (const auto held = openFileSize(operation_->capture)) size = std::max(size.value_or(0), *held);
  if (isFinal) {
    terminate(id, "Device-list command timed out.");
    return true;
  }
  if (size && *size > outputLimit) {
    terminate(id, kTooMuchData);
    return true;
  }
  return false;
}

asio::awaitable<void> LocalJSONCommand::terminateBody(Self self, std::string id, std::string reason) {
  self->terminate(id, reason);
  co_return;
}

void LocalJSONCommand::terminate(const std::string& id, const std::string& reason) {
  // 1. Another run, or a reason already recorded: the first reason stays.
  if (!operation_ || operation_->id != id || operation_->failure) return;
  // 2, 3.
  operation_->failure = reason;
  const auto launched = operation_->launched.lock();
  if (!launched) return;  // only while the run is being abandoned
  if (launched->watchdog) launched->watchdog->request_stop();
  // 4. To the tool's whole process group.
  if (launched->process->isRunning()) launched->process->signal(SIGTERM);
  // 5, 6. SIGKILL after the grace period unless the child is gone by then.
  std::stop_source killStop;
  launched->watchdog = killStop;
  asio::co_spawn(executor_, killTimer(weak_from_this(), id, time_, options_.timing.terminationGrace, killStop.get_token()),
                 asio::detached);
}

asio::awaitable<void> LocalJSONCommand::killTimer(std::weak_ptr<LocalJSONCommand> weak, std::string id,
                                                  std::shared_ptr<TimeSource> time, TimeSource::Duration grace,
                                                  std::stop_token stop) {
  try {
    co_await time->sleep(grace, stop);
  } catch (const CancellationError&) {
    co_return;
  }
  if (auto self = weak.lock()) co_await self->onStrand(killBody(self, id));
}

asio::awaitable<void> LocalJSONCommand::killBody(Self self, std::string id) {
  const auto& operation = self->operation_;
  if (!operation || operation->id != id) co_return;
  const auto launched = operation->launched.lock();
  if (launched && launched->process->isRunning()) launched->process->signal(SIGKILL);
  co_return;
}

void LocalJSONCommand::finish(const std::string& id, const std::shared_ptr<Launched>& launched) {
  // 1.
  if (!operation_ || operation_->id != id) return;
  const std::optional<int> status = launched->process->reap();
  if (!status) {  // woken while the child still runs: keep waiting
    watchForExit(id, launched);
    return;
  }
  // 2. The runner is free from here on.
  std::unique_ptr<Operation> operation = std::move(operation_);
  if (launched->watchdog) launched->watchdog->request_stop();

  // 3-5. A termination reason wins over the exit status. The captured output counts whatever the
  //      tool did with its name (it may have unlinked it and left something small at the path).
  std::exception_ptr failure;
  std::string bytes;
  try {
    if (operation->failure) throw RepositoryError::unavailable(*operation->failure);
    if (*status != 0) {
      throw RepositoryError::unavailable("Device-list command failed (exit " + std::to_string(*status) +
                                         "). Check that the required app is installed and connected.");
    }
    if (openFileSize(operation->capture).value_or(0) > outputLimit) throw RepositoryError::rejected(kTooMuchData);
    bytes = readOutput(operation->output, outputLimit);
  } catch (...) {
    failure = std::current_exception();
  }
  // 6. The folder goes before the waiting run resumes.
  removeRunFolder(operation->directory);
  launched->directory.clear();
  if (failure) {
    operation->completion->fail(failure);
  } else {
    operation->completion->resume(std::move(bytes));
  }
}

}  // namespace wayferry
