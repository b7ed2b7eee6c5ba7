#include "kit/probes/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "kit/probes/local_json_command.hpp"

namespace wayferry {
namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// posix_spawn's C objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool actionsReady = false;
  bool attributesReady = false;

  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attributesReady) posix_spawnattr_destroy(&attributes);
  }
};

void check(int result, const char* step) {
  if (result != 0) throw CommandSystemError(step, result);
}

std::vector<char*> pointers(const std::vector<std::string>& texts, const std::string* first = nullptr) {
  std::vector<char*> out;
  out.reserve(texts.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor, const Launch& launch) {
  SpawnSetup setup;
  check(posix_spawn_file_actions_init(&setup.actions), "prepare the command");
  setup.actionsReady = true;
  check(posix_spawnattr_init(&setup.attributes), "prepare the command");
  setup.attributesReady = true;

  // 1. Standard output to the given descriptor or the null device; standard error to the null
  //    device; every descriptor above 2 closed (the C library walks /proc/self/fd where the kernel
  //    has no close_range).
  if (launch.standardOutput >= 0) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, launch.standardOutput, STDOUT_FILENO), "prepare the command");
  } else {
    check(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
          "prepare the command");
  }
  check(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
        "prepare the command");
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1), "prepare the command");

  // 2. Default dispositions for every signal (this process ignores SIGPIPE) and an empty mask. The
  //    set has every bit on: sigfillset leaves out the C library's own two signals, which the
  //    child would otherwise start with ignored.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  sigset_t none;
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(&setup.attributes, &all), "prepare the command");
  check(posix_spawnattr_setsigmask(&setup.attributes, &none), "prepare the command");
  // 3. A process group of its own (its id is the child's pid), so signals reach what it starts.
  check(posix_spawnattr_setpgroup(&setup.attributes, 0), "prepare the command");
  check(posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
        "prepare the command");

  // 4. Start it: a failed step or exec (no such file, not executable) comes back as the result.
  const auto argv = pointers(launch.arguments, &launch.executable);
  const auto envp = pointers(launch.environment);
  pid_t pid = 0;
  const int result =
      posix_spawn(&pid, launch.executable.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (result != 0) throw CommandSystemError("start " + launch.executable, result);

  // 5. Watch it through a pidfd. Nothing else reaps our children, so the pid cannot be reused
  //    before this (an exited child stays a zombie until reaped).
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    throw CommandSystemError("watch " + launch.executable, error);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(executor, pid, pidfd));
}

namespace {

// The pids of the children not collected yet. A pid leaves the set before it is collected, under
// the lock, so killAll never signals a pid that was collected and may have been reused.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LiveChildren& liveChildren() {
  static auto* children = new LiveChildren;  // never destroyed: used while the process ends
  return *children;
}

void forget(pid_t pid) {
  auto& live = liveChildren();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
}

}  // namespace

void ChildProcess::killAll() {
  auto& live = liveChildren();
  std::lock_guard lock(live.mutex);
  for (const pid_t pid : live.pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

ChildProcess::ChildProcess(const asio::any_io_executor& executor, pid_t pid, int pidfd)
    : pid_(pid), fd_(pidfd), pidfd_(executor, pidfd) {
  auto& live = liveChildren();
  std::lock_guard lock(live.mutex);
  live.pids.insert(pid);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    forget(pid_);
    // The owner went away while the child ran: end it and its group now rather than leave them
    // behind. The wait goes by pid (still the child's until it is collected): the pidfd may be
    // non-blocking once the reactor has watched it, and would not wait.
    signal(SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  pidfd_.close(ignored);
}

void ChildProcess::notifyOnExit(std::function<void(std::error_code)> handler) {
  pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
  // The reactor reports readiness as edges: an exit that happened before the wait was queued may
  // have been reported to nobody. Complete the wait now in that case.
  if (!isRunning()) {
    std::error_code ignored;
    pidfd_.cancel(ignored);
  }
}

bool ChildProcess::isRunning() const {
  if (reaped_) return false;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void ChildProcess::signal(int number) const {
  if (reaped_) return;
  pidfdSendSignal(fd_, number);  // the child even if it left its group
  ::kill(-pid_, number);
}

std::optional<int> ChildProcess::reap() {
  if (reaped_) return std::nullopt;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  if (result == 0 && info.si_pid == 0) return std::nullopt;  // still running
  // The child has exited but is not collected yet, so its group id still belongs to it: end what
  // it left running there, then collect it.
  ::kill(-pid_, SIGKILL);
  forget(pid_);
  if (result == 0) {
    do {
      result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
  }
  reaped_ = true;
  return result == 0 ? info.si_status : -1;
}

}  // namespace wayferry
