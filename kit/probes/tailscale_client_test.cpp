#include "kit/probes/tailscale_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/core/testing/test_loop.hpp"
#include "kit/probes/testing/fake_tools.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::TestLoop;

// `tailscale status --json` as recorded on a Mac with two peers.
constexpr const char* kStatus = R"({"Version": "1.62.1-t6a45f3b39", "BackendState": "Running",
  "Self": {"ID": "nSELF1CNTRL", "HostName": "Pells-MacBook-Pro", "TailscaleIPs": ["100.88.12.4"], "Online": true},
  "Peer": {
    "nodekey:1f0c": {"ID": "n7Jk2CNTRL", "HostName": "Pells-iPhone", "DNSName": "pells-iphone.tail4f2c1.ts.net.",
      "OS": "iOS", "TailscaleIPs": ["100.101.102.103", "fd7a:115c:a1e0::9c01:6a12"], "Online": true},
    "nodekey:22aa": {"ID": "nQ4xMCNTRL", "HostName": "build-box", "DNSName": "build-box.tail4f2c1.ts.net.",
      "OS": "linux", "TailscaleIPs": ["100.64.0.7"], "Online": false}}})";

constexpr const char* kSignedOut = R"({"Version": "1.62.1-t6a45f3b39", "BackendState": "NeedsLogin",
  "AuthURL": "", "Self": {"ID": "", "HostName": "Pells-MacBook-Pro", "Online": false}, "Peer": null})";

class TailscaleClientTest : public ::testing::Test {
protected:
  // A fake `tailscale` that logs its arguments and prints the recorded document.
  std::string fakeTailscale(const std::string& name, const std::string& document, int exitStatus = 0) {
    tools_.file(name + ".json", document);
    const std::string root = tools_.root().string();
    return tools_.script(name, "printf '%s\\n' \"$@\" > " + root + "/log\ncat " + root + "/" + name + ".json\nexit " +
                                   std::to_string(exitStatus));
  }

  std::shared_ptr<TailscaleClient> client(TestLoop& loop, std::vector<std::string> candidates) {
    auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, tools_.options());
    return std::make_shared<TailscaleClient>(loop.executor(), command, std::move(candidates));
  }

  void TearDown() override { EXPECT_TRUE(testing::noChildProcesses()); }

  FakeTools tools_;
};

TEST_F(TailscaleClientTest, RunsTheFirstExecutableCandidate) {
  TestLoop loop;
  const std::string folder = tools_.root().string();  // a folder is not executable
  const std::string plain = tools_.script("plain", "exit 0", fs::perms(0644));
  const std::string tool = fakeTailscale("tailscale", kStatus);
  const std::string other = fakeTailscale("other", kSignedOut);
  const auto peers = loop.run(client(loop, {tools_.path("missing").string(), folder, plain, tool, other})->peers());
  EXPECT_EQ(tools_.read("log"), "status\n--json\n");
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], (TailscalePeer{"n7Jk2CNTRL", "pells-iphone", "100.101.102.103", true, "iOS"}));
  EXPECT_EQ(peers[1].address, "100.64.0.7");

  // A link to an executable counts, as the Homebrew installation is one.
  fs::create_symlink(other, tools_.path("link"));
  EXPECT_EQ(TailscaleClient::firstExecutable({folder, tools_.path("link").string(), tool}), tools_.path("link").string());
  EXPECT_EQ(TailscaleClient::firstExecutable({folder, plain}), std::nullopt);
}

TEST_F(TailscaleClientTest, Failures) {
  TestLoop loop;
  try {
    loop.run(client(loop, {tools_.root().string(), tools_.script("plain", "exit 0", fs::perms(0644))})->peers());
    ADD_FAILURE();
  } catch (const TailscaleStatusError& error) {
    EXPECT_EQ(error, TailscaleStatusError::notInstalled());
  }
  EXPECT_FALSE(fs::exists(tools_.path("log")));

  try {
    loop.run(client(loop, {fakeTailscale("signed-out", kSignedOut)})->peers());
    ADD_FAILURE();
  } catch (const TailscaleStatusError& error) {
    EXPECT_EQ(error.hostTailscaleState(), HostTailscaleState::signedOut);
  }

  try {
    loop.run(client(loop, {fakeTailscale("broken", "failed to connect to local tailscaled", 1)})->peers());
    ADD_FAILURE();
  } catch (const RepositoryError& error) {
    EXPECT_EQ(error.reason(),
              "Device-list command failed (exit 1). Check that the required app is installed and connected.");
  }
  EXPECT_TRUE(tools_.commandFolders().empty());
}

TEST(TailscaleClient, StandardCandidates) {
  const auto candidates = TailscaleClient::standardCandidates();
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_EQ(candidates[0], "/Applications/Tailscale.app/Contents/MacOS/Tailscale");
  EXPECT_TRUE(candidates[1].starts_with("/")) << candidates[1];
  EXPECT_TRUE(candidates[1].ends_with("/Applications/Tailscale.app/Contents/MacOS/Tailscale")) << candidates[1];
  EXPECT_NE(candidates[1], candidates[0]);
  EXPECT_EQ(candidates[2], "/opt/homebrew/bin/tailscale");
  EXPECT_EQ(candidates[3], "/usr/local/bin/tailscale");
  EXPECT_EQ(candidates[4], "/usr/bin/tailscale");
}

}  // namespace
}  // namespace wayferry
