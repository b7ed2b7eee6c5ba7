#include "kit/probes/local_json_command.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "kit/core/cancellation.hpp"
#include "kit/core/testing/test_loop.hpp"
#include "kit/probes/testing/fake_tools.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::spawnTask;
using testing::TestLoop;

const std::string kTooMuch = "Device-list command returned too much data.";

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `pid` names a live process; a zombie counts as ended (its new parent may not have
// collected it yet).
bool processRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits up to `limit` of wall-clock time for `pid` to end.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processRunning(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t readPid(const fs::path& file) { return static_cast<pid_t>(std::stol(readFile(file))); }

bool hasPid(const fs::path& file) {
  std::error_code error;
  return fs::file_size(file, error) > 0 && !error && readFile(file).back() == '\n';
}

// The outcome of a run as one text: "ok:<bytes>", "unavailable:<reason>", "rejected:<reason>",
// "errno:<n>" or "cancelled".
asio::awaitable<std::string> outcome(std::shared_ptr<LocalJSONCommand> command, std::string executable,
                                     std::vector<std::string> arguments, std::optional<std::string> outputArgument,
                                     std::stop_token token) {
  try {
    co_return "ok:" + co_await command->run(std::move(executable), std::move(arguments), std::move(outputArgument),
                                            std::move(token));
  } catch (const RepositoryError& error) {
    co_return (error.kind() == RepositoryError::Kind::unavailable ? "unavailable:" : "rejected:") + error.reason();
  } catch (const CommandSystemError& error) {
    co_return "errno:" + std::to_string(error.code());
  } catch (const CancellationError&) {
    co_return "cancelled";
  }
}

// Polls with a real timer; the children are real processes.
asio::awaitable<void> waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) throw testing::TestTimeout("condition not met");
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

class LocalJSONCommandTest : public ::testing::Test {
protected:
  // Every child was reaped: none runs on and none is left a zombie.
  void TearDown() override { EXPECT_TRUE(testing::noChildProcesses()); }

  fs::path temporary() const { return tools_.commandDirectory(); }
  fs::path marker(const std::string& name) const { return tools_.path(name); }
  std::string script(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    return tools_.script(name, body, mode);
  }
  LocalJSONCommand::Options options(std::optional<std::vector<std::string>> environment = std::nullopt) const {
    return tools_.options(std::move(environment));
  }
  std::vector<fs::path> commandFolders() const { return tools_.commandFolders(); }

  // The first child watched on a loop makes the loop's reactor (three descriptors of its own),
  // so descriptor counts are compared from after a first run.
  static std::size_t descriptorsAfterWarmUp(TestLoop& loop) {
    auto command = std::make_shared<LocalJSONCommand>(loop.executor());
    loop.run(command->run("/bin/true", {}, std::nullopt));
    return openDescriptors();
  }

  testing::FakeTools tools_;
  const fs::path root_ = tools_.root();
};

TEST_F(LocalJSONCommandTest, CapturesStandardOutputIntoAPrivateFile) {
  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  // The capture file is the child's standard output: report its mode and its folder's.
  const auto tool = script("tool", R"sh(printf '%s|' "$@"
out=$(readlink /proc/$$/fd/1)
stat -c '%a' "$out" "$(dirname "$out")"
echo "$out"
echo "stderr is discarded" >&2)sh");
  const auto descriptors = descriptorsAfterWarmUp(loop);
  const auto result = loop.run(outcome(command, tool, {"status", "--json", "two words", ""}, std::nullopt, {}));

  const std::regex shape("ok:status\\|--json\\|two words\\|\\|600\n700\n(.*)/wayferry-command-"
                         "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}/result\\.json\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result, match, shape)) << result;
  EXPECT_EQ(fs::path(match[1].str()), temporary());
  EXPECT_TRUE(commandFolders().empty());
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(LocalJSONCommandTest, OutputArgumentNamesTheFileAndStandardOutputIsDiscarded) {
  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  const auto tool = script("tool", R"sh(for last; do :; done
printf '%s|' "$@" > "$last"
stat -c '%a' "$(dirname "$last")" >> "$last"
echo "this goes to the null device")sh");
  const auto result = loop.run(outcome(command, tool, {"devicectl", "list"}, "--json-output", {}));
  EXPECT_TRUE(std::regex_match(result, std::regex("ok:devicectl\\|list\\|--json-output\\|" + temporary().string() +
                                                   "/wayferry-command-[0-9A-F-]{36}/result\\.json\\|700\n")))
      << result;
  EXPECT_TRUE(commandFolders().empty());
}

TEST_F(LocalJSONCommandTest, DeveloperDirectoryDefaultsOnlyWhenUnset) {
  const auto tool = script("env", R"(printf '%s;%s' "${DEVELOPER_DIR-unset}" "${WAYFERRY_PROBE-unset}")");
  struct Case {
    std::vector<std::string> environment;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"WAYFERRY_PROBE=1"}, "ok:/Applications/Xcode.app/Contents/Developer;1"},
      {{"DEVELOPER_DIR=", "WAYFERRY_PROBE=2"}, "ok:;2"},
      {{"DEVELOPER_DIR=/opt/Xcode-beta.app/Contents/Developer"}, "ok:/opt/Xcode-beta.app/Contents/Developer;unset"},
      {{"DEVELOPER_DIRX=1"}, "ok:/Applications/Xcode.app/Contents/Developer;unset"},
  };
  TestLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options(c.environment));
    EXPECT_EQ(loop.run(outcome(command, tool, {}, std::nullopt, {})), c.expected);
  }
}

