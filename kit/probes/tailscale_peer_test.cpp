#include "kit/probes/tailscale_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

// `tailscale status --json` of a Mac on a tailnet with four peers, trimmed to the usual keys.
constexpr const char* kStatus = R"({
  "Version": "1.62.1-t6a45f3b39-g5c4bd5a47",
  "TUN": false,
  "BackendState": "Running",
  "AuthURL": "",
  "TailscaleIPs": ["100.88.12.4", "fd7a:115c:a1e0::3401:c04"],
  "Self": {"ID": "nSELF1CNTRL", "HostName": "Pells-MacBook-Pro", "DNSName": "pells-macbook-pro.tail4f2c1.ts.net.",
           "OS": "macOS", "TailscaleIPs": ["100.88.12.4"], "Online": true},
  "Health": null,
  "MagicDNSSuffix": "tail4f2c1.ts.net",
  "CurrentTailnet": {"Name": "pell@example.com", "MagicDNSSuffix": "tail4f2c1.ts.net", "MagicDNSEnabled": true},
  "Peer": {
    "nodekey:1f0c": {"ID": "n7Jk2CNTRL", "PublicKey": "nodekey:1f0c", "HostName": "Pells-iPhone",
      "DNSName": "pells-iphone.tail4f2c1.ts.net.", "OS": "iOS", "UserID": 4021,
      "TailscaleIPs": ["fd7a:115c:a1e0::9c01:6a12", "100.101.102.103"], "Online": true, "Active": true,
      "LastSeen": "0001-01-01T00:00:00Z", "ExitNode": false, "Relay": "fra"},
    "nodekey:22aa": {"ID": "nQ4xMCNTRL", "HostName": "build-box", "DNSName": "build-box.tail4f2c1.ts.net.",
      "OS": "linux", "TailscaleIPs": ["100.64.0.7"], "Online": false, "LastSeen": "2024-05-01T10:00:00Z"},
    "nodekey:33bb": {"ID": "nZ9pRCNTRL", "HostName": "iPad", "DNSName": "ipad-2.tail4f2c1.ts.net.",
      "OS": "iOS", "TailscaleIPs": ["100.127.255.255"], "Online": true},
    "nodekey:44cc": {"ID": "nShare1CNTRL", "HostName": "shared-nas", "DNSName": "", "OS": "linux",
      "TailscaleIPs": ["fd7a:115c:a1e0::1"], "Online": true}
  },
  "User": {"4021": {"ID": 4021, "LoginName": "pell@example.com", "DisplayName": "Pell"}}
})";

std::string peerList(const std::string& entries, const std::string& state = "Running") {
  return R"({"BackendState": ")" + state + R"(", "Peer": {)" + entries + "}}";
}

std::string describe(const std::function<void()>& call) {
  try {
    call();
  } catch (const TailscaleStatusError& error) {
    return std::string("notRunning:") + error.state() + " " + error.what();
  } catch (const RepositoryError& error) {
    return "rejected:" + error.reason();
  } catch (const DecodingError&) {
    return "json";
  }
  return "ok";
}

TEST(TailscalePeer, ReadsARecordedStatusDocument) {
  const auto peers = TailscalePeer::peers(kStatus);
  const std::vector<TailscalePeer> expected = {
      {"nZ9pRCNTRL", "ipad-2", "100.127.255.255", true, "iOS"},
      {"n7Jk2CNTRL", "pells-iphone", "100.101.102.103", true, "iOS"},
      {"nQ4xMCNTRL", "build-box", "100.64.0.7", false, "linux"},
  };
  EXPECT_EQ(peers, expected);
  EXPECT_EQ(TailscalePeer::onlineAddress("n7Jk2CNTRL", peers), "100.101.102.103");
  EXPECT_EQ(TailscalePeer::onlineAddress("nQ4xMCNTRL", peers), std::nullopt);  // offline
  EXPECT_EQ(TailscalePeer::onlineAddress("nSELF1CNTRL", peers), std::nullopt);
  std::unordered_set<TailscalePeer> set(peers.begin(), peers.end());
  EXPECT_EQ(set.size(), 3u);
}

