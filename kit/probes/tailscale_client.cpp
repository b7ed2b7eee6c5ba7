#include "kit/probes/tailscale_client.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace wayferry {
namespace {

// The home folder of this process's user from the user database, else $HOME.
std::filesystem::path homeDirectory() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

TailscaleClient::TailscaleClient(asio::any_io_executor executor)
    : TailscaleClient(executor, std::make_shared<LocalJSONCommand>(executor), standardCandidates()) {}

TailscaleClient::TailscaleClient(asio::any_io_executor executor, std::shared_ptr<LocalJSONCommand> command,
                                 std::vector<std::string> candidates)
    : Actor(executor), command_(std::move(command)), candidates_(std::move(candidates)) {}

std::vector<std::string> TailscaleClient::standardCandidates() {
  return {
      "/Applications/Tailscale.app/Contents/MacOS/Tailscale",
      (homeDirectory() / "Applications/Tailscale.app/Contents/MacOS/Tailscale").string(),
      "/opt/homebrew/bin/tailscale",
      "/usr/local/bin/tailscale",
      "/usr/bin/tailscale",
  };
}

std::optional<std::string> TailscaleClient::firstExecutable(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

asio::awaitable<std::vector<TailscalePeer>> TailscaleClient::peers(std::stop_token token) {
  return onStrand(peersBody(shared_from_this(), std::move(token)));
}

asio::awaitable<std::vector<TailscalePeer>> TailscaleClient::peersBody(Self self, std::stop_token token) {
  // 1, 2. Nothing starts when no candidate is executable.
  const std::optional<std::string> tool = firstExecutable(self->candidates_);
  if (!tool) throw TailscaleStatusError::notInstalled();
  // 3, 4. Standard output is the document.
  const std::vector<std::string> arguments{"status", "--json"};
  const std::string document = co_await self->command_->run(*tool, arguments, std::nullopt, std::move(token));
  co_return TailscalePeer::peers(document);
}

}  // namespace wayferry
