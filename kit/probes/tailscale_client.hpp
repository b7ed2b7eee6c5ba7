#pragma once
// TailscaleClient: asks the `tailscale` command-line tool on this Mac for its status, through its
// own LocalJSONCommand, and returns the tailnet peers. The client keeps no state besides its
// runner, which refuses a second call while the first still runs.
//
// The tool is the first executable of, in order:
//   /Applications/Tailscale.app/Contents/MacOS/Tailscale
//   <home>/Applications/Tailscale.app/Contents/MacOS/Tailscale
//   /opt/homebrew/bin/tailscale
//   /usr/local/bin/tailscale
//   /usr/bin/tailscale                      (where Linux packages install it)
// and it runs as `<tool> status --json` with its standard output captured.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kit/core/actor.hpp"
#include "kit/probes/local_json_command.hpp"
#include "kit/probes/tailscale_peer.hpp"

namespace wayferry {

class TailscaleClient : public Actor, public std::enable_shared_from_this<TailscaleClient> {
public:
  // Makes its own runner on `executor` and looks for the tool at the standard places.
  explicit TailscaleClient(asio::any_io_executor executor);
  // Looks for the tool at `candidates` instead, in order, and runs it through `command`.
  TailscaleClient(asio::any_io_executor executor, std::shared_ptr<LocalJSONCommand> command,
                  std::vector<std::string> candidates);

  // The peers of `tailscale status --json` (TailscalePeer::peers). Fails with
  // TailscaleStatusError::notInstalled when no candidate is executable (nothing is started), the
  // runner's errors unchanged, or the parser's errors.
  asio::awaitable<std::vector<TailscalePeer>> peers(std::stop_token token = {});

  // The standard candidates above, with the current user's home folder.
  static std::vector<std::string> standardCandidates();
  // The first candidate that is a regular file (after following links) with an execute
  // permission for this process; a folder is never one.
  static std::optional<std::string> firstExecutable(const std::vector<std::string>& candidates);

private:
  using Self = std::shared_ptr<TailscaleClient>;
  static asio::awaitable<std::vector<TailscalePeer>> peersBody(Self self, std::stop_token token);

  const std::shared_ptr<LocalJSONCommand> command_;
  const std::vector<std::string> candidates_;
};

}  // namespace wayferry