TEST(TailscalePeer, DocumentFailures) {
  const std::string noPeerList = "rejected:Tailscale returned no peer list. Refresh after connecting Tailscale.";
  struct Case {
    std::string document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {peerList(""), "ok"},
      {R"({"BackendState": "Running"})", noPeerList},
      {R"({"BackendState": "Running", "Peer": null})", noPeerList},
      {peerList("", "NeedsLogin"), "notRunning:NeedsLogin Open Tailscale on this Mac and connect it (state: NeedsLogin)."},
      {R"({"BackendState": "Stopped"})", "notRunning:Stopped Open Tailscale on this Mac and connect it (state: Stopped)."},
      {R"({"BackendState": ""})", "notRunning: Open Tailscale on this Mac and connect it (state: )."},
      {R"({"BackendState": "running", "Peer": {}})", "notRunning:running Open Tailscale on this Mac and connect it (state: running)."},
      // Decoding comes first: a wrong type anywhere makes the whole document unreadable.
      {peerList(R"("k": {"ID": "n1", "Online": "yes"})", "NeedsLogin"), "json"},
      {peerList(R"("k": {"ID": 5})"), "json"},
      {peerList(R"("k": {"ID": "n1", "TailscaleIPs": "100.64.0.1"})"), "json"},
      {peerList(R"("k": {"ID": "n1", "TailscaleIPs": ["100.64.0.1", 7]})"), "json"},
      {peerList(R"("k": {"ID": "n1", "OS": false})"), "json"},
      {peerList(R"("k": "n1")"), "json"},
      {R"({"BackendState": "Running", "Peer": []})", "json"},
      {R"({"Peer": {}})", "json"},
      {R"({"BackendState": 1, "Peer": {}})", "json"},
      {"[]", "json"},
      {"tailscale: failed to connect to local tailscaled", "json"},
      // Null counts as absent.
      {peerList(R"("k": {"ID": "n1", "HostName": null, "TailscaleIPs": null, "Online": null})"), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(describe([&] { TailscalePeer::peers(c.document); }), c.expected);
  }

  try {
    TailscalePeer::peers(peerList("", "NeedsLogin"));
    ADD_FAILURE();
  } catch (const TailscaleStatusError& error) {
    EXPECT_EQ(error, TailscaleStatusError::notRunning("NeedsLogin"));
  }
  struct StateCase {
    TailscaleStatusError error;
    HostTailscaleState state;
  };
  const std::vector<StateCase> states = {
      {TailscaleStatusError::notInstalled(), HostTailscaleState::unavailable},
      {TailscaleStatusError::notRunning("NeedsLogin"), HostTailscaleState::signedOut},
      {TailscaleStatusError::notRunning("Stopped"), HostTailscaleState::stopped},
      {TailscaleStatusError::notRunning("Starting"), HostTailscaleState::unavailable},
      {TailscaleStatusError::notRunning("stopped"), HostTailscaleState::unavailable},
  };
  for (const auto& s : states) EXPECT_EQ(s.error.hostTailscaleState(), s.state) << s.error.what();
  EXPECT_STREQ(TailscaleStatusError::notInstalled().what(), "Install and connect Tailscale on this Mac.");
}

TEST(TailscalePeer, TailnetAddressRule) {
  struct Case {
    const char* text;
    bool tailnet;
  };
  const std::vector<Case> cases = {
      {"100.64.0.0", true},       {"100.127.255.255", true}, {"100.101.102.103", true},
      {"100.63.1.1", false},      {"100.128.0.1", false},    {"10.64.0.1", false},
      {"100.64.1", false},        {"100.64..1", false},      {"100.64.0.1.", false},
      {".100.64.0.1", false},     {"100.64.0.256", false},   {"0100.64.0.1", false},
      {"100.64.0.+1", false},     {"100.64.0.-1", false},    {"100.64.0. 1", false},
      {"100.64.0.1 ", false},     {"100.64.0.1\n", false},   {"100.64.0.\xD9\xA1", false},  // ARABIC-INDIC DIGIT ONE
      {"100.64.0.0x1", false},    {"100.64.0.1e0", false},   {"100.64.0.99999999999999999999", false},
      {"fd7a:115c:a1e0::1", false}, {"", false},             {"100.64.0.0/10", false},
      {"100.064.0.1", true},      {"100.64.0.0255", true},   {"100.64.00.1", true},
      {"100.063.0.1", false},     {"100.0128.0.1", false},   {"100.64.0.0256", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TailscalePeer::isTailnetIPv4(c.text), c.tailnet) << c.text;
}

TEST(TailscalePeer, EntriesThatArePeers) {
  struct Case {
    const char* name;
    TailscalePeer::StatusPeer entry;
    std::optional<TailscalePeer> expected;
  };
  using Addresses = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"IPv6 first", {"n1", "h", "a.b.", Addresses{"fd7a::1", "100.101.102.103"}, true, "iOS"},
       TailscalePeer{"n1", "a", "100.101.102.103", true, "iOS"}},
      {"leading empty DNS labels", {"n2", "h", "..x.y", Addresses{"100.64.0.1"}, {}, {}},
       TailscalePeer{"n2", "x", "100.64.0.1", false, ""}},
      {"only dots falls back to the host name", {"n3", "Host", "...", Addresses{"100.64.0.1"}, {}, {}},
       TailscalePeer{"n3", "Host", "100.64.0.1", false, ""}},
      {"empty DNS name and host name fall back to the address", {"n4", "", "", Addresses{"100.64.0.1"}, {}, {}},
       TailscalePeer{"n4", "100.64.0.1", "100.64.0.1", false, ""}},
      {"nothing but an ID and an address", {"n5", {}, {}, Addresses{"100.64.0.2"}, {}, {}},
       TailscalePeer{"n5", "100.64.0.2", "100.64.0.2", false, ""}},
      {"kept as given", {"n6", " Box ", {}, Addresses{"100.64.0.1"}, false, " Linux "},
       TailscalePeer{"n6", " Box ", "100.64.0.1", false, " Linux "}},
      {"leading zeros, the address kept as written", {"n9", "h", {}, Addresses{"100.064.0.1"}, true, {}},
       TailscalePeer{"n9", "h", "100.064.0.1", true, ""}},
      {"no ID", {{}, "h", {}, Addresses{"100.64.0.1"}, true, {}}, std::nullopt},
      {"empty ID", {"", "h", {}, Addresses{"100.64.0.1"}, true, {}}, std::nullopt},
      {"no addresses", {"n7", "h", {}, {}, true, {}}, std::nullopt},
      {"no tailnet address", {"n8", "h", {}, Addresses{"192.168.1.4", "fd7a::1"}, true, {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> seen;
    EXPECT_EQ(TailscalePeer::fromStatusPeer(c.entry, seen), c.expected);
  }

  // An ID counts as seen even when its entry is left out.
  std::set<std::string> seen;
  EXPECT_EQ(TailscalePeer::fromStatusPeer({"n1", {}, {}, std::vector<std::string>{}, {}, {}}, seen), std::nullopt);
  EXPECT_EQ(TailscalePeer::fromStatusPeer({"n1", {}, {}, std::vector<std::string>{"100.64.0.1"}, {}, {}}, seen),
            std::nullopt);
  const auto duplicates = TailscalePeer::peers(peerList(R"("a": {"ID": "n1", "HostName": "first", "TailscaleIPs": ["100.64.0.1"]},
                                                          "b": {"ID": "n1", "HostName": "second", "TailscaleIPs": ["100.64.0.2"]})"));
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0].name, "first");
}

TEST(TailscalePeer, PeerOrder) {
  std::vector<std::string> entries = {
      R"("1": {"ID": "n-off", "HostName": "aaa", "TailscaleIPs": ["100.64.0.1"], "Online": false})",
      R"("2": {"ID": "n-10", "HostName": "Mac 10", "TailscaleIPs": ["100.64.0.2"], "Online": true})",
      R"("3": {"ID": "n-2", "HostName": "Mac 2", "TailscaleIPs": ["100.64.0.3"], "Online": true})",
      R"("4": {"ID": "n-b", "HostName": "ipad", "TailscaleIPs": ["100.64.0.4"], "Online": true})",
      R"("5": {"ID": "n-a", "HostName": "ipad", "TailscaleIPs": ["100.64.0.5"], "Online": true})",
      R"("6": {"ID": "n-c", "HostName": "iPad", "TailscaleIPs": ["100.64.0.6"], "Online": true})",
      R"("7": {"ID": "n-z", "HostName": "Zed", "TailscaleIPs": ["100.64.0.7"]})",
  };
  const std::vector<std::string> expected = {"n-c", "n-a", "n-b", "n-2", "n-10", "n-off", "n-z"};
  // Names the Finder-like order cannot tell apart ("iPad", "ipad") still sort the same way from
  // every starting order.
  std::sort(entries.begin(), entries.end());
  int permutations = 0;
  do {
    std::string joined;
    for (const auto& e : entries) joined += (joined.empty() ? "" : ",") + e;
    std::vector<std::string> ids;
    for (const auto& peer : TailscalePeer::peers(peerList(joined))) ids.push_back(peer.id);
    ASSERT_EQ(ids, expected) << joined;
  } while (std::next_permutation(entries.begin(), entries.end()) && ++permutations < 200);
}

}  // namespace
}  // namespace wayferry