TEST_F(LocalJSONCommandTest, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  // This process ignores SIGPIPE (as the app does for its relays) and blocks SIGUSR1 on this thread.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  const fs::path leaky = root_ / "leaky";
  const int inheritable = ::open(leaky.c_str(), O_WRONLY | O_CREAT, 0600);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 0);

  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  const auto status = script("status", R"(exec grep -E '^Sig(Blk|Ign)' /proc/self/status)");
  const auto masks = loop.run(outcome(command, status, {}, std::nullopt, {}));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(masks, match, std::regex("ok:SigBlk:\t([0-9a-f]{16})\nSigIgn:\t([0-9a-f]{16})\n")))
      << masks;
  EXPECT_EQ(std::stoull(match[1].str(), nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(match[2].str(), nullptr, 16), 0u);
  // A shell that sends itself SIGPIPE dies of it only when the signal is at its default.
  const auto pipe = script("pipe", "kill -PIPE $$\nexit 0");
  EXPECT_EQ(loop.run(outcome(command, pipe, {}, std::nullopt, {})),
            "unavailable:Device-list command failed (exit 13). Check that the required app is installed and connected.");
  // Only standard input, output and error are open in the child.
  const auto fds = script("fds", "ls /proc/self/fd");
  EXPECT_EQ(loop.run(outcome(command, fds, {}, std::nullopt, {})), "ok:0\n1\n2\n3\n");  // 3: ls's own directory

  ::close(inheritable);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, previous);
}

// Makes close_range fail with ENOSYS in this process and what it starts, as on a kernel that
// predates it.
bool withoutCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    return false;
  errno = 0;
  return ::syscall(__NR_close_range, 1000, 1000, 0) == -1 && errno == ENOSYS;
}

