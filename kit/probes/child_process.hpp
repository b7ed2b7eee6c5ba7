#pragma once
// A child process started with posix_spawn and watched through a pidfd on an asio executor, so
// that no thread blocks waiting for it (internal to the probes). The C library starts it without
// copying this process (the child shares our memory until it execs), so the cost of a start does
// not grow with the size of the app.
//
// The child gets exactly the argument vector and environment it is given (no shell, no PATH
// search), default dispositions for every signal, an empty signal mask, and no descriptor of ours
// besides its standard input (inherited), standard output and standard error.
//
// The child leads a process group of its own, and signals go to the whole group, so whatever the
// tool starts ends with it. Reaping the child first kills what it left running in its group.
// A ChildProcess that is destroyed before `reap` succeeded kills the child and its group (SIGKILL)
// and reaps the child, so no child outlives its owner and none is left a zombie.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace wayferry {

class ChildProcess {
public:
  struct Launch {
    std::string executable;             // absolute path; also the program name (argv[0])
    std::vector<std::string> arguments;  // after the program name
    std::vector<std::string> environment;  // "NAME=value" entries
    int standardOutput = -1;            // descriptor for the child's standard output; -1: the null device
  };

  // Starts the program. Throws CommandSystemError (see local_json_command.hpp) when it cannot be
  // started. `executor` runs the exit notification.
  static std::unique_ptr<ChildProcess> start(const asio::any_io_executor& executor, const Launch& launch);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Calls `handler` once on the executor when the child may have exited (or the wait was
  // cancelled); the caller then tries `reap`. Call again after a `reap` that found it running.
  void notifyOnExit(std::function<void(std::error_code)> handler);

  // True while the child has not exited (a zombie counts as exited).
  bool isRunning() const;
  // Sends `signal` to the child and its process group; does nothing once it is reaped. Errors are
  // ignored. (Until the child is reaped its pid, and so its group id, cannot be reused.)
  void signal(int signal) const;
  // Collects the exit of a child that has exited, after killing what is left in its process group:
  // its status (the exit code, or the number of the signal that ended it; -1 when the system cannot
  // tell). Nothing while it still runs.
  std::optional<int> reap();

  // Sends SIGKILL to every child of this process that is not collected yet, and to its group. For
  // a process about to end without unwinding (std::_Exit): safe from any thread.
  static void killAll();

private:
  ChildProcess(const asio::any_io_executor& executor, pid_t pid, int pidfd);

  pid_t pid_;
  int fd_;  // the pidfd, owned by pidfd_
  asio::posix::stream_descriptor pidfd_;
  bool reaped_ = false;
};

}  // namespace wayferry
