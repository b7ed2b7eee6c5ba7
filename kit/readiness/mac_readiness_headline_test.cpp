#include "kit/readiness/mac_readiness_headline.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace wayferry {
namespace {

TEST(MacReadinessHeadline, RawValuesAreTheCaseNamesInOrder) {
  const std::vector<std::string> expected = {
      "iCloudUnavailable", "bridgeError", "directlyAvailable", "chooseDevice", "waitingForDevice", "expired",
      "tailscaleUnavailableOnMac", "chooseTailscale", "peerOffline", "stale", "starting", "ready",
      "choosePairedDevice", "unconfirmed", "readyToTurnOn", "updatePhone"};
  ASSERT_EQ(MacReadinessHeadline::allCases.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const MacReadinessHeadline headline = MacReadinessHeadline::allCases[i];
    EXPECT_EQ(headline.rawValue(), expected[i]);
    EXPECT_EQ(MacReadinessHeadline::fromRawValue(expected[i]), headline);
  }
  EXPECT_EQ(MacReadinessHeadline(MacReadinessHeadline::ready).rawValue(), "ready");
  for (const char* unknown : {"Ready", "", "ready ", "icloudUnavailable"}) {
    EXPECT_EQ(MacReadinessHeadline::fromRawValue(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace wayferry