// Where the kernel has no close_range, the child still gets no descriptor of ours (checked in a
// process of its own, since the filter cannot be taken off again).
TEST_F(LocalJSONCommandTest, DescriptorsAreClosedWithoutCloseRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto fds = script("fds", "ls /proc/self/fd");
  const auto options = this->options();
  // The child runs this test again, fixture and all, and makes its fixture's folder in ours.
  const fs::path children = root_ / "children";
  fs::create_directory(children);
  const char* temporary = std::getenv("TMPDIR");
  const std::optional<std::string> previous = temporary ? std::optional<std::string>(temporary) : std::nullopt;
  ::setenv("TMPDIR", children.c_str(), 1);
  EXPECT_EXIT(
      {
        // _Exit skips the fixture's destructor: remove its folder first.
        const auto end = [this](int status) {
          std::error_code ignored;
          fs::remove_all(root_, ignored);
          std::_Exit(status);
        };
        if (!withoutCloseRange()) {
          std::fputs("close_range is still there\n", stderr);
          end(2);
        }
        const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
        TestLoop loop;
        auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options);
        const auto result = loop.run(outcome(command, fds, {}, std::nullopt, {}));
        std::fprintf(stderr, "[%s] with descriptor %d open\n", result.c_str(), inheritable);
        end(result == "ok:0\n1\n2\n3\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "\\[ok:0\n1\n2\n3\n\\] with descriptor [0-9]+ open");
  if (previous) {
    ::setenv("TMPDIR", previous->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // The child left nothing behind.
  EXPECT_TRUE(fs::is_empty(children));
}

TEST_F(LocalJSONCommandTest, ExitStatusSizeAndOutputFileFailures) {
  const std::string failed3 =
      "unavailable:Device-list command failed (exit 3). Check that the required app is installed and connected.";
  struct Case {
    const char* name;
    std::string body;
    bool outputArgument;
    std::string expected;
  };
  const std::string sized = "head -c 2097152 /dev/zero | tr '\\0' 'x'";
  const std::vector<Case> cases = {
      {"exit3", "echo '{}'; exit 3", false, failed3},
      {"silent", "exit 0", false, "ok:"},
      {"no file written", "exit 0", true, "errno:" + std::to_string(ENOENT)},
      {"symlink as result", "for last; do :; done; ln -s /etc/hostname \"$last\"", true,
       "errno:" + std::to_string(ELOOP)},
      {"FIFO as result", "for last; do :; done; mkfifo \"$last\"", true, "errno:" + std::to_string(EINVAL)},
      {"folder as result", "for last; do :; done; mkdir \"$last\"", true, "errno:" + std::to_string(EINVAL)},
      {"captured file replaced by a FIFO", "out=$(readlink /proc/$$/fd/1); rm \"$out\"; mkfifo \"$out\"", false,
       "errno:" + std::to_string(EINVAL)},
      {"exactly the limit", sized, false, "ok:" + std::string(LocalJSONCommand::outputLimit, 'x')},
      {"more than the limit through a pipe of its own", "head -c 3000000 /dev/zero | wc -c", false, "ok:3000000\n"},
      {"one byte over after exit", sized + "; printf x", false, "rejected:" + kTooMuch},
      {"one byte over, then exit 3", sized + "; printf x; exit 3", false, failed3},
      {"one byte over through the output argument", "for last; do :; done; (" + sized + "; printf x) > \"$last\"",
       true, "rejected:" + kTooMuch},
      {"grown sparse to 5 GB by a child of the tool", "for last; do :; done; sh -c 'truncate -s 5G \"$1\"' sh \"$last\"",
       true, "rejected:" + kTooMuch},
      // The capture counts through the runner's descriptor, whatever the tool left at the path.
      {"captured output unlinked and over the limit",
       "out=$(readlink /proc/$$/fd/1); rm \"$out\"; echo '{}' > \"$out\"; " + sized + "; printf x", false,
       "rejected:" + kTooMuch},
  };
  TestLoop loop;
  // These rows are about what is found once the tool has exited; a watchdog tick while a slow
  // machine is still writing the oversized output would end the run the watchdog's way instead.
  auto patient = options();
  patient.timing.watchdogPeriod = std::chrono::seconds(30);
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, patient);
  const auto descriptors = descriptorsAfterWarmUp(loop);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tool = script("case" + std::to_string(n++), c.body);
    const auto result = loop.run(
        outcome(command, tool, {}, c.outputArgument ? std::optional<std::string>("--json-output") : std::nullopt, {}));
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(commandFolders().empty());
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(LocalJSONCommandTest, ToolsThatCannotBeStarted) {
  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  const auto plain = script("plain", "exit 0", fs::perms(0644));
  struct Case {
    std::string executable;
    int error;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/xcrun", ENOENT},  // Xcode's tools are not on this system
      {(root_ / "missing").string(), ENOENT},
      {(root_ / "bin").string(), EACCES},
      {plain, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(loop.run(outcome(command, c.executable, {"devicectl"}, "--json-output", {})),
              "errno:" + std::to_string(c.error));
    EXPECT_TRUE(commandFolders().empty());
  }
  try {
    loop.run(command->run("/usr/bin/xcrun", {}, std::nullopt));
    ADD_FAILURE();
  } catch (const CommandSystemError& error) {
    EXPECT_STREQ(error.what(), "Could not start /usr/bin/xcrun (errno 2: No such file or directory).");
  }

  // Without a temporary directory to make the folder in, nothing starts either.
  LocalJSONCommand::Options missing = options();
  missing.temporaryDirectory = root_ / "no-such-folder";
  auto orphan = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, missing);
  EXPECT_EQ(loop.run(outcome(orphan, plain, {}, std::nullopt, {})), "errno:" + std::to_string(ENOENT));
}

asio::awaitable<std::string> overlap(std::shared_ptr<LocalJSONCommand> command, std::string waiter, fs::path go,
                                     fs::path temporary) {
  // Arguments are named: braced temporaries must not appear beside co_await (see actor.hpp).
  auto executor = co_await asio::this_coro::executor;
  const std::vector<std::string> arguments{go.string()};
  const std::vector<std::string> again{"again"};
  const std::stop_token none;
  auto first = spawnTask(executor, outcome(command, waiter, arguments, std::nullopt, none));
  co_await waitUntil([&] { return fs::exists(go.parent_path() / "started"); });
  std::string log = co_await outcome(command, waiter, arguments, std::nullopt, none);
  log += "\n" + std::to_string(std::distance(fs::directory_iterator(temporary), fs::directory_iterator())) + " folder\n";
  std::ofstream(go).put('\n');
  log += co_await first->wait();
  log += co_await outcome(command, "/bin/echo", again, std::nullopt, none);
  co_return log;
}

TEST_F(LocalJSONCommandTest, OneCommandAtATime) {
  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  const auto waiter = script("waiter", R"sh(touch "$(dirname "$1")/started"
i=0
while [ ! -e "$1" ] && [ $i -lt 400 ]; do sleep 0.02; i=$((i+1)); done
echo first)sh");
  EXPECT_EQ(loop.run(overlap(command, waiter, marker("go"), temporary())),
            "unavailable:A device-list command is already running.\n1 folder\nok:first\nok:again\n");
  EXPECT_TRUE(commandFolders().empty());
}

// Lets the watchdog tick `ticks` times, each once its sleep is pending.
asio::awaitable<void> tick(std::shared_ptr<VirtualTime> time, int ticks) {
  for (int i = 0; i < ticks; ++i) co_await testing::advanceWhenPending(*time, 1, 200ms);
}

struct Drive {
  int ticks = 0;          // watchdog ticks to let pass; the run is checked busy before the last
  bool cancel = false;    // then request a stop
  bool stubborn = false;  // the tool ignores SIGTERM: check it outlives 1.9 s of grace, not 2 s
};

// Starts `tool` (which writes its pid to `pidFile`), waits until `ready()`, drives virtual time as
// `drive` says and returns a log of what it saw, ending with the run's outcome and whether the
// child was reaped.
asio::awaitable<std::string> driveRun(std::shared_ptr<LocalJSONCommand> command, std::shared_ptr<VirtualTime> time,
                                      std::string tool, fs::path pidFile, std::function<bool()> ready, Drive drive) {
  auto executor = co_await asio::this_coro::executor;
  std::stop_source stop;
  auto run = spawnTask(executor, outcome(command, tool, {pidFile.string()}, std::nullopt, stop.get_token()));
  co_await waitUntil([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0 && ready(); });
  const pid_t pid = static_cast<pid_t>(std::stol(readFile(pidFile)));
  std::string log;
  if (drive.ticks > 1) {
    co_await tick(time, drive.ticks - 1);
    log += (co_await command->isBusy()) ? "busy\n" : "idle\n";
  }
  if (drive.cancel) {
    stop.request_stop();
  } else {
    co_await tick(time, 1);
  }
  if (drive.stubborn) {
    co_await testing::advanceWhenPending(*time, 1, 1900ms);  // the kill timer is pending
    asio::steady_timer settle(executor, 100ms);
    co_await settle.async_wait(asio::use_awaitable);
    log += ::kill(pid, 0) == 0 ? "alive after SIGTERM\n" : "gone after SIGTERM\n";
    time->advance(100ms);
  }
  log += co_await run->wait();
  log += ::kill(pid, 0) != 0 && errno == ESRCH ? "\nreaped" : "\nleft behind";
  co_return log;
}

TEST_F(LocalJSONCommandTest, WatchdogTerminationAndCancellation) {
  const auto always = [] { return true; };
  const auto oversized = [this] {
    for (const auto& folder : commandFolders()) {
      std::error_code error;
      if (fs::file_size(folder / "result.json", error) > LocalJSONCommand::outputLimit) return true;
    }
    return false;
  };
  struct Case {
    const char* name;
    std::string body;
    std::function<bool()> ready;
    Drive drive;
    std::string expected;
  };
  const std::string sleeper = "echo $$ > \"$1\"\nexec sleep 30";
  // Ignored signals stay ignored across exec, so sleep itself ignores SIGTERM.
  const std::string stubborn = "trap '' TERM\n" + sleeper;
  const std::vector<Case> cases = {
      {"silent past the last tick", sleeper, always, {100, false, false},
       "busy\nunavailable:Device-list command timed out.\nreaped"},
      {"ignores SIGTERM", stubborn, always, {100, false, true},
       "busy\nalive after SIGTERM\nunavailable:Device-list command timed out.\nreaped"},
      {"grows past the limit while running", "head -c 2097153 /dev/zero\n" + sleeper, oversized, {1, false, false},
       "unavailable:" + kTooMuch + "\nreaped"},
      {"cancelled mid-run", sleeper, always, {0, true, false}, "unavailable:Device-list command was cancelled.\nreaped"},
      {"cancelled, then killed after the grace", stubborn, always, {0, true, true},
       "alive after SIGTERM\nunavailable:Device-list command was cancelled.\nreaped"},
  };
  TestLoop loop;
  const auto descriptors = descriptorsAfterWarmUp(loop);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<VirtualTime>();
    auto command = std::make_shared<LocalJSONCommand>(loop.executor(), time, options());
    const auto tool = script("tool" + std::to_string(n), c.body);
    EXPECT_EQ(loop.run(driveRun(command, time, tool, marker("pid" + std::to_string(n)), c.ready, c.drive)),
              c.expected);
    EXPECT_TRUE(commandFolders().empty());
    EXPECT_EQ(openDescriptors(), descriptors);
    ++n;
  }
}

TEST_F(LocalJSONCommandTest, StopRequestedBeforeTheRunStartsNothing) {
  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  std::stop_source stop;
  stop.request_stop();
  const auto tool = script("tool", "touch \"$1\"");
  EXPECT_EQ(loop.run(outcome(command, tool, {marker("ran").string()}, std::nullopt, stop.get_token())), "cancelled");
  EXPECT_FALSE(fs::exists(marker("ran")));
  EXPECT_TRUE(commandFolders().empty());
  EXPECT_EQ(loop.run(outcome(command, tool, {marker("ran").string()}, std::nullopt, {})), "ok:");
}

// A short time limit on a clock that runs.
LocalJSONCommand::Timing quickTiming() {
  LocalJSONCommand::Timing timing;
  timing.watchdogPeriod = 50ms;
  timing.watchdogTicks = 10;
  timing.terminationGrace = 300ms;
  return timing;
}

// What a tool starts ends with it, whether it exits, is ended at the time limit or ignores SIGTERM
// and is killed: each tool leaves `sleep 45` running in the background and writes its pid.
TEST_F(LocalJSONCommandTest, WhatTheToolStartsEndsWithIt) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const std::string leaveSleeper = "sleep 45 &\necho $! > \"$1\"\n";
  const std::vector<Case> cases = {
      {"exits at once", leaveSleeper + "echo '{}'", "ok:{}\n"},
      {"ended at the time limit", leaveSleeper + "wait", "unavailable:Device-list command timed out."},
      // Ignored signals stay ignored in the children, so the sleeper ignores SIGTERM too.
      {"ignores SIGTERM and is killed", "trap '' TERM\n" + leaveSleeper + "wait",
       "unavailable:Device-list command timed out."},
  };
  TestLoop loop;
  auto timing = options();
  timing.timing = quickTiming();
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, timing);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pidFile = marker("sleeper" + std::to_string(n));
    const auto tool = script("tool" + std::to_string(n++), c.body);
    EXPECT_EQ(loop.run(outcome(command, tool, {pidFile.string()}, std::nullopt, {})), c.expected);
    ASSERT_TRUE(hasPid(pidFile));
    const pid_t sleeper = readPid(pidFile);
    EXPECT_TRUE(endsWithin(sleeper, 5s));
    if (processRunning(sleeper)) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(commandFolders().empty());
  }
}

