// Mac readiness fixtures: every fixture's report as the panel shows it, the canned peer and record
// lists, and the "--mac-state" launch argument.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/readiness/mac_readiness.hpp"
#include "kit/readiness/mac_readiness_fixture.hpp"

namespace wayferry {
namespace {

const Date kNow(760'000'000);

struct Row {
  std::string value;
  StatusTone tone;
};

struct FixtureExpectation {
  std::string fixture;
  std::string headline;
  std::string title;
  std::optional<std::string> line;
  StatusTone tone;
  std::optional<std::string> action;
  std::string menuBarSymbol;
  std::array<Row, 4> details;  // From iPhone, Tailscale, Xcode, Forwarding
};

constexpr auto neutral = StatusTone::neutral;
constexpr auto caution = StatusTone::caution;
constexpr auto good = StatusTone::good;
const std::string kOnline = "iphone-15-pro-max \u00B7 online";
const std::string kSent = "Sent 1 min ago";

TEST(MacReadinessFixtureTest, EveryFixtureShowsItsHeadlineWithTheTextsOfThatHeadline) {
  const std::string badge = "iphone.gen3.badge.exclamationmark";
  const std::vector<FixtureExpectation> table = {
      {"updatePhone", "updatePhone", "Wayferry versions don't match",
       "Use matching Wayferry versions on this Mac and your iPhone, then check again.", caution, "checkNow",
       "iphone.slash", {{{kSent, neutral}, {kOnline, neutral}, {"\u2014", neutral}, {"off", neutral}}}},
      {"iCloudUnavailable", "iCloudUnavailable", "Sign in to iCloud on this Mac", "Use your iPhone's Apple Account.",
       caution, "openSystemSettings", badge,
       {{{kSent, neutral}, {kOnline, neutral}, {"not confirmed", neutral}, {"3 ports", neutral}}}},
      {"bridgeError", "bridgeError", "Couldn't make it available", "Port 49594 is already in use on this Mac.",
       caution, "tryAgain", badge,
       {{{kSent, neutral}, {kOnline, neutral}, {"not confirmed", neutral}, {"off", neutral}}}},
      {"directlyAvailable", "directlyAvailable", "Already available", "Xcode reaches it directly.", good,
       std::nullopt, "iphone.gen3.radiowaves.left.and.right",
       {{{"nothing yet", neutral},
         {"not chosen", neutral},
         {"reachable on this network \u00B7 no relay needed", good},
         {"off", neutral}}}},
      {"chooseDevice", "chooseDevice", "Choose a device", "Connection details from more than one iPhone reach this Mac.",
       neutral, "chooseDeviceInline", "iphone.slash",
       {{{"2 devices \u00B7 none chosen", neutral}, {"not chosen", neutral}, {"\u2014", neutral}, {"off", neutral}}}},
      {"waitingForDevice", "waitingForDevice", "Waiting for your iPhone", "Open Wayferry on your iPhone.", neutral,
       std::nullopt, "iphone.slash",
       {{{"nothing yet", neutral}, {kOnline, neutral}, {"\u2014", neutral}, {"off", neutral}}}},
      {"expired", "expired", "Connection details are out of date", "Open Wayferry on your iPhone to send new ones.",
       caution, std::nullopt, badge,
       {{{"Sent 45 min ago \u00B7 expired", caution}, {kOnline, neutral}, {"not confirmed", neutral}, {"off", neutral}}}},
      {"tailscaleUnavailableOnMac", "tailscaleUnavailableOnMac", "Tailscale isn't running on this Mac",
       "Sign in to the same Tailscale account as your iPhone.", caution, "openTailscale", badge,
       {{{kSent, neutral}, {"not running", caution}, {"not confirmed", neutral}, {"3 ports", neutral}}}},
      {"chooseTailscale", "chooseTailscale", "Which Tailscale device is this?", std::nullopt, neutral,
       "choosePeerInline", "iphone.slash",
       {{{kSent, neutral}, {"not chosen", neutral}, {"\u2014", neutral}, {"off", neutral}}}},
      {"peerOffline", "peerOffline", "Offline in Tailscale", "Connect Tailscale on your iPhone, then check.", caution,
       "checkNow", badge,
       {{{kSent, neutral},
         {"iphone-15-pro-max \u00B7 offline", caution},
         {"not confirmed", neutral},
         {"3 ports", neutral}}}},
      {"stale", "stale", "Connection details may be out of date", "Open Wayferry on your iPhone to send new ones.",
       caution, std::nullopt, badge,
       {{{"Sent 12 min ago \u00B7 getting stale", caution},
         {kOnline, neutral},
         {"not confirmed", neutral},
         {"3 ports", neutral}}}},
      {"starting", "starting", "Making it available\u2026", std::nullopt, StatusTone::pending, std::nullopt,
       "iphone.gen3", {{{kSent, neutral}, {kOnline, neutral}, {"not confirmed", neutral}, {"off", neutral}}}},
      {"ready", "ready", "Ready to run", "Choose it in Xcode's run destination.", good, std::nullopt,
       "iphone.gen3.radiowaves.left.and.right",
       {{{kSent, neutral},
         {kOnline, neutral},
         {"tunnel connected \u00B7 developer services on", good},
         {"3 ports", neutral}}}},
      {"choosePairedDevice", "choosePairedDevice", "Which paired device is this?", std::nullopt, neutral,
       "choosePairedDeviceInline", "iphone.gen3",
       {{{kSent, neutral}, {kOnline, neutral}, {"not confirmed", neutral}, {"3 ports", neutral}}}},
      {"unconfirmed", "unconfirmed", "Available, not confirmed yet", "Run once from Xcode, then check.", neutral,
       "checkNow", "iphone.gen3",
       {{{kSent, neutral}, {kOnline, neutral}, {"not confirmed", neutral}, {"3 ports", neutral}}}},
      {"readyToTurnOn", "readyToTurnOn", "Ready to turn on", "Online in Tailscale. Turn on Available to Xcode.",
       neutral, std::nullopt, "iphone.slash",
       {{{kSent, neutral}, {kOnline, neutral}, {"\u2014", neutral}, {"off", neutral}}}},
      {"readyAfterTwoMinutes", "ready", "Ready to run", "Choose it in Xcode's run destination.", good, std::nullopt,
       "iphone.gen3.radiowaves.left.and.right",
       {{{"Sent 3 min ago", neutral},
         {kOnline, neutral},
         {"tunnel connected \u00B7 developer services on", good},
         {"3 ports", neutral}}}},
  };
  ASSERT_EQ(table.size(), MacReadinessFixture::allCases.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const FixtureExpectation& expected = table[i];
    SCOPED_TRACE(expected.fixture);
    const MacReadinessFixture fixture = MacReadinessFixture::allCases[i];
    ASSERT_EQ(fixture.rawValue(), expected.fixture);
    ASSERT_EQ(MacReadinessFixture::fromRawValue(expected.fixture), fixture);
    EXPECT_EQ(fixture.expectedHeadline().rawValue(), expected.headline);

    const MacReadinessReport report = MacReadiness::report(fixture.input(kNow), "iPhone");
    EXPECT_EQ(report.headline.rawValue(), expected.headline);
    EXPECT_EQ(report.title, expected.title);
    EXPECT_EQ(report.line, expected.line);
    EXPECT_EQ(report.tone, expected.tone);
    EXPECT_EQ(report.action ? std::optional<std::string>(report.action->rawValue()) : std::nullopt, expected.action);
    EXPECT_EQ(report.menuBarSymbol, expected.menuBarSymbol);
    ASSERT_EQ(report.details.size(), 4u);
    for (std::size_t row = 0; row < 4; ++row) {
      EXPECT_EQ(report.details[row].key, MacDetailRow::Key::allCases[row]);
      EXPECT_EQ(report.details[row].value, expected.details[row].value) << row;
      EXPECT_EQ(report.details[row].tone, expected.details[row].tone) << row;
    }

    // The same headline at any instant.
    for (const Date now : {Date(0), Date(-5e8), Date(1e9 + 0.75)}) {
      EXPECT_EQ(MacReadiness::report(fixture.input(now), "iPad").headline, fixture.expectedHeadline());
      EXPECT_EQ(fixture.input(now), fixture.input(now));
    }
  }
}

TEST(MacReadinessFixtureTest, VerificationAges) {
  const MacReadinessInput ready = MacReadinessFixture(MacReadinessFixture::ready).input(kNow);
  EXPECT_EQ(ready.verifiedAt, kNow - 6);
  EXPECT_EQ(ready.recordsCapturedAt, kNow - 70);
  // The keep-alive re-verified at 128, 98, 68, 38 and 8 seconds ago; the records stay fresh.
  const MacReadinessInput replayed = MacReadinessFixture(MacReadinessFixture::readyAfterTwoMinutes).input(kNow);
  EXPECT_EQ(replayed.verifiedAt, kNow - 8);
  EXPECT_EQ(replayed.recordsCapturedAt, kNow - 190);
  EXPECT_EQ(replayed.freshness, Freshness::fresh);
  for (const auto fixture : MacReadinessFixture::allCases) {
    if (fixture == MacReadinessFixture::ready || fixture == MacReadinessFixture::readyAfterTwoMinutes) continue;
    EXPECT_EQ(MacReadinessFixture(fixture).input(kNow).verifiedAt, std::nullopt)
        << MacReadinessFixture(fixture).rawValue();
  }
  // The direct observation is 4 s old and proves a direct path; its device name titles the panel.
  const MacReadinessInput direct = MacReadinessFixture(MacReadinessFixture::directlyAvailable).input(kNow);
  EXPECT_EQ(direct.directPathVerdict(), DirectPathVerdict::direct);
  EXPECT_EQ(direct.directDeviceName(), "Pell's iPhone");
  EXPECT_EQ(direct.directAvailability->deviceUDID, "00008130-000000000000001E");
  EXPECT_EQ(direct.directAvailability->observedAt, kNow - 4);
}

TEST(MacReadinessFixtureTest, PeersAndRecords) {
  for (const auto value : MacReadinessFixture::allCases) {
    const MacReadinessFixture fixture(value);
    SCOPED_TRACE(fixture.rawValue());
    const std::vector<TailscalePeer> peers = fixture.tailnetPeers(kNow);
    const bool noPeer = value == MacReadinessFixture::directlyAvailable || value == MacReadinessFixture::chooseDevice ||
                        value == MacReadinessFixture::tailscaleUnavailableOnMac ||
                        value == MacReadinessFixture::chooseTailscale;
    if (noPeer) {
      EXPECT_TRUE(peers.empty());
    } else {
      ASSERT_EQ(peers.size(), 1u);
      EXPECT_EQ(peers[0], (TailscalePeer{"fixture-peer", "iphone-15-pro-max", "100.100.42.7",
                                         value != MacReadinessFixture::peerOffline, "iOS"}));
    }

    const std::vector<DeviceServiceRecord> records = fixture.records(kNow);
    const bool noRecords = value == MacReadinessFixture::directlyAvailable ||
                           value == MacReadinessFixture::chooseDevice || value == MacReadinessFixture::waitingForDevice;
    if (noRecords) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 2u);
    const Date capturedAt = *fixture.input(kNow).recordsCapturedAt;
    DeviceServiceRecord pairing("fixture-device", "Pell's iPhone", std::nullopt, CoreDeviceServiceType::remotePairing,
                                "fixture-remotepairing", TXTRecord{}, "fixture-iphone.local", 49594, {}, std::nullopt,
                                capturedAt, 0);
    DeviceServiceRecord mobile("fixture-device", "Pell's iPhone", std::nullopt, CoreDeviceServiceType::mobileDevice2,
                               "fixture-mobdev-supportsRP-24", TXTRecord{}, "fixture-iphone.local", 32498, {},
                               std::nullopt, capturedAt, 0);
    EXPECT_EQ(records[0], pairing);
    EXPECT_EQ(records[1], mobile);
    EXPECT_EQ(records[0].protocolVersion, std::nullopt);
    EXPECT_EQ(records[0].sessionID, std::nullopt);
  }
}

TEST(MacReadinessFixtureTest, LaunchArgumentReadsTheNameAfterTheFirstFlagOnly) {
  using Args = std::vector<std::string>;
  const struct {
    Args arguments;
    std::optional<MacReadinessFixture> expected;
  } cases[] = {
      {{"app", "--mac-state", "stale"}, MacReadinessFixture::stale},
      {{"app", "--open", "details", "--mac-state", "readyAfterTwoMinutes"}, MacReadinessFixture::readyAfterTwoMinutes},
      {{"app", "--mac-state", "ready", "--open", "details"}, MacReadinessFixture::ready},
      {{"--mac-state", "ready"}, MacReadinessFixture::ready},  // the program path is not skipped
      {{"app", "--mac-state"}, std::nullopt},
      {{"app", "--mac-state", "Stale"}, std::nullopt},
      {{"app"}, std::nullopt},
      {{}, std::nullopt},
      {{"app", "--mac-state", "Stale", "--mac-state", "ready"}, std::nullopt},
      {{"app", "--mac-state", "", "ready"}, std::nullopt},
      {{"app", "--mac-state=ready"}, std::nullopt},
      {{"app", "--readiness", "ready"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MacReadinessFixture::fromArguments(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
  EXPECT_EQ(MacReadinessFixture::launchArgument, "--mac-state");
}

}  // namespace
}  // namespace wayferry
