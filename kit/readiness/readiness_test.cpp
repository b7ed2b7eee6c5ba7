// Device readiness: checklist rules, headline stages, report texts and the device fixtures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/readiness/readiness.hpp"
#include "kit/readiness/readiness_fixture.hpp"
#include "kit/readiness/relative_time.hpp"

namespace wayferry {
namespace {

const Date kNow(760'000'000);

// The sharing state without the Mac's status: everything seen, records sent 90 s ago.
ReadinessInput sharingInput() { return ReadinessFixture(ReadinessFixture::sharing).input(kNow); }

// The sharing state with the Mac's live status saying it is ready to be turned on.
ReadinessInput hostInput() { return ReadinessFixture(ReadinessFixture::turnOnMac).input(kNow); }

std::string headlineName(const ReadinessInput& input) { return std::string(Readiness::headline(input).rawValue()); }

// MARK: Fixtures

struct FixtureExpectation {
  std::string name;
  std::string title;  // for "iPhone"
  std::optional<std::string> line;
  StatusTone tone;
  std::string symbol;
  std::optional<std::string> action;
};

TEST(ReadinessFixtureTest, EveryFixtureGivesItsHeadlineWithTheTextsOfThatHeadline) {
  const std::vector<FixtureExpectation> table = {
      {"firstSetup", "Share this iPhone with your Mac", "iOS will ask to allow Local Network access.",
       StatusTone::neutral, "iphone.gen3", "startBrowsing"},
      {"searching", "Looking for Xcode services\u2026", std::nullopt, StatusTone::pending, "iphone.gen3", std::nullopt},
      {"permissionDenied", "Local Network is off", "Turn it on for Wayferry in Settings.", StatusTone::caution,
       "wifi.slash", "openSettings"},
      {"notOnWiFi", "Join Wi\u2011Fi", "Xcode sees this iPhone only on Wi\u2011Fi or its own hotspot.",
       StatusTone::caution, "wifi.exclamationmark", std::nullopt},
      {"sharing", "Sharing with your Mac", "Sent 1 min ago. Keep Wayferry open.", StatusTone::good,
       "iphone.gen3.radiowaves.left.and.right", std::nullopt},
      {"updating", "Updating your Mac\u2026", std::nullopt, StatusTone::pending, "iphone.gen3", std::nullopt},
      {"sendFailed", "Couldn't reach iCloud", "iCloud is temporarily unavailable. It usually recovers on its own.",
       StatusTone::caution, "exclamationmark.icloud", "retrySync"},
      {"iCloudSignedOut", "Sign in to iCloud",
       "In Settings, sign in with your Mac's Apple Account. Not needed if Xcode lists this iPhone.",
       StatusTone::caution, "exclamationmark.icloud", std::nullopt},
      {"sharingOff", "Sharing is off in this build", "Built without iCloud, so connection details stay here.",
       StatusTone::neutral, "icloud.slash", "captureOnly"},
      {"noMacObserved", "Set up Wayferry on your Mac",
       "No Mac status has arrived. Install or open Wayferry there with the same Apple Account.", StatusTone::neutral,
       "laptopcomputer", "sendMacLink"},
      {"hostUnavailable", "Open Wayferry on your Mac",
       "Your Mac checked in before, but its status is old or it has quit. Open Wayferry there.", StatusTone::caution,
       "laptopcomputer", "checkHost"},
      {"updateMac", "Wayferry versions don't match",
       "Use matching Wayferry versions on your Mac and this iPhone, then check again.", StatusTone::caution,
       "laptopcomputer", "checkHost"},
      {"macTailscaleUnavailable", "Connect Tailscale on your Mac",
       "Tailscale on your Mac reported signed out. Open it and sign in.", StatusTone::caution, "network", "checkHost"},
      {"peerMissing", "Choose this iPhone on your Mac", "In Wayferry on your Mac, choose this iPhone.",
       StatusTone::neutral, "network", "checkHost"},
      {"peerOffline", "Connect this iPhone to Tailscale",
       "Your Mac reports this peer offline. Open Tailscale here and connect to the same account.",
       StatusTone::caution, "network", "openTailscale"},
      {"phoneTailscaleUnknown", "Check Tailscale on this iPhone",
       "Wayferry can't read Tailscale here. Your Mac hasn't reported the next step yet.", StatusTone::neutral,
       "network", "openTailscale"},
      {"awaitingMacReceipt", "Waiting for your Mac",
       "Sent to iCloud. Your Mac hasn't confirmed these current details yet. Keep both apps open.",
       StatusTone::neutral, "iphone.gen3", "checkHost"},
      {"bridgeUnconfirmed", "Check Xcode on your Mac",
       "Your Mac has these details. Use Check Now there to verify the Xcode connection.", StatusTone::neutral,
       "iphone.gen3", "checkHost"},
      {"verifiedReady", "Ready on your Mac", "Xcode confirmed. Keep both apps open.", StatusTone::good,
       "iphone.gen3.radiowaves.left.and.right", std::nullopt},
      {"hostSyncStale", "Check iCloud sync",
       "The latest Mac status couldn't be read. Check iCloud on both devices, then try again.", StatusTone::caution,
       "exclamationmark.icloud", "checkHost"},
      {"turnOnMac", "Turn on Xcode access on your Mac",
       "In Wayferry on your Mac, turn on Available to Xcode, then check again here.", StatusTone::neutral,
       "laptopcomputer", "checkHost"},
      {"macBridgeError", "Check Wayferry on your Mac",
       "Wayferry on your Mac reported an error. Use Try Again there for Available to Xcode.", StatusTone::caution,
       "laptopcomputer", "checkHost"},
      {"connectionDetailsOutdated", "Send fresh connection details",
       "Your Mac reports old connection details. Keep Wayferry open here and send them again.", StatusTone::caution,
       "iphone.gen3", "retrySync"},
  };
  ASSERT_EQ(table.size(), ReadinessFixture::allCases.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const FixtureExpectation& expected = table[i];
    SCOPED_TRACE(expected.name);
    const ReadinessFixture fixture = ReadinessFixture::allCases[i];
    ASSERT_EQ(fixture.rawValue(), expected.name);
    ASSERT_EQ(ReadinessFixture::fromRawValue(expected.name), fixture);
    EXPECT_EQ(fixture.expectedHeadline().rawValue(), expected.name);

    const ReadinessReport report = Readiness::report(fixture.input(kNow), "iPhone");
    EXPECT_EQ(report.headline.rawValue(), expected.name);
    EXPECT_EQ(report.title, expected.title);
    EXPECT_EQ(report.line, expected.line);
    EXPECT_EQ(report.tone, expected.tone);
    EXPECT_EQ(report.symbolName, expected.symbol);
    EXPECT_EQ(report.action ? std::optional<std::string>(report.action->rawValue()) : std::nullopt, expected.action);
    ASSERT_EQ(report.items.size(), 5u);
    EXPECT_EQ(report.prerequisites.empty(), expected.name != "firstSetup");

    // The same headline at any instant and for any device kind.
    for (const Date now : {Date(0), Date(-1e6), Date(1e9 + 0.25)}) {
      for (const char* kind : {"iPhone", "iPad", "ipad", ""}) {
        EXPECT_EQ(Readiness::report(fixture.input(now), kind).headline, fixture.expectedHeadline()) << kind;
      }
    }
  }
}

TEST(ReadinessFixtureTest, InputsDependOnlyOnTheCaseAndNow) {
  for (const ReadinessFixture fixture : ReadinessFixture::allCases) {
    EXPECT_EQ(fixture.input(kNow), fixture.input(kNow)) << fixture.rawValue();
    EXPECT_EQ(fixture.input(kNow).now, kNow);
    const ReadinessInput later = fixture.input(kNow + 1000);
    if (later.lastSyncedAt) {
      EXPECT_EQ(*later.lastSyncedAt, kNow + 1000 - 90);
    }
  }
  // The verification is 3 s old, one second before the status was captured.
  const ReadinessInput verified = ReadinessFixture(ReadinessFixture::verifiedReady).input(kNow);
  ASSERT_TRUE(verified.hostStatus && verified.hostStatus->verifiedAt);
  EXPECT_EQ(*verified.hostStatus->verifiedAt, kNow - 3);
  EXPECT_EQ(verified.hostStatus->capturedAt, kNow - 2);
}

TEST(ReadinessFixtureTest, TunnelPortRowsOfTheFixturesThatSawNothing) {
  const auto label = [](ReadinessFixture fixture) {
    return Readiness::report(fixture.input(kNow), "iPhone").item(ReadinessCheck::tunnelPorts)->statusLabel;
  };
  EXPECT_EQ(label(ReadinessFixture::searching), "Not scanned");
  EXPECT_EQ(label(ReadinessFixture::firstSetup), "Not scanned");
  EXPECT_EQ(label(ReadinessFixture::permissionDenied), "Not found yet");
  EXPECT_EQ(label(ReadinessFixture::notOnWiFi), "Not found yet");
  EXPECT_EQ(label(ReadinessFixture::sharing), "2 found");
}

TEST(ReadinessFixtureTest, LaunchArgumentReadsTheNameAfterTheFirstFlagOnly) {
  using Args = std::vector<std::string>;
  const struct {
    Args arguments;
    std::optional<ReadinessFixture> expected;
  } cases[] = {
      {{"/app/Wayferry", "--readiness", "peerOffline"}, ReadinessFixture::peerOffline},
      {{"--readiness", "sharing"}, ReadinessFixture::sharing},  // the first element is looked at too
      {{"/app/Wayferry", "--verbose", "--readiness", "firstSetup", "x"}, ReadinessFixture::firstSetup},
      {{"/app/Wayferry", "--readiness"}, std::nullopt},          // flag last
      {{"/app/Wayferry", "--readiness", "PeerOffline"}, std::nullopt},  // letter case counts
      {{"/app/Wayferry", "--readiness", "nope", "--readiness", "sharing"}, std::nullopt},  // first flag only
      {{"/app/Wayferry", "--readiness", "", "sharing"}, std::nullopt},
      {{"/app/Wayferry", "--Readiness", "sharing"}, std::nullopt},
      {{"/app/Wayferry", "--mac-state", "sharing"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadinessFixture::fromArguments(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
}

// MARK: Headline, stage one: the device's own state

TEST(ReadinessHeadlineTest, FirstRunAndPermissionComeBeforeEverythingElse) {
  ReadinessInput input = hostInput();
  input.hostSyncFailed = true;
  input.syncFailure = "Boom";
  input.isFirstLaunch = true;
  input.localNetworkDenied = true;
  EXPECT_EQ(headlineName(input), "firstSetup");
  input.isFirstLaunch = false;
  EXPECT_EQ(headlineName(input), "permissionDenied");
  input.localNetworkDenied = false;
  EXPECT_EQ(headlineName(input), "sendFailed");
}

TEST(ReadinessHeadlineTest, ABriefGapInTheOwnAdvertisementKeepsTheUploadHeadline) {
  const auto withGap = [](ReadinessInput input, TimeInterval lastSeen) {
    input.sawSelfRemotePairing = false;
    input.sawSelfMobileDevice = false;
    input.lastRemotePairingSeenAt = kNow - lastSeen;
    return input;
  };
  // Without the host exchange: sharing, even with changes waiting (they do not count in the gap).
  ReadinessInput pending = sharingInput();
  pending.hasUnsyncedChanges = true;
  EXPECT_EQ(headlineName(withGap(pending, 5)), "sharing");
  EXPECT_EQ(headlineName(withGap(sharingInput(), 9.9)), "sharing");
  // With it: the Mac's headline, or the stale-status headline.
  EXPECT_EQ(headlineName(withGap(hostInput(), 5)), "turnOnMac");
  ReadinessInput stale = hostInput();
  stale.hostSyncFailed = true;
  EXPECT_EQ(headlineName(withGap(stale, 5)), "hostSyncStale");
  // Exactly 10 s: the gap is over; with browsing long under way the advertisement is missing.
  EXPECT_EQ(headlineName(withGap(sharingInput(), 10)), "searching");  // seen under 20 s ago
  EXPECT_EQ(headlineName(withGap(sharingInput(), 20)), "notOnWiFi");
  // An upload that would not read as sharing on its own is not bridged.
  ReadinessInput failed = sharingInput();
  failed.syncFailure = "Boom";
  EXPECT_EQ(headlineName(withGap(failed, 5)), "searching");
  ReadinessInput unsent = sharingInput();
  unsent.lastSyncedAt = std::nullopt;
  EXPECT_EQ(headlineName(withGap(unsent, 5)), "searching");
}

TEST(ReadinessHeadlineTest, SearchingUntilTheAdvertisementIsOverdue) {
  ReadinessInput input = ReadinessFixture(ReadinessFixture::notOnWiFi).input(kNow);
  input.browsingSince = kNow - 15;
  const struct {
    std::optional<TimeInterval> lastSeen;
    const char* expected;
  } cases[] = {{19, "searching"}, {19.999, "searching"}, {20, "notOnWiFi"}, {std::nullopt, "notOnWiFi"}};
  for (const auto& c : cases) {
    input.lastRemotePairingSeenAt = c.lastSeen ? std::optional(kNow - *c.lastSeen) : std::nullopt;
    EXPECT_EQ(headlineName(input), c.expected) << c.lastSeen.value_or(-1);
  }
  // Browsing under 10 s, not started, or (by its clock) in the future: still searching.
  for (const std::optional<Date> since : {std::optional(kNow - 9.9), std::optional<Date>(), std::optional(kNow + 5)}) {
    input.browsingSince = since;
    input.lastRemotePairingSeenAt = std::nullopt;
    EXPECT_EQ(headlineName(input), "searching");
  }
  input.browsingSince = kNow - 10;
  EXPECT_EQ(headlineName(input), "notOnWiFi");
}

// MARK: Headline, stage two: the upload

TEST(ReadinessHeadlineTest, UploadStateOrder) {
  ReadinessInput input = hostInput();
  input.hostSyncFailed = true;  // would give hostSyncStale in stage three
  input.cloudKitDisabled = true;
  input.iCloudAccountAvailable = false;
  input.syncFailure = "Boom";
  EXPECT_EQ(headlineName(input), "sharingOff");
  input.cloudKitDisabled = false;
  EXPECT_EQ(headlineName(input), "iCloudSignedOut");
  input.iCloudAccountAvailable = std::nullopt;  // unknown counts as available
  EXPECT_EQ(headlineName(input), "sendFailed");
  input.syncFailure = std::nullopt;
  input.lastSyncedAt = std::nullopt;
  EXPECT_EQ(headlineName(input), "updating");
  input.lastSyncedAt = kNow - 90;
  EXPECT_EQ(headlineName(input), "hostSyncStale");
}

TEST(ReadinessHeadlineTest, OldSendsCountOnlyWithTheHostExchange) {
  ReadinessInput input = sharingInput();
  input.lastSyncedAt = kNow - 3600;
  EXPECT_EQ(headlineName(input), "sharing");

  input = hostInput();
  const struct {
    TimeInterval sentAgo;
    TimeInterval allowance;
    const char* expected;
  } cases[] = {
      {300, 0, "hostSyncStale"},  {299.9, 0, "turnOnMac"},     {400, 150, "turnOnMac"},
      {450, 150, "hostSyncStale"}, {449.9, 150, "turnOnMac"}, {-30, 0, "turnOnMac"},
  };
  for (const auto& c : cases) {
    input.lastSyncedAt = kNow - c.sentAgo;
    input.uploadAwayTime = c.allowance;
    EXPECT_EQ(headlineName(input), c.expected) << c.sentAgo << " " << c.allowance;
  }
}

TEST(ReadinessHeadlineTest, UnsentChanges) {
  const struct {
    bool isSyncing;
    bool hostExchange;
    const char* expected;
  } cases[] = {
      {false, false, "updating"},
      {false, true, "updating"},
      {true, false, "sharing"},
      {true, true, "turnOnMac"},
  };
  for (const auto& c : cases) {
    ReadinessInput input = c.hostExchange ? hostInput() : sharingInput();
    input.hasUnsyncedChanges = true;
    input.isSyncing = c.isSyncing;
    EXPECT_EQ(headlineName(input), c.expected) << c.isSyncing << c.hostExchange;
  }
}

// MARK: Headline, stage three: the Mac's status

TEST(ReadinessHeadlineTest, MacStatusLiveness) {
  ReadinessInput input = hostInput();
  // Another contract: whatever its age or running flag.
  input.hostStatus->protocolVersion = 2;
  input.hostStatus->capturedAt = kNow - 7200;
  input.hostStatus->isRunning = false;
  EXPECT_EQ(headlineName(input), "updateMac");

  input = hostInput();
  const struct {
    TimeInterval age;
    TimeInterval allowance;
    bool running;
    const char* expected;
  } cases[] = {
      {89.9, 0, true, "turnOnMac"},          {90, 0, true, "hostUnavailable"},
      {100, 0, true, "hostUnavailable"},     {100, 20, true, "awaitingMacReceipt"},  // d = 80
      {109.9, 20, true, "awaitingMacReceipt"}, {110, 20, true, "hostUnavailable"},  // d = 90
      {0, 0, true, "turnOnMac"},             {-2, 0, true, "hostUnavailable"},       // from the future
      {-2, 5, true, "hostUnavailable"},      {5, 0, false, "hostUnavailable"},  // an allowance never helps a future status
      {100, 20, false, "hostUnavailable"},
  };
  for (const auto& c : cases) {
    input.hostStatus->capturedAt = kNow - c.age;
    input.hostStatusAwayTime = c.allowance;
    input.hostStatus->isRunning = c.running;
    EXPECT_EQ(headlineName(input), c.expected) << c.age << " " << c.allowance << " " << c.running;
  }
}

TEST(ReadinessHeadlineTest, LiveStatusConfirmationSessionsAndTailscale) {
  ReadinessInput ready = hostInput();
  ready.hostStatus->readiness = "ready";
  ready.hostStatus->verifiedAt = kNow - 59;
  EXPECT_EQ(headlineName(ready), "verifiedReady");
  ready.hostStatus->verifiedAt = kNow - 60;
  EXPECT_EQ(headlineName(ready), "bridgeUnconfirmed");

  // Another session, even with a confirming readiness: the Mac has not seen these records.
  ready.hostStatus->verifiedAt = kNow - 10;
  ready.hostStatus->sessionID = "other";
  EXPECT_EQ(headlineName(ready), "awaitingMacReceipt");
  // Tailscale trouble on the Mac is reported before the ids are compared.
  ready.hostStatus->tailscale = HostTailscaleState::signedOut;
  ready.hostStatus->deviceID = "other-phone";
  EXPECT_EQ(headlineName(ready), "macTailscaleUnavailable");
  for (const auto state : {HostTailscaleState::unavailable, HostTailscaleState::stopped}) {
    ReadinessInput input = hostInput();
    input.hostStatus->tailscale = state;
    EXPECT_EQ(headlineName(input), "macTailscaleUnavailable");
  }

  const auto withIDs = [](std::optional<std::string> inputSession, std::optional<std::string> hostSession,
                          std::optional<std::string> inputDevice, std::optional<std::string> hostDevice) {
    ReadinessInput input = hostInput();
    input.sessionID = std::move(inputSession);
    input.hostStatus->sessionID = std::move(hostSession);
    input.deviceID = std::move(inputDevice);
    input.hostStatus->deviceID = std::move(hostDevice);
    return headlineName(input);
  };
  EXPECT_EQ(withIDs(std::nullopt, std::nullopt, "p", "p"), "awaitingMacReceipt");
  EXPECT_EQ(withIDs("s", std::nullopt, "p", "p"), "awaitingMacReceipt");
  EXPECT_EQ(withIDs("s", "s", "p", std::nullopt), "awaitingMacReceipt");
  EXPECT_EQ(withIDs("s", "s", std::nullopt, "p"), "awaitingMacReceipt");
  EXPECT_EQ(withIDs("s", "s", "p", "q"), "awaitingMacReceipt");
  EXPECT_EQ(withIDs("s", "s", std::nullopt, std::nullopt), "turnOnMac");  // both unknown count as equal
}

TEST(ReadinessHeadlineTest, MacHeadlinesTranslateToTheNextStepOnTheDevice) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> table = {
      {"iCloudUnavailable", "hostSyncStale"},
      {"bridgeError", "macBridgeError"},
      {"directlyAvailable", "bridgeUnconfirmed"},
      {"chooseDevice", "peerMissing"},
      {"waitingForDevice", "awaitingMacReceipt"},
      {"expired", "connectionDetailsOutdated"},
      {"tailscaleUnavailableOnMac", "macTailscaleUnavailable"},
      {"chooseTailscale", "peerMissing"},
      {"peerOffline", "peerOffline"},
      {"stale", "connectionDetailsOutdated"},
      {"starting", "bridgeUnconfirmed"},
      {"ready", "bridgeUnconfirmed"},  // without a recent verification
      {"choosePairedDevice", "bridgeUnconfirmed"},
      {"unconfirmed", "bridgeUnconfirmed"},
      {"readyToTurnOn", "turnOnMac"},
      {"updatePhone", "updateMac"},
      {"Ready", "phoneTailscaleUnknown"},
      {"somethingNew", "phoneTailscaleUnknown"},
      {"", "phoneTailscaleUnknown"},
      {std::nullopt, "phoneTailscaleUnknown"},
  };
  for (const auto& [readiness, expected] : table) {
    ReadinessInput input = hostInput();
    input.hostStatus->readiness = readiness;
    EXPECT_EQ(headlineName(input), expected) << readiness.value_or("(none)");
  }
}

// MARK: Report

TEST(ReadinessReportTest, DeviceKindInTitlesAndSymbols) {
  const ReadinessReport setup = Readiness::report(ReadinessFixture(ReadinessFixture::firstSetup).input(kNow), "iPad");
  EXPECT_EQ(setup.title, "Share this iPad with your Mac");
  EXPECT_EQ(setup.symbolName, "ipad.gen2");
  EXPECT_EQ(setup.prerequisitesIntro, "Only if Xcode doesn't already list this iPad:");
  ASSERT_EQ(setup.prerequisites.size(), 3u);
  EXPECT_EQ(setup.prerequisites[0], (ReadinessPrerequisite{"Same Apple Account on both", "person.crop.circle"}));
  EXPECT_EQ(setup.prerequisites[1], (ReadinessPrerequisite{"Wayferry for Mac running", "laptopcomputer"}));
  EXPECT_EQ(setup.prerequisites[2], (ReadinessPrerequisite{"Tailscale on both, only when you're away", "network"}));
  EXPECT_EQ(setup.actionEmphasis, ReadinessAction::Emphasis::primary);

  EXPECT_EQ(Readiness::report(sharingInput(), "iPad").symbolName, "iphone.gen3.radiowaves.left.and.right");
  const ReadinessReport denied =
      Readiness::report(ReadinessFixture(ReadinessFixture::permissionDenied).input(kNow), "iPad");
  EXPECT_EQ(denied.item(ReadinessCheck::deviceServices)->symbolName, "ipad.gen2");
  EXPECT_EQ(denied.item(ReadinessCheck::localNetwork)->symbolName, "wifi.slash");

  // Only the exact word "iPad" swaps symbols; any word goes into the titles.
  const ReadinessReport lower = Readiness::report(ReadinessFixture(ReadinessFixture::firstSetup).input(kNow), "ipad");
  EXPECT_EQ(lower.title, "Share this ipad with your Mac");
  EXPECT_EQ(lower.symbolName, "iphone.gen3");
  EXPECT_EQ(Readiness::report(ReadinessFixture(ReadinessFixture::permissionDenied).input(kNow), "ipad")
                .item(ReadinessCheck::deviceServices)
                ->symbolName,
            "iphone.gen3");
  EXPECT_EQ(Readiness::runDestinationHint("iPad"), "On your Mac, choose this iPad in Xcode's run destination.");
}

TEST(ReadinessReportTest, ActionsAndEmphasis) {
  const ReadinessReport off = Readiness::report(ReadinessFixture(ReadinessFixture::sharingOff).input(kNow), "iPhone");
  EXPECT_EQ(off.action, ReadinessAction::captureOnly);
  EXPECT_EQ(off.actionEmphasis, ReadinessAction::Emphasis::secondary);
  EXPECT_EQ(off.action->title(), "Capture Only");
  const ReadinessReport sharing = Readiness::report(sharingInput(), "iPhone");
  EXPECT_EQ(sharing.action, std::nullopt);
  EXPECT_EQ(sharing.actionEmphasis, std::nullopt);
  EXPECT_EQ(ReadinessAction(ReadinessAction::sendNow).emphasis(), ReadinessAction::Emphasis::secondary);
  EXPECT_EQ(ReadinessAction(ReadinessAction::sendMacLink).explanation(), "Shares the Wayferry for Mac download link.");
  // No headline suggests sending now.
  for (const auto headline : ReadinessHeadline::allCases) {
    EXPECT_NE(ReadinessHeadline(headline).action(), ReadinessAction::sendNow);
    EXPECT_EQ(ReadinessHeadline(headline).isInProgress(),
              headline == ReadinessHeadline::searching || headline == ReadinessHeadline::updating);
  }
  EXPECT_EQ(ReadinessAction::fromRawValue("checkHost"), ReadinessAction::checkHost);
  EXPECT_EQ(ReadinessAction::fromRawValue("CheckHost"), std::nullopt);
  EXPECT_EQ(ReadinessHeadline::fromRawValue("verifiedReady"), ReadinessHeadline::verifiedReady);
  EXPECT_EQ(ReadinessHeadline::fromRawValue("verifiedready"), std::nullopt);
}

TEST(ReadinessReportTest, SendFailureLineIsShownWholeWhenItFitsNinetyCharacters) {
  const auto lineFor = [](std::optional<std::string> failure) {
    ReadinessInput input = sharingInput();
    input.syncFailure = std::move(failure);
    if (!input.syncFailure) input.syncFailure = std::string();  // set but empty
    return *Readiness::report(input, "iPhone").line;
  };
  const std::string fallback = "The last send didn't go through.";
  const std::string ninety(90, 'x');
  EXPECT_EQ(lineFor(ninety), ninety);
  EXPECT_EQ(lineFor(ninety + "y"), fallback);
  EXPECT_EQ(lineFor(" \t\n "), fallback);
  EXPECT_EQ(lineFor(std::nullopt), fallback);
  EXPECT_EQ(lineFor(" Network lost.\n"), "Network lost.");
  // Trimming happens before counting: 90 characters plus surrounding white space still fit.
  EXPECT_EQ(lineFor("\n  " + ninety + "\u00A0\r\n"), ninety);

  // User-perceived characters: "e" + U+0301, a skin-toned thumb (2 code points) and a family
  // (5 code points joined by U+200D) each count once, however many bytes they take.
  for (const std::string& character :
       {std::string("e\u0301"), std::string("\U0001F44D\U0001F3FD"),
        std::string("\U0001F468\u200D\U0001F469\u200D\U0001F467"), std::string("\u00E9")}) {
    std::string fits = std::string(89, 'a') + character;
    EXPECT_EQ(lineFor(fits), fits);
    EXPECT_EQ(lineFor(fits + "b"), fallback);
    std::string many;
    for (int i = 0; i < 90; ++i) many += character;
    EXPECT_EQ(lineFor(many), many);
    EXPECT_EQ(lineFor(many + character), fallback);
  }
  // The checklist shows the failure in full, however long.
  ReadinessInput input = sharingInput();
  input.syncFailure = " " + std::string(200, 'z') + "\n";
  EXPECT_EQ(Readiness::report(input, "iPhone").item(ReadinessCheck::sync)->detail, *input.syncFailure);
}

TEST(ReadinessReportTest, LinesThatReadTheInput) {
  ReadinessInput input = sharingInput();
  input.lastSyncedAt = kNow - 7200;
  EXPECT_EQ(Readiness::line(ReadinessHeadline::sharing, input, "iPhone"), "Sent 2 hours ago. Keep Wayferry open.");
  input.lastSyncedAt = std::nullopt;
  EXPECT_EQ(Readiness::line(ReadinessHeadline::sharing, input, "iPhone"), "Sent just now. Keep Wayferry open.");

  const auto tailscaleLine = [](std::optional<HostTailscaleState> state) {
    ReadinessInput input = hostInput();
    if (state) {
      input.hostStatus->tailscale = *state;
    } else {
      input.hostStatus = std::nullopt;
    }
    return *Readiness::line(ReadinessHeadline::macTailscaleUnavailable, input, "iPhone");
  };
  const std::string unreadable = "Your Mac couldn't read Tailscale. Install or open it there and connect.";
  EXPECT_EQ(tailscaleLine(HostTailscaleState::stopped), "Tailscale on your Mac reported stopped. Open it and connect.");
  EXPECT_EQ(tailscaleLine(HostTailscaleState::signedOut),
            "Tailscale on your Mac reported signed out. Open it and sign in.");
  EXPECT_EQ(tailscaleLine(HostTailscaleState::unavailable), unreadable);
  EXPECT_EQ(tailscaleLine(HostTailscaleState::available), unreadable);
  EXPECT_EQ(tailscaleLine(std::nullopt), unreadable);
}

TEST(ReadinessReportTest, OutstandingItemsAndLookup) {
  const ReadinessReport report = Readiness::report(ReadinessFixture(ReadinessFixture::notOnWiFi).input(kNow), "iPhone");
  std::vector<std::string> checks;
  for (const auto& item : report.items) checks.emplace_back(item.check.rawValue());
  EXPECT_EQ(checks, (std::vector<std::string>{"localNetwork", "deviceServices", "tunnelPorts", "sync", "tailscale"}));
  // Nothing seen (attention), not advertising (attention), not found yet (waiting), not sent
  // (waiting); the Tailscale row is manual.
  std::vector<std::string> outstanding;
  for (const auto& item : report.outstandingItems()) outstanding.emplace_back(item.check.rawValue());
  EXPECT_EQ(outstanding, (std::vector<std::string>{"localNetwork", "deviceServices", "tunnelPorts", "sync"}));
  EXPECT_EQ(report.item(ReadinessCheck::tailscale), Readiness::tailscaleItem());
  EXPECT_EQ(Readiness::report(sharingInput(), "iPhone").outstandingItems().size(), 0u);
}

// MARK: Checklist rules

TEST(ReadinessChecklistTest, LocalNetworkItem) {
  const auto item = [](bool denied, bool sawAny, std::optional<TimeInterval> browsingFor) {
    ReadinessInput input = sharingInput();
    input.localNetworkDenied = denied;
    input.sawAnyService = sawAny;
    input.browsingSince = browsingFor ? std::optional(kNow - *browsingFor) : std::nullopt;
    return Readiness::localNetworkItem(input);
  };
  const ReadinessItem off = item(true, true, 60);
  EXPECT_EQ(off.statusLabel, "Off");
  EXPECT_EQ(off.state, ReadinessState::attention);
  EXPECT_EQ(off.detail,
            "iOS refused the browser with a policy error. Turn Wayferry on in Settings \u203A Privacy & Security "
            "\u203A Local Network.");
  EXPECT_EQ(off.symbolName, "wifi.slash");
  EXPECT_EQ(off.title, "Local Network");
  EXPECT_EQ(item(false, true, 60).statusLabel, "Working");
  EXPECT_EQ(item(false, true, 60).state, ReadinessState::satisfied);
  EXPECT_EQ(item(false, false, 9.9).statusLabel, "Checking");
  EXPECT_EQ(item(false, false, std::nullopt).statusLabel, "Checking");
  EXPECT_EQ(item(false, false, -30).statusLabel, "Checking");  // a start in the future counts as recent
  const ReadinessItem nothing = item(false, false, 10);
  EXPECT_EQ(nothing.statusLabel, "Nothing seen");
  EXPECT_EQ(nothing.state, ReadinessState::attention);
  EXPECT_EQ(nothing.detail,
            "No services at all are visible. Join a Wi-Fi network, then check Settings \u203A Privacy & Security "
            "\u203A Local Network and turn Wayferry on.");
}

TEST(ReadinessChecklistTest, DeviceServicesItem) {
  const auto item = [](bool remotePairing, bool mobileDevice, std::optional<TimeInterval> lastSeen) {
    ReadinessInput input = sharingInput();
    input.browsingSince = kNow - 60;
    input.sawAnyService = false;  // not read by this item
    input.sawSelfRemotePairing = remotePairing;
    input.sawSelfMobileDevice = mobileDevice;
    input.lastRemotePairingSeenAt = lastSeen ? std::optional(kNow - *lastSeen) : std::nullopt;
    return Readiness::deviceServicesItem(input);
  };
  ReadinessInput denied = sharingInput();
  denied.localNetworkDenied = true;
  const ReadinessItem cannot = Readiness::deviceServicesItem(denied);
  EXPECT_EQ(cannot.statusLabel, "Can't check");
  EXPECT_EQ(cannot.state, ReadinessState::manual);
  EXPECT_EQ(cannot.symbolName, "iphone.gen3");

  EXPECT_EQ(item(true, true, 1).statusLabel, "Found");
  EXPECT_EQ(item(true, true, 1).state, ReadinessState::satisfied);
  const ReadinessItem only = item(true, false, 1);
  EXPECT_EQ(only.statusLabel, "RemotePairing only");
  EXPECT_EQ(only.detail,
            "RemotePairing is here, which is the one Xcode needs. Wireless Device Discovery is missing \u2014 parts "
            "of the toolchain still look for it.");
  EXPECT_EQ(item(false, true, 19.9).statusLabel, "Searching");
  EXPECT_EQ(item(false, true, 19.9).state, ReadinessState::waiting);
  const ReadinessItem missing = item(false, true, 20);
  EXPECT_EQ(missing.statusLabel, "Not advertising");
  EXPECT_EQ(missing.symbolName, "iphone.slash");
  EXPECT_EQ(missing.detail,
            "iOS starts its RemotePairing listener only while joined to a Wi-Fi network. Cellular alone is not "
            "enough \u2014 a personal hotspot on this device counts.");
  EXPECT_EQ(item(false, false, std::nullopt).statusLabel, "Not advertising");

  ReadinessInput starting = sharingInput();
  starting.sawSelfRemotePairing = false;
  starting.browsingSince = kNow - 9.9;
  starting.lastRemotePairingSeenAt = std::nullopt;
  EXPECT_EQ(Readiness::deviceServicesItem(starting).detail,
            "Looking for the services this device advertises for Xcode.");
}

TEST(ReadinessChecklistTest, TunnelPortsItem) {
  const auto item = [](bool scanning, std::int64_t count, bool scanned) {
    ReadinessInput input = sharingInput();
    input.isScanningPorts = scanning;
    input.tunnelPortCount = count;
    input.didScanPorts = scanned;
    return Readiness::tunnelPortsItem(input);
  };
  const ReadinessItem scanning = item(true, 3, true);
  EXPECT_EQ(scanning.statusLabel, "Scanning\u2026");
  EXPECT_EQ(scanning.state, ReadinessState::waiting);
  const ReadinessItem one = item(false, 1, true);
  EXPECT_EQ(one.statusLabel, "1 found");
  EXPECT_EQ(one.state, ReadinessState::manual);
  EXPECT_EQ(one.detail,
            "Found 1 candidate port listening on this device. That is not a connection: only your Mac can confirm one.");
  const ReadinessItem three = item(false, 3, true);
  EXPECT_EQ(three.statusLabel, "3 found");
  EXPECT_EQ(three.detail,
            "Found 3 candidate ports listening on this device. That is not a connection: only your Mac can confirm "
            "one.");
  EXPECT_EQ(item(false, 0, true).statusLabel, "Not found yet");
  EXPECT_EQ(item(false, -4, true).statusLabel, "Not found yet");
  EXPECT_EQ(item(false, -4, false).statusLabel, "Not scanned");
  for (const auto& row : {scanning, one, item(false, 0, false)}) {
    EXPECT_EQ(row.symbolName, "point.3.connected.trianglepath.dotted");
    EXPECT_EQ(row.title, "Tunnel port");
  }
}

TEST(ReadinessChecklistTest, SyncItem) {
  const struct {
    std::optional<TimeInterval> sentAgo;
    TimeInterval allowance;
    bool syncing;
    const char* label;
    ReadinessState state;
    const char* symbol;
  } cases[] = {
      {std::nullopt, 0, true, "Sending\u2026", ReadinessState::waiting, "arrow.triangle.2.circlepath.icloud"},
      {std::nullopt, 0, false, "Not sent yet", ReadinessState::waiting, "icloud"},
      {300, 0, false, "Overdue", ReadinessState::attention, "arrow.triangle.2.circlepath.icloud"},
      {299, 0, false, "Sent 4 min ago", ReadinessState::satisfied, "checkmark.icloud"},
      {299, 0, true, "Sent 4 min ago", ReadinessState::satisfied, "checkmark.icloud"},  // age decides
      {400, 150, false, "Sent 6 min ago", ReadinessState::waiting, "arrow.triangle.2.circlepath.icloud"},
      {450, 150, false, "Overdue", ReadinessState::attention, "arrow.triangle.2.circlepath.icloud"},
      {-5, 0, false, "Sent just now", ReadinessState::satisfied, "checkmark.icloud"},
  };
  for (const auto& c : cases) {
    ReadinessInput input = sharingInput();
    input.lastSyncedAt = c.sentAgo ? std::optional(kNow - *c.sentAgo) : std::nullopt;
    input.uploadAwayTime = c.allowance;
    input.isSyncing = c.syncing;
    input.hasUnsyncedChanges = true;  // plays no part
    const ReadinessItem item = Readiness::syncItem(input);
    SCOPED_TRACE(c.label);
    EXPECT_EQ(item.title, "iCloud");
    EXPECT_EQ(item.statusLabel, c.label);
    EXPECT_EQ(item.state, c.state);
    EXPECT_EQ(item.symbolName, c.symbol);
  }
  ReadinessInput overdue = sharingInput();
  overdue.lastSyncedAt = kNow - 3 * 86'400;
  EXPECT_EQ(Readiness::syncItem(overdue).detail, "Last sent 3 days ago. Check your connection and try Send Now.");

  // Disabled, signed out and failed come first, in that order.
  ReadinessInput input = sharingInput();
  input.cloudKitDisabled = true;
  input.iCloudAccountAvailable = false;
  input.syncFailure = "Quota exceeded.";
  EXPECT_EQ(Readiness::syncItem(input).statusLabel, "Off in this build");
  EXPECT_EQ(Readiness::syncItem(input).symbolName, "icloud.slash");
  input.cloudKitDisabled = false;
  EXPECT_EQ(Readiness::syncItem(input).statusLabel, "Signed out");
  input.iCloudAccountAvailable = std::nullopt;
  EXPECT_EQ(Readiness::syncItem(input).statusLabel, "Failed");
  EXPECT_EQ(Readiness::syncItem(input).detail, "Quota exceeded.");
}

TEST(ReadinessInputTest, EqualityAndHashCoverEveryField) {
  const ReadinessInput base = hostInput();
  std::vector<ReadinessInput> variants(8, base);
  variants[0].now = kNow + 0.5;
  variants[1].remotePairingPort = std::nullopt;
  variants[2].hostStatus->readiness = "ready";
  variants[3].uploadAwayTime = 1;
  variants[4].hostSyncFailed = true;
  variants[5].iCloudAccountAvailable = std::nullopt;
  variants[6].sessionID = "s2";
  variants[7].browsingSince = std::nullopt;
  const std::hash<ReadinessInput> hash;
  EXPECT_EQ(hash(base), hash(hostInput()));
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    EXPECT_NE(hash(variant), hash(base));
  }
}

// MARK: Relative time

TEST(RelativeTimeTextTest, Boundaries) {
  const struct {
    TimeInterval age;
    const char* expected;
  } cases[] = {
      {0, "just now"},        {59.9, "just now"},     {-10, "just now"},       {60, "1 min ago"},
      {119.9, "1 min ago"},   {3'599, "59 min ago"},  {3'600, "1 hour ago"},   {7'199, "1 hour ago"},
      {7'200, "2 hours ago"}, {86'399, "23 hours ago"}, {86'400, "1 day ago"}, {172'799, "1 day ago"},
      {172'800, "2 days ago"}, {86'400.0 * 10'000, "10000 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(relativeTimeText(kNow - c.age, kNow), c.expected) << c.age;
  EXPECT_EQ(relativeTimeText(Date(std::nan("")), kNow), "just now");
  EXPECT_EQ(relativeTimeText(Date(-1e300), Date(1e300)).substr(0, 4), "2314");  // no overflow on huge ages
}

}  // namespace
}  // namespace wayferry
