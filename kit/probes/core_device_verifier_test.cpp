#include "kit/probes/core_device_verifier.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "kit/core/testing/test_loop.hpp"
#include "kit/probes/testing/fake_tools.hpp"
#include "kit/records/repository.hpp"

namespace wayferry {
namespace {

using testing::FakeTools;
using testing::TestLoop;

constexpr const char* kDeviceList = R"({"info": {"outcome": "success"}, "result": {"devices": [
  {"identifier": "ID-B", "deviceProperties": {"name": "Pell's iPhone 10"},
   "connectionProperties": {"pairingState": "paired", "transportType": "localNetwork"}},
  {"identifier": "ID-A", "deviceProperties": {"name": "Pell's iPhone 9"}, "hardwareProperties": {"udid": "UDID-A"},
   "connectionProperties": {"pairingState": "paired", "transportType": "wired"}}]}})";

constexpr const char* kDetails = R"({"result": {"identifier": "ID-A", "hardwareProperties": {"udid": "UDID-A"},
  "connectionProperties": {"tunnelState": "connected"}, "deviceProperties": {"ddiServicesAvailable": true}}})";

// A fake xcrun: logs its arguments, waits while a "hold" file exists, then writes the list or the
// details to the path after "--json-output".
class CoreDeviceVerifierTest : public ::testing::Test {
protected:
  std::shared_ptr<CoreDeviceVerifier> verifier(TestLoop& loop, const std::string& listDocument = kDeviceList) {
    tools_.file("list.json", listDocument);
    tools_.file("details.json", kDetails);
    const std::string root = tools_.root().string();
    const auto xcrun = tools_.script("xcrun", "printf '%s\\n' \"$@\" > " + root + "/log\n" +
                                                  "i=0; while [ -e " + root + "/hold ] && [ $i -lt 400 ]; do sleep 0.02; i=$((i+1)); done\n"
                                                  "for last; do :; done\n"
                                                  "case \"$2\" in list) cp " + root + "/list.json \"$last\";; "
                                                  "device) cp " + root + "/details.json \"$last\";; esac");
    auto command = std::make_shared<LocalJSONCommand>(loop.executor(), nullptr, tools_.options());
    return std::make_shared<CoreDeviceVerifier>(loop.executor(), command, xcrun);
  }

  std::string loggedArguments() const {
    std::string log = tools_.read("log");
    const std::string folder = tools_.commandDirectory().string() + "/wayferry-command-";
    for (auto at = log.find(folder); at != std::string::npos; at = log.find(folder)) log.replace(at, folder.size() + 36, "<folder>");
    return log;
  }

  void TearDown() override { EXPECT_TRUE(testing::noChildProcesses()); }

  FakeTools tools_;
};

TEST_F(CoreDeviceVerifierTest, InventoryRunsTheDeviceList) {
  TestLoop loop;
  auto subject = verifier(loop);
  const auto inventory = loop.run(subject->inventory(true, Date(700)));
  EXPECT_EQ(loggedArguments(), "devicectl\nlist\ndevices\n--quiet\n--timeout\n15\n--json-output\n<folder>/result.json\n");
  ASSERT_EQ(inventory.paired.size(), 2u);
  EXPECT_EQ(inventory.paired[0], (PairedDevice{"ID-A", "Pell's iPhone 9", "UDID-A"}));
  EXPECT_EQ(inventory.paired[1].id, "ID-B");
  ASSERT_EQ(inventory.direct.size(), 2u);
  EXPECT_EQ(inventory.direct[0].coreDeviceIdentifier, "ID-B");
  EXPECT_TRUE(inventory.direct[0].observedWhileBridgeRunning);
  EXPECT_EQ(inventory.direct[0].observedAt, Date(700));
  EXPECT_TRUE(tools_.commandFolders().empty());
}

TEST_F(CoreDeviceVerifierTest, ConnectionCheckRunsTheDeviceDetails) {
  TestLoop loop;
  auto subject = verifier(loop);
  EXPECT_EQ(loop.run(subject->connection("UDID-A")), (CoreDeviceConnection{"UDID-A", "connected", true}));
  EXPECT_EQ(loggedArguments(),
            "devicectl\ndevice\ninfo\ndetails\n--device\nUDID-A\n--quiet\n--timeout\n15\n--json-output\n<folder>/result.json\n");
  try {
    loop.run(subject->connection("ID-OTHER"));
    ADD_FAILURE();
  } catch (const RepositoryError& error) {
    EXPECT_EQ(error, RepositoryError::rejected("CoreDevice returned no connection details for the selected device."));
  }

  std::filesystem::remove(tools_.path("log"));
  try {
    loop.run(subject->connection(""));
    ADD_FAILURE();
  } catch (const RepositoryError& error) {
    EXPECT_EQ(error, RepositoryError::rejected("Select the matching paired device first."));
  }
  EXPECT_FALSE(std::filesystem::exists(tools_.path("log")));  // no tool ran
}

TEST_F(CoreDeviceVerifierTest, DocumentErrorsPassThrough) {
  TestLoop loop;
  EXPECT_THROW(loop.run(verifier(loop, R"({"result": {"devices": [1]}})")->inventory(false, Date(0))), RepositoryError);
  EXPECT_THROW(loop.run(verifier(loop, "not json")->inventory(false, Date(0))), DecodingError);
}

asio::awaitable<std::string> overlapping(std::shared_ptr<CoreDeviceVerifier> verifier, std::filesystem::path hold,
                                         std::filesystem::path log) {
  auto executor = co_await asio::this_coro::executor;
  auto inventory = testing::spawnTask(executor, verifier->inventory(false, Date(0)));
  asio::steady_timer timer(executor);
  for (int i = 0; i < 1000 && !std::filesystem::exists(log); ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::string outcome;
  try {
    co_await verifier->connection("ID-A");
    outcome = "connected";
  } catch (const RepositoryError& error) {
    outcome = error.reason();
  }
  std::filesystem::remove(hold);
  const CoreDeviceInventory listed = co_await inventory->wait();
  co_return outcome + " / " + std::to_string(listed.paired.size()) + " paired";
}

TEST_F(CoreDeviceVerifierTest, CheckOverlappingTheInventoryIsRefused) {
  TestLoop loop;
  auto subject = verifier(loop);
  tools_.file("hold", "");
  EXPECT_EQ(loop.run(overlapping(subject, tools_.path("hold"), tools_.path("log"))),
            "A device-list command is already running. / 2 paired");
}

TEST(CoreDeviceVerifier, WithoutXcodeTheToolCannotStart) {
  if (std::filesystem::exists(CoreDeviceVerifier::xcrunPath)) GTEST_SKIP() << "xcrun is installed here";
  TestLoop loop;
  auto verifier = std::make_shared<CoreDeviceVerifier>(loop.executor());
  try {
    loop.run(verifier->inventory(false, Date(0)));
    ADD_FAILURE();
  } catch (const CommandSystemError& error) {
    EXPECT_STREQ(error.what(), "Could not start /usr/bin/xcrun (errno 2: No such file or directory).");
  }
}

}  // namespace
}  // namespace wayferry
