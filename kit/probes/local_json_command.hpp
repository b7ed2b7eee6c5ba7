#pragma once
// LocalJSONCommand: runs one outside tool that writes a JSON document and returns the document's
// bytes. One command at a time per runner: a second run while one is in flight fails at once.
//
// Every run gets a fresh folder "wayferry-command-<UUID>" (mode 0700) in the temporary directory,
// holding "result.json". With an output argument the tool is told to write there ("<argument>
// <path>" is appended to its arguments) and its standard output is discarded; without one, its
// standard output is captured into that file (created 0600, exclusively, never through a link).
// Standard error always goes to the null device. The child gets this process's environment plus
// DEVELOPER_DIR=/Applications/Xcode.app/Contents/Developer when DEVELOPER_DIR is not set at all.
//
// A watchdog checks the output's size every 200 ms (when standard output is captured, also through
// the runner's own descriptor, so unlinking the file does not hide it); a tool that writes more than
// 2 MiB, or still runs at the 100th check (20 s), or whose caller cancels, is sent SIGTERM and, 2 s
// later, SIGKILL. The tool runs in a process group of its own; the signals go to the group, and
// whatever is left in the group when the tool exits is killed. Only the output is bounded: the
// tool's other files are its own. With an output argument the runner sees the output only at its
// path, so a tool that unlinks that file and writes on elsewhere is beyond its reach.
//
// Nothing outlives the runner's work: if the run is abandoned (its executor shut down or destroyed
// while the tool runs) the tool and its group are killed and reaped and the folder removed.
// Only a regular file is read back, at most 2 MiB + 1 byte. The folder is removed after every run
// that created it. Failures, as RepositoryError (all "unavailable" unless noted):
//   "A device-list command is already running."        another run is in flight
//   "Could not create private command output."          the capture file cannot be created
//   "Device-list command was cancelled."                the caller's stop request while it runs
//   "Device-list command timed out."                    no exit within 20 s
//   "Device-list command returned too much data."       over 2 MiB while running; "rejected" when
//                                                       found after a clean exit
//   "Device-list command failed (exit N). Check that the required app is installed and connected."
// The first termination reason wins over the exit status. A stop requested before the child is
// started throws CancellationError; system failures (folder, start, reading) throw
// CommandSystemError.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/actor.hpp"
#include "kit/core/error.hpp"
#include "kit/core/time_source.hpp"

namespace wayferry {

// Ends every tool that a runner of this process still runs (SIGKILL to it and its process group)
// and removes every run's folder. For a process about to end without unwinding (std::_Exit), where
// no runner gets to clean up after itself; safe from any thread.
void endRunningCommands();

// A system call failed while running a command. The sentence names the step and carries the
// error number: "Could not start /usr/bin/xcrun (errno 2: No such file or directory)."
class CommandSystemError : public Error {
public:
  CommandSystemError(const std::string& step, int code);
  int code() const noexcept { return code_; }

private:
  int code_;
};

class LocalJSONCommand : public Actor, public std::enable_shared_from_this<LocalJSONCommand> {
public:
  // The largest output accepted, in bytes.
  static constexpr std::size_t outputLimit = 2'097'152;

  struct Timing {
    TimeSource::Duration watchdogPeriod = std::chrono::milliseconds(200);
    int watchdogTicks = 100;  // the last tick ends the run
    TimeSource::Duration terminationGrace = std::chrono::seconds(2);
  };

  struct Options {
    Timing timing;
    // Where command folders are made; empty: the user's temporary directory ($TMPDIR or /tmp).
    std::filesystem::path temporaryDirectory;
    // The environment the child starts from ("NAME=value"); absent: this process's environment.
    std::optional<std::vector<std::string>> environment;
  };

  // `time` drives the watchdog and the kill timer; null: real time on `executor`.
  explicit LocalJSONCommand(asio::any_io_executor executor, std::shared_ptr<TimeSource> time = nullptr);
  LocalJSONCommand(asio::any_io_executor executor, std::shared_ptr<TimeSource> time, Options options);
  ~LocalJSONCommand();

  // Runs `executable` (an absolute path, started without a shell) with `arguments` and returns
  // the output file's bytes. A stop request on `token` ends the tool.
  asio::awaitable<std::string> run(std::string executable, std::vector<std::string> arguments,
                                   std::optional<std::string> outputArgument, std::stop_token token = {});

  // Whether a command is in flight.
  asio::awaitable<bool> isBusy();

private:
  struct Operation;
  struct Launched;
  using Self = std::shared_ptr<LocalJSONCommand>;

  static asio::awaitable<std::string> runBody(Self self, std::string executable, std::vector<std::string> arguments,
                                              std::optional<std::string> outputArgument, std::stop_token token);
  static asio::awaitable<void> watchdog(std::weak_ptr<LocalJSONCommand> weak, std::string id,
                                        std::shared_ptr<TimeSource> time, Timing timing, std::stop_token stop);
  static asio::awaitable<void> killTimer(std::weak_ptr<LocalJSONCommand> weak, std::string id,
                                         std::shared_ptr<TimeSource> time, TimeSource::Duration grace,
                                         std::stop_token stop);
  static asio::awaitable<bool> isBusyBody(Self self);
  static asio::awaitable<bool> checkWatchdogBody(Self self, std::string id, bool isFinal);
  static asio::awaitable<void> terminateBody(Self self, std::string id, std::string reason);
  static asio::awaitable<void> killBody(Self self, std::string id);

  // Run on the strand.
  bool checkWatchdog(const std::string& id, bool isFinal);
  void terminate(const std::string& id, const std::string& reason);
  void finish(const std::string& id, const std::shared_ptr<Launched>& launched);
  void watchForExit(const std::string& id, std::shared_ptr<Launched> launched);
  std::vector<std::string> childEnvironment() const;

  asio::any_io_executor executor_;
  std::shared_ptr<TimeSource> time_;
  Options options_;
  std::unique_ptr<Operation> operation_;
};

}  // namespace wayferry