// The app stops and destroys its io_context on quit while a tool may be running: the tool, what it
// started and its folder must all go with it.
TEST_F(LocalJSONCommandTest, AbandonedRunEndsTheToolAndRemovesItsFolder) {
  const auto toolPid = marker("tool-pid");
  const auto sleeperPid = marker("sleeper-pid");
  const auto tool = script("tool", "echo $$ > \"$1\"\nsleep 45 &\necho $! > \"$2\"\nwait");
  pid_t pid = 0;
  pid_t sleeper = 0;
  {
    TestLoop loop;
    auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
    auto run = spawnTask(loop.executor(),
                         outcome(command, tool, {toolPid.string(), sleeperPid.string()}, std::nullopt, {}));
    command.reset();
    loop.waitFor([&] { return hasPid(toolPid) && hasPid(sleeperPid); }, 10s);
    pid = readPid(toolPid);
    sleeper = readPid(sleeperPid);
    ASSERT_EQ(commandFolders().size(), 1u);
    ASSERT_TRUE(processRunning(pid));
  }  // the loop's io_context is stopped and destroyed with the run pending
  EXPECT_TRUE(testing::noChildProcesses());  // ended and reaped
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  EXPECT_TRUE(endsWithin(sleeper, 5s));
  if (processRunning(sleeper)) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(commandFolders().empty());
}

