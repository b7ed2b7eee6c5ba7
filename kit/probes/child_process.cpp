#include "kit/probes/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>

#include "kit/core/file_descriptor.hpp"
#include "kit/probes/local_json_command.hpp"

namespace wayferry {
namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

std::vector<char*> pointers(const std::vector<std::string>& texts, const std::string* first = nullptr) {
  std::vector<char*> out;
  out.reserve(texts.size() + 2);
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// What the child needs between fork and exec, prepared before the fork: the child may only make
// async-signal-safe calls (this process has other threads), so it allocates nothing.
struct ChildSetup {
  const char* executable;
  char* const* argv;
  char* const* envp;
  int standardOutput;
  std::optional<rlimit> fileSizeLimit;
  int report;  // the write end of a close-on-exec pipe, above 2: the errno of a failed step
};

// A descriptor like `fd` (close-on-exec) numbered above the standard three; `fd` is closed.
int aboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// In the child: reports `error` to the parent and exits.
[[noreturn]] void childFailed(int report, int error) noexcept {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the child: `fd` becomes descriptor `target`, inherited by the program (`fd` stays open).
void install(int report, int fd, int target) noexcept {
  if (fd == target) {
    if (::fcntl(target, F_SETFD, 0) != 0) childFailed(report, errno);
  } else if (::dup2(fd, target) < 0) {
    childFailed(report, errno);
  }
}

void installNullDevice(int report, int target) noexcept {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) childFailed(report, errno);
  install(report, fd, target);
  if (fd != target) ::close(fd);
}

// Runs in the child: each step's failure reports its errno to the parent and exits.
[[noreturn]] void runChild(const ChildSetup& setup) noexcept {
  const int report = setup.report;
  // 1. A process group of its own (its id is the child's pid), so signals reach what it starts.
  if (::setpgid(0, 0) != 0) childFailed(report, errno);
  // 2. The file-size limit, soft and hard.
  if (setup.fileSizeLimit && ::setrlimit(RLIMIT_FSIZE, &*setup.fileSizeLimit) != 0) childFailed(report, errno);
  // 3. Standard output to the given descriptor or the null device; standard error to the null
  //    device; every other descriptor above 2 closed (the report pipe closes on exec).
  if (setup.standardOutput >= 0) {
    install(report, setup.standardOutput, STDOUT_FILENO);
  } else {
    installNullDevice(report, STDOUT_FILENO);
  }
  installNullDevice(report, STDERR_FILENO);
  if (report > STDERR_FILENO + 1 && ::close_range(STDERR_FILENO + 1, report - 1, 0) != 0) childFailed(report, errno);
  if (::close_range(report + 1, ~0U, 0) != 0) childFailed(report, errno);
  // 4. Default dispositions for every signal (this process ignores SIGPIPE) and an empty mask. The
  //    C library refuses its own two signals, which exec resets anyway.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &byDefault, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFailed(report, errno);
  // 5. The program.
  ::execve(setup.executable, setup.argv, setup.envp);
  childFailed(report, errno);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor, const Launch& launch) {
  // 1. Everything the child needs, made before the fork.
  const auto argv = pointers(launch.arguments, &launch.executable);
  const auto envp = pointers(launch.environment);
  ChildSetup setup{launch.executable.c_str(), argv.data(), envp.data(), launch.standardOutput, std::nullopt, -1};
  if (launch.fileSizeLimit) {
    rlimit current{};
    if (::getrlimit(RLIMIT_FSIZE, &current) != 0) throw CommandSystemError("prepare the command", errno);
    const rlim_t bytes = std::min<rlim_t>(static_cast<rlim_t>(*launch.fileSizeLimit), current.rlim_max);
    setup.fileSizeLimit = rlimit{bytes, bytes};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw CommandSystemError("prepare the command", errno);
  FileDescriptor reportRead(aboveStandardDescriptors(ends[0]));
  FileDescriptor reportWrite(aboveStandardDescriptors(ends[1]));
  if (!reportRead || !reportWrite) throw CommandSystemError("prepare the command", EMFILE);
  setup.report = reportWrite.get();

  // 2. Fork with every signal blocked, so that no handler of this process runs in the child.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) runChild(setup);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reportWrite.reset();
  if (pid < 0) throw CommandSystemError("start " + launch.executable, forkError);

  // 3. The report pipe closes on exec: end of file means the program runs; an errno means a step
  //    failed and the child exits at once (no such file, not executable, ...).
  int stepError = 0;
  ssize_t got;
  while ((got = ::read(reportRead.get(), &stepError, sizeof stepError)) < 0 && errno == EINTR) {
  }
  if (got != 0) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    throw CommandSystemError("start " + launch.executable, got == sizeof stepError ? stepError : EIO);
  }

  // 4. Watch it through a pidfd. Nothing else reaps our children, so the pid cannot be reused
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

std::optional<ChildProcess::ExitStatus> ChildProcess::reap() {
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
  if (result != 0) return ExitStatus{};
  return ExitStatus{info.si_status, info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED};
}

}  // namespace wayferry
