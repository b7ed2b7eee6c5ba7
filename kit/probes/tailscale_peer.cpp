#include "kit/probes/tailscale_peer.hpp"

#include <algorithm>

#include "kit/core/numeric_host.hpp"
#include "kit/core/unicode.hpp"
#include "kit/records/hashing.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {

TailscaleStatusError TailscaleStatusError::notRunning(std::string state) {
  std::string description = "Open Tailscale on this Mac and connect it (state: " + state + ").";
  return TailscaleStatusError(Kind::notRunning, std::move(state), std::move(description));
}

TailscaleStatusError TailscaleStatusError::notInstalled() {
  return TailscaleStatusError(Kind::notInstalled, {}, "Install and connect Tailscale on this Mac.");
}

HostTailscaleState TailscaleStatusError::hostTailscaleState() const noexcept {
  if (kind_ == Kind::notRunning) {
    if (state_ == "NeedsLogin") return HostTailscaleState::signedOut;
    if (state_ == "Stopped") return HostTailscaleState::stopped;
  }
  return HostTailscaleState::unavailable;
}

TailscalePeer::StatusPeer TailscalePeer::StatusPeer::fromJSON(const Json& json) {
  json::requireObject(json, "Peer");
  StatusPeer peer;
  peer.id = json::optionalString(json, "ID");
  peer.hostName = json::optionalString(json, "HostName");
  peer.dnsName = json::optionalString(json, "DNSName");
  if (const Json* addresses = json::member(json, "TailscaleIPs")) {
    if (!addresses->is_array()) throw DecodingError::wrongType("TailscaleIPs", "an array");
    std::vector<std::string> texts;
    for (const Json& address : *addresses) texts.push_back(json::asString(address, "TailscaleIPs"));
    peer.tailscaleIPs = std::move(texts);
  }
  peer.online = json::optionalBool(json, "Online");
  peer.os = json::optionalString(json, "OS");
  return peer;
}

namespace {

// Finder-like order of names; names that this order cannot tell apart fall back to their exact
// text, so the whole order stays a strict weak ordering.
bool peerComesFirst(const TailscalePeer& a, const TailscalePeer& b) {
  if (a.isOnline != b.isOnline) return a.isOnline;
  if (a.name == b.name) return a.id < b.id;
  const auto order = unicode::localizedStandardCompare(a.name, b.name);
  if (order != 0) return order < 0;
  return a.name < b.name;
}

}  // namespace

bool TailscalePeer::isTailnetIPv4(std::string_view text) {
  const auto octets = decimalIPv4(text);
  return octets && text.substr(0, text.find('.')) == "100" && (*octets)[1] >= 64 && (*octets)[1] <= 127;
}

std::optional<TailscalePeer> TailscalePeer::fromStatusPeer(const StatusPeer& peer, std::set<std::string>& seenIDs) {
  // 1, 2. A non-empty ID not seen before; it stays seen whatever follows.
  if (!peer.id || peer.id->empty()) return std::nullopt;
  if (!seenIDs.insert(*peer.id).second) return std::nullopt;
  // 3, 4. The first tailnet IPv4 address.
  if (!peer.tailscaleIPs) return std::nullopt;
  const auto address = std::find_if(peer.tailscaleIPs->begin(), peer.tailscaleIPs->end(),
                                    [](const std::string& text) { return isTailnetIPv4(text); });
  if (address == peer.tailscaleIPs->end()) return std::nullopt;
  // 5. The first non-empty DNS label, else the host name, else the address.
  std::string name;
  if (peer.dnsName) {
    std::string_view rest = *peer.dnsName;
    while (name.empty() && !rest.empty()) {
      const auto dot = rest.find('.');
      name = rest.substr(0, dot);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
  }
  if (name.empty()) name = peer.hostName && !peer.hostName->empty() ? *peer.hostName : *address;
  // 6.
  return TailscalePeer{*peer.id, std::move(name), *address, peer.online.value_or(false), peer.os.value_or("")};
}

std::vector<TailscalePeer> TailscalePeer::peers(std::string_view statusJSON) {
  // 1. Decode everything first: a wrong type anywhere makes the document unreadable. Each entry
  //    is judged (4, 5) as soon as it is decoded, in document order, so the first of two with one
  //    ID stays; nothing is returned unless every entry decoded.
  const Json document = parseJSON(statusJSON);
  json::requireObject(document, "status");
  const std::string backendState = json::requireString(document, "BackendState");
  const Json* entries = json::member(document, "Peer");
  std::set<std::string> seenIDs;
  std::vector<TailscalePeer> result;
  if (entries) {
    json::requireObject(*entries, "Peer");
    for (const auto& [key, entry] : entries->items()) {
      if (auto peer = fromStatusPeer(StatusPeer::fromJSON(entry), seenIDs)) result.push_back(std::move(*peer));
    }
  }
  // 2, 3.
  if (backendState != "Running") throw TailscaleStatusError::notRunning(backendState);
  if (!entries) throw RepositoryError::rejected("Tailscale returned no peer list. Refresh after connecting Tailscale.");
  std::sort(result.begin(), result.end(), peerComesFirst);
  return result;
}

std::optional<std::string> TailscalePeer::onlineAddress(std::string_view id, const std::vector<TailscalePeer>& peers) {
  for (const TailscalePeer& peer : peers) {
    if (peer.id == id && peer.isOnline) return peer.address;
  }
  return std::nullopt;
}

}  // namespace wayferry

size_t std::hash<wayferry::TailscalePeer>::operator()(const wayferry::TailscalePeer& peer) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, peer.id);
  wayferry::hashCombineValue(seed, peer.name);
  wayferry::hashCombineValue(seed, peer.address);
  wayferry::hashCombineValue(seed, peer.isOnline);
  wayferry::hashCombineValue(seed, peer.operatingSystem);
  return seed;
}