// An app that ends without unwinding (its stop gave up on a stalled call) ends what its runners
// still run first: the tool, what it started and the run's folder go, from another thread.
TEST_F(LocalJSONCommandTest, EndRunningCommandsEndsToolsAndFoldersAtOnce) {
  const auto toolPid = marker("tool-pid");
  const auto sleeperPid = marker("sleeper-pid");
  const auto tool = script("tool", "echo $$ > \"$1\"\nsleep 45 &\necho $! > \"$2\"\nwait");
  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  auto run = spawnTask(loop.executor(), outcome(command, tool, {toolPid.string(), sleeperPid.string()}, std::nullopt, {}));
  loop.waitFor([&] { return hasPid(toolPid) && hasPid(sleeperPid); }, 10s);
  const pid_t pid = readPid(toolPid);
  const pid_t sleeper = readPid(sleeperPid);
  ASSERT_EQ(commandFolders().size(), 1u);

  std::thread([] { endRunningCommands(); }).join();
  EXPECT_TRUE(commandFolders().empty());
  EXPECT_TRUE(endsWithin(pid, 5s));
  EXPECT_TRUE(endsWithin(sleeper, 5s));
  if (processRunning(sleeper)) ::kill(sleeper, SIGKILL);
  // The runner still collects its child as usual.
  loop.waitFor([&] { return run->isResumed(); }, 10s);
}

