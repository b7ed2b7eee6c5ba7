#pragma once
// Test support: fake command-line tools as shell scripts in a private temporary folder (in $TMPDIR,
// else /tmp), started by absolute path (never found through PATH), and a private folder for the
// runner's command folders.
// Everything is removed when the FakeTools object goes away.

#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/probes/local_json_command.hpp"

namespace wayferry::testing {

// True when this process has no child at all, running or exited and not yet reaped.
inline bool noChildProcesses() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

class FakeTools {
public:
  FakeTools() {
    const char* parent = std::getenv("TMPDIR");
    std::string pattern = std::string(parent && *parent ? parent : "/tmp") + "/wayferry-fake-tools-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directory(root_ / "bin");
    std::filesystem::create_directory(commandDirectory());
  }
  ~FakeTools() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Where the runner makes its command folders.
  std::filesystem::path commandDirectory() const { return root_ / "tmp"; }
  std::filesystem::path path(const std::string& name) const { return root_ / name; }

  // Writes "#!/bin/sh" and `body` to bin/<name> with `mode` and returns its absolute path.
  std::string script(const std::string& name, const std::string& body,
                     std::filesystem::perms mode = std::filesystem::perms(0755)) const {
    const auto file = root_ / "bin" / name;
    {
      std::ofstream out(file);
      out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(file, mode);
    return file.string();
  }

  // Writes `text` to <name> and returns its absolute path.
  std::string file(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / name) << text;
    return (root_ / name).string();
  }

  std::string read(const std::string& name) const {
    std::ifstream in(root_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  LocalJSONCommand::Options options(std::optional<std::vector<std::string>> environment = std::nullopt) const {
    LocalJSONCommand::Options options;
    options.temporaryDirectory = commandDirectory();
    options.environment = std::move(environment);
    return options;
  }

  std::vector<std::filesystem::path> commandFolders() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(commandDirectory())) folders.push_back(entry.path());
    return folders;
  }

private:
  std::filesystem::path root_;
};

}  // namespace wayferry::testing
