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

TEST(MacReadinessHeadline, ToneAndSymbolsOfEveryHeadline) {
  const std::string badge = "iphone.gen3.badge.exclamationmark";
  const std::string waves = "iphone.gen3.radiowaves.left.and.right";
  const struct {
    MacReadinessHeadline headline;
    StatusTone tone;
    std::string symbol;
  } table[] = {
      {MacReadinessHeadline::iCloudUnavailable, StatusTone::caution, "exclamationmark.icloud"},
      {MacReadinessHeadline::bridgeError, StatusTone::caution, badge},
      {MacReadinessHeadline::directlyAvailable, StatusTone::good, waves},
      {MacReadinessHeadline::chooseDevice, StatusTone::neutral, "iphone.slash"},
      {MacReadinessHeadline::waitingForDevice, StatusTone::neutral, "iphone.slash"},
      {MacReadinessHeadline::expired, StatusTone::caution, badge},
      {MacReadinessHeadline::tailscaleUnavailableOnMac, StatusTone::caution, badge},
      {MacReadinessHeadline::chooseTailscale, StatusTone::neutral, "iphone.slash"},
      {MacReadinessHeadline::peerOffline, StatusTone::caution, badge},
      {MacReadinessHeadline::stale, StatusTone::caution, badge},
      {MacReadinessHeadline::starting, StatusTone::pending, "iphone.gen3"},
      {MacReadinessHeadline::ready, StatusTone::good, waves},
      {MacReadinessHeadline::choosePairedDevice, StatusTone::neutral, "iphone.gen3"},
      {MacReadinessHeadline::unconfirmed, StatusTone::neutral, "iphone.gen3"},
      {MacReadinessHeadline::readyToTurnOn, StatusTone::neutral, "iphone.slash"},
      {MacReadinessHeadline::updatePhone, StatusTone::caution, badge},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.headline.rawValue());
    EXPECT_EQ(row.headline.tone(), row.tone);
    EXPECT_EQ(row.headline.symbolName(), row.symbol);
    // The menu-bar icon differs only where the panel shows the iCloud symbol.
    EXPECT_EQ(row.headline.menuBarSymbolName(),
              row.headline == MacReadinessHeadline::iCloudUnavailable ? badge : row.symbol);
    EXPECT_EQ(row.headline.isInProgress(), row.headline == MacReadinessHeadline::starting);
  }
}

}  // namespace
}  // namespace wayferry
