#include "platform/dnssd/testing/testnet_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace wayferry::testnet {

namespace {

using Clock = std::chrono::steady_clock;

std::string stateFile() {
  if (const char* path = std::getenv("WAYFERRY_TESTNET_ENV"); path && *path) return path;
  if (const char* state = std::getenv("WAYFERRY_TESTNET_STATE"); state && *state) return std::string(state) + "/env";
  return "/run/wayferry-testnet/env";
}

// Starts argv with standard output on a pipe (returned in `stdoutFd`, non-blocking).
int spawn(const std::vector<std::string>& argv, int& stdoutFd) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  }
  fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  stdoutFd = pipeFds[0];
  return pid;
}

// Reads what is available; false at end of file.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EINTR;
  }
}

void endProcess(int pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// avahi-browse -p escapes "\" and "." as "\\" and "\.", other characters as "\DDD" (decimal).
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
    } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
               std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
      i += 3;
    } else {
      out += text[++i];
    }
  }
  return out;
}

std::vector<std::string> splitFields(const std::string& line, size_t count) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() + 1 < count) {
    const size_t semicolon = line.find(';', start);
    if (semicolon == std::string::npos) break;
    fields.push_back(line.substr(start, semicolon - start));
    start = semicolon + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The TXT column: "a" "b=c" ..., listed last string first.
std::vector<std::string> parseTXT(const std::string& column) {
  std::vector<std::string> strings;
  size_t i = 0;
  while (i < column.size()) {
    const size_t open = column.find('"', i);
    if (open == std::string::npos) break;
    const size_t close = column.find("\" ", open + 1);
    const size_t end = close == std::string::npos ? column.rfind('"') : close;
    if (end == std::string::npos || end <= open) break;
    strings.push_back(column.substr(open + 1, end - open - 1));
    i = end + 1;
  }
  std::reverse(strings.begin(), strings.end());
  return strings;
}

}  // namespace

std::optional<TestNetwork> load(std::string& whyNot) {
  std::ifstream in(stateFile());
  if (!in) {
    whyNot = "no state file " + stateFile();
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  TestNetwork net{values["WAYFERRY_TESTNET_NETNS"],       values["WAYFERRY_TESTNET_INTERFACE"],
                  values["WAYFERRY_TESTNET_MAC_ADDRESS"], values["WAYFERRY_TESTNET_DEVICE_ADDRESS"],
                  values["WAYFERRY_TESTNET_SCRIPT"],      values["DBUS_SYSTEM_BUS_ADDRESS"]};
  if (net.netnsPath.empty() || net.macAddress.empty() || net.busAddress.empty() || net.deviceAddress.empty()) {
    whyNot = "incomplete state file " + stateFile();
    return std::nullopt;
  }
  if (access(net.netnsPath.c_str(), R_OK) != 0) {
    whyNot = "the device namespace " + net.netnsPath + " is gone";
    return std::nullopt;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", net.busAddress.c_str(), 1);
  return net;
}

bool requiredByCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fd = -1;
  const int pid = spawn(argv, fd);
  CommandResult result;
  const auto deadline = Clock::now() + limit;
  bool open = true;
  while (open && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    open = drain(fd, result.output);
  }
  close(fd);
  if (open) {
    endProcess(pid);
    return result;  // timed out: exitCode stays -1
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<BrowsedService> browse(const std::string& type) {
  const auto result = run({"avahi-browse", "-rpt", type});
  std::vector<BrowsedService> services;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '=') continue;
    const auto f = splitFields(line, 10);
    if (f.size() != 10) continue;
    BrowsedService s;
    s.interfaceName = f[1];
    s.protocol = f[2];
    s.name = unescape(f[3]);
    s.type = f[4];
    s.domain = f[5];
    s.host = unescape(f[6]);
    s.address = f[7];
    s.port = std::atoi(f[8].c_str());
    s.txt = parseTXT(f[9]);
    services.push_back(std::move(s));
  }
  return services;
}

std::vector<BrowsedService> browse(const std::string& type, const std::string& name) {
  auto all = browse(type);
  std::erase_if(all, [&](const BrowsedService& s) { return s.name != name; });
  return all;
}

std::optional<std::string> resolveHost(const std::string& hostName, std::chrono::milliseconds limit) {
  const auto result = run({"avahi-resolve", "-4", "-n", hostName}, limit);
  if (result.exitCode != 0) return std::nullopt;
  const size_t tab = result.output.find('\t');
  if (tab == std::string::npos) return std::nullopt;
  std::string address = result.output.substr(tab + 1);
  while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
  return address;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv) { pid_ = spawn(argv, stdoutFd_); }

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !exited_) endProcess(pid_);
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

std::string BackgroundProcess::output() {
  drain(stdoutFd_, buffer_);
  return buffer_;
}

bool BackgroundProcess::running() {
  if (!exited_ && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

int socketInNamespace(const std::string& netnsPath, int domain, int type) {
  int result = -1;
  int error = 0;
  // setns affects only the calling thread, so a short-lived thread makes the socket there.
  std::thread([&] {
    const int nsFd = open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      error = errno;
      return;
    }
    if (setns(nsFd, CLONE_NEWNET) != 0) {
      error = errno;
      close(nsFd);
      return;
    }
    close(nsFd);
    result = socket(domain, type | SOCK_CLOEXEC, 0);
    if (result < 0) error = errno;
  }).join();
  if (result < 0) throw std::system_error(error, std::generic_category(), "socket in " + netnsPath);
  return result;
}

namespace {

constexpr const char* kLockFile = "/tmp/wayferry-testnet.lock";

// The parent of `pid`, 0 when unknown (field 4 of /proc/<pid>/stat, after the command in parentheses).
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return static_cast<pid_t>(parent);
}

// Whether a process that started this one holds a flock on the file with inode `inode`.
bool heldByAncestor(ino_t inode) {
  std::vector<pid_t> holders;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, where;
    long pid = 0;
    fields >> id >> kind >> advisory >> mode >> pid >> where;
    const auto colon = where.rfind(':');
    if (colon != std::string::npos && std::strtoull(where.c_str() + colon + 1, nullptr, 10) == inode) {
      holders.push_back(static_cast<pid_t>(pid));
    }
  }
  for (pid_t pid = parentOf(::getpid()); pid > 1; pid = parentOf(pid)) {
    if (std::find(holders.begin(), holders.end(), pid) != holders.end()) return true;
  }
  return false;
}

}  // namespace

NetworkLock::NetworkLock(std::chrono::milliseconds limit) {
  fd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 || heldByAncestor(info.st_ino)) {
      held_ = true;
      return;
    }
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

NetworkLock::~NetworkLock() {
  if (fd_ >= 0) ::close(fd_);  // releases our flock, if we took it
}

std::string uniqueSuffix() {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += digits[device() % 36];
  return suffix;
}

}  // namespace wayferry::testnet