// A tool that unlinks its captured output and goes on writing through the descriptor it was given
// (it even leaves a small valid document at the path) is still over the limit while it runs.
TEST_F(LocalJSONCommandTest, CapturedOutputIsMeasuredThroughTheRunnersDescriptor) {
  TestLoop loop;
  auto timing = options();
  timing.timing = quickTiming();
  timing.timing.watchdogTicks = 200;  // 10 s: the size, not the time limit, must end it
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, timing);
  const auto tool = script("tool", R"sh(out=$(readlink /proc/$$/fd/1)
rm "$out"
echo '{}' > "$out"
head -c 3145728 /dev/zero
exec sleep 30)sh");
  EXPECT_EQ(loop.run(outcome(command, tool, {}, std::nullopt, {})), "unavailable:" + kTooMuch);
  EXPECT_TRUE(commandFolders().empty());
}

// Only the output is bounded: a tool that writes a large log of its own, or adds a line to one
// that is already large, returns its document and its log is whole.
TEST_F(LocalJSONCommandTest, TheToolsOwnFilesAreLeftAlone) {
  constexpr std::size_t kLogBytes = 3 * 1024 * 1024;
  const std::string writeLog = "head -c " + std::to_string(kLogBytes) + " /dev/zero > \"$1\"\n";
  const std::string appendLine = "echo 'one more line' >> \"$1\"\n";
  struct Case {
    const char* name;
    std::string body;
    bool outputArgument;
    bool logExists;
    std::size_t logAfter;
  };
  const std::vector<Case> cases = {
      {"writes its own log", writeLog + "echo '{}'", false, false, kLogBytes},
      {"writes its own log, output argument", writeLog + "for last; do :; done; echo '{}' > \"$last\"", true, false,
       kLogBytes},
      {"appends to a large log", appendLine + "echo '{}'", false, true, kLogBytes + 14},
  };
  TestLoop loop;
  auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, options());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = marker("log" + std::to_string(n));
    if (c.logExists) {
      std::ofstream(log).close();
      fs::resize_file(log, kLogBytes);
    }
    const auto tool = script("tool" + std::to_string(n++), c.body);
    EXPECT_EQ(loop.run(outcome(command, tool, {log.string()},
                               c.outputArgument ? std::optional<std::string>("--json-output") : std::nullopt, {})),
              "ok:{}\n");
    EXPECT_EQ(fs::file_size(log), c.logAfter);
    EXPECT_TRUE(commandFolders().empty());
  }
}

}  // namespace
}  // namespace wayferry
