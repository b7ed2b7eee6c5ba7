#pragma once
// Tailscale peers as `tailscale status --json` reports them, and the errors of asking for them.
// Pure values and the parser.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.hpp"
#include "kit/core/json.hpp"
#include "kit/records/host_status_record.hpp"

namespace wayferry {

// Tailscale is missing or not running on this Mac.
class TailscaleStatusError : public Error {
public:
  enum class Kind { notRunning, notInstalled };

  // The tool answered, but its backend state is not "Running"; carries that state.
  static TailscaleStatusError notRunning(std::string state);
  // No usable `tailscale` executable was found.
  static TailscaleStatusError notInstalled();

  Kind kind() const noexcept { return kind_; }
  // The backend state of notRunning; empty for notInstalled.
  const std::string& state() const noexcept { return state_; }
  // notInstalled: unavailable; notRunning "NeedsLogin": signedOut, "Stopped": stopped, else unavailable.
  HostTailscaleState hostTailscaleState() const noexcept;

  friend bool operator==(const TailscaleStatusError& a, const TailscaleStatusError& b) {
    return a.kind_ == b.kind_ && a.state_ == b.state_;
  }

private:
  TailscaleStatusError(Kind kind, std::string state, std::string description)
      : Error(std::move(description)), kind_(kind), state_(std::move(state)) {}
  Kind kind_;
  std::string state_;
};

struct TailscalePeer {
  std::string id;               // the node's stable ID
  std::string name;             // first DNS label, else host name, else the address
  std::string address;          // tailnet IPv4 address (100.64.0.0/10), dotted quad
  bool isOnline = false;
  std::string operatingSystem;  // empty when not reported

  // One entry of the document's "Peer" object, decoded strictly: every key that is present (and
  // not null) must have its JSON type, else the whole document is unreadable (DecodingError).
  struct StatusPeer {
    std::optional<std::string> id;                         // "ID"
    std::optional<std::string> hostName;                   // "HostName"
    std::optional<std::string> dnsName;                    // "DNSName"
    std::optional<std::vector<std::string>> tailscaleIPs;  // "TailscaleIPs"
    std::optional<bool> online;                            // "Online"
    std::optional<std::string> os;                         // "OS"

    static StatusPeer fromJSON(const Json& json);
  };

  // The peer of one entry, or nothing for an entry without an ID, with an ID already in
  // `seenIDs` (the ID is added either way), or without a tailnet IPv4 address.
  static std::optional<TailscalePeer> fromStatusPeer(const StatusPeer& peer, std::set<std::string>& seenIDs);

  // The peers of a status document, online first, then by name (Finder-like order), then by ID.
  // Throws DecodingError for a document that does not decode, TailscaleStatusError::notRunning
  // when "BackendState" is not "Running", and RepositoryError::rejected("Tailscale returned no peer
  // list. Refresh after connecting Tailscale.") when "Peer" is missing or null.
  static std::vector<TailscalePeer> peers(std::string_view statusJSON);

  // The address of the first peer with this ID that is online; nothing otherwise.
  static std::optional<std::string> onlineAddress(std::string_view id, const std::vector<TailscalePeer>& peers);

  // Whether `text` is a tailnet IPv4 address: four dot-separated pieces of plain ASCII digits read
  // as decimal values 0 to 255 (leading zeros allowed), the first exactly "100", the second from 64
  // to 127.
  static bool isTailnetIPv4(std::string_view text);

  friend bool operator==(const TailscalePeer&, const TailscalePeer&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::TailscalePeer> {
  size_t operator()(const wayferry::TailscalePeer& peer) const noexcept;
};
