// Mac readiness: the input's predicates, the headline order, texts, symbols and detail rows.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/readiness/mac_readiness.hpp"
#include "kit/readiness/mac_readiness_fixture.hpp"

namespace wayferry {
namespace {

const Date kNow(760'000'000);

// Everything ready: two fresh records sent 70 s ago, peer online, bridge on and running with three
// ports, verified 6 s ago.
MacReadinessInput readyInput() { return MacReadinessFixture(MacReadinessFixture::ready).input(kNow); }

// CoreDevice saw the device paired over the local network `age` seconds ago, with the bridge off.
DirectAvailability directObservation(TimeInterval age, std::string name = "Pell's iPhone") {
  return DirectAvailability("fixture-device", std::move(name), "00008130-000000000000001E", {}, "localNetwork",
                            "paired", "connected", true, false, kNow - age);
}

std::string headlineName(const MacReadinessInput& input) {
  return std::string(MacReadiness::report(input, "iPhone").headline.rawValue());
}

std::string rowValue(const MacReadinessInput& input, MacDetailRow::Key key) {
  return MacReadiness::report(input, "iPhone").detail(key)->value;
}

// MARK: Input

TEST(MacReadinessInputTest, RecentVerification) {
  const struct {
    TimeInterval age;
    bool recent;
  } ages[] = {{0, true}, {59.9, true}, {60, false}, {-0.1, false}};
  for (const auto& c : ages) {
    MacReadinessInput input = readyInput();
    input.verifiedAt = kNow - c.age;
    EXPECT_EQ(input.isVerifiedRecently(), c.recent) << c.age;
  }
  const std::vector<std::function<void(MacReadinessInput&)>> spoilers = {
      [](MacReadinessInput& in) { in.bridgeEnabled = false; },
      [](MacReadinessInput& in) { in.bridgeRunning = false; },
      [](MacReadinessInput& in) { in.bridgeError = ""; },
      [](MacReadinessInput& in) { in.verifiedAt = std::nullopt; },
  };
  for (const auto& spoil : spoilers) {
    MacReadinessInput input = readyInput();
    input.verifiedAt = kNow - 1;
    spoil(input);
    EXPECT_FALSE(input.isVerifiedRecently());
  }
}

TEST(MacReadinessInputTest, PeerReadiness) {
  const struct {
    std::optional<bool> iCloud;
    bool tailscaleUnavailable;
    std::optional<bool> online;
    bool ready;
  } cases[] = {
      {true, false, true, true},          {std::nullopt, false, true, true}, {false, false, true, false},
      {true, true, true, false},          {true, false, false, false},       {true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    MacReadinessInput input = readyInput();
    input.iCloudAccountAvailable = c.iCloud;
    input.tailscaleUnavailable = c.tailscaleUnavailable;
    input.peerOnline = c.online;
    EXPECT_EQ(input.isPeerReady(), c.ready);
  }
}

TEST(MacReadinessInputTest, DirectObservation) {
  MacReadinessInput input = readyInput();
  EXPECT_EQ(input.directPathVerdict(), DirectPathVerdict::unknown);  // never notDirect without one
  EXPECT_EQ(input.directDeviceName(), std::nullopt);

  input.directAvailability = directObservation(4);
  EXPECT_TRUE(input.isDirectlyAvailable());
  input.directAvailability = directObservation(60);  // too old to count, but the name still shows
  EXPECT_EQ(input.directPathVerdict(), DirectPathVerdict::unknown);
  EXPECT_EQ(input.directDeviceName(), "Pell's iPhone");
  input.directAvailability->transportType = "wired";
  input.directAvailability->observedAt = kNow - 1;
  EXPECT_EQ(input.directPathVerdict(), DirectPathVerdict::notDirect);
  input.directAvailability = directObservation(4, "");
  EXPECT_EQ(input.directDeviceName(), std::nullopt);
}

TEST(MacReadinessInputTest, RecordPredicatesEqualityAndHash) {
  MacReadinessInput input = readyInput();
  EXPECT_TRUE(input.hasFreshRecords());
  EXPECT_FALSE(input.needsDeviceChoice());
  input.freshness = Freshness::stale;
  EXPECT_FALSE(input.hasFreshRecords());
  input.recordCount = 0;
  input.syncedDeviceCount = 2;
  EXPECT_TRUE(input.needsDeviceChoice());

  const std::hash<MacReadinessInput> hash;
  MacReadinessInput later = readyInput();
  later.now = kNow + 0.001;
  EXPECT_NE(later, readyInput());
  EXPECT_NE(hash(later), hash(readyInput()));
  MacReadinessInput state = readyInput();
  state.tailscaleState = HostTailscaleState::unknown;  // present differs from absent
  EXPECT_NE(state, readyInput());
  EXPECT_NE(hash(state), hash(readyInput()));
  EXPECT_EQ(hash(readyInput()), hash(readyInput()));
}

// MARK: Headline order

TEST(MacReadinessHeadlineOrderTest, EachRuleWinsOverTheNextOne) {
  // Each rule with a change that makes it hold; applied together with the next rule's change,
  // the earlier rule must decide.
  const std::vector<std::pair<std::string, std::function<void(MacReadinessInput&)>>> rules = {
      {"directlyAvailable",
       [](MacReadinessInput& in) {
         in.directAvailability = directObservation(4);
         in.bridgeEnabled = false;
       }},
      {"iCloudUnavailable", [](MacReadinessInput& in) { in.iCloudAccountAvailable = false; }},
      {"bridgeError", [](MacReadinessInput& in) { in.bridgeError = "Port 49594 is already in use on this Mac."; }},
      {"waitingForDevice",
       [](MacReadinessInput& in) {
         in.recordCount = 0;
         in.recordsCapturedAt = std::nullopt;
         in.freshness = std::nullopt;
       }},
      {"updatePhone", [](MacReadinessInput& in) { in.incompatibleDevice = true; }},
      {"expired", [](MacReadinessInput& in) { in.freshness = Freshness::expired; }},
      {"tailscaleUnavailableOnMac", [](MacReadinessInput& in) { in.tailscaleUnavailable = true; }},
      {"chooseTailscale", [](MacReadinessInput& in) { in.selectedPeerName = std::nullopt; }},
      {"peerOffline", [](MacReadinessInput& in) { in.peerOnline = false; }},
      {"stale", [](MacReadinessInput& in) { in.freshness = Freshness::stale; }},
      {"readyToTurnOn", [](MacReadinessInput& in) { in.bridgeEnabled = false; }},
      {"starting", [](MacReadinessInput& in) { in.bridgeRunning = false; }},
      {"ready", [](MacReadinessInput&) {}},
      {"unconfirmed", [](MacReadinessInput& in) { in.verifiedAt = std::nullopt; }},
  };
  ASSERT_TRUE(readyInput().hasPairedDevice);
  EXPECT_EQ(headlineName(readyInput()), "ready");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    MacReadinessInput alone = readyInput();
    rules[i].second(alone);
    EXPECT_EQ(headlineName(alone), rules[i].first);
    // The ready input also meets the unconfirmed rule (a paired device is chosen): see above.
    if (i + 2 >= rules.size()) continue;
    MacReadinessInput both = readyInput();
    rules[i + 1].second(both);
    rules[i].second(both);
    EXPECT_EQ(headlineName(both), rules[i].first) << "over " << rules[i + 1].first;
  }
}

TEST(MacReadinessHeadlineOrderTest, DirectPathOnlyDecidesWithTheSwitchOff) {
  MacReadinessInput input = readyInput();
  input.directAvailability = directObservation(4);
  input.bridgeEnabled = false;
  input.iCloudAccountAvailable = false;
  input.freshness = Freshness::expired;
  EXPECT_EQ(headlineName(input), "directlyAvailable");
  // With the switch on the later rules decide, while the Xcode row still shows the direct path.
  input.bridgeEnabled = true;
  const MacReadinessReport on = MacReadiness::report(input, "iPhone");
  EXPECT_EQ(on.headline, MacReadinessHeadline::iCloudUnavailable);
  EXPECT_EQ(on.detail(MacDetailRow::Key::xcode),
            (MacDetailRow{MacDetailRow::Key::xcode, "reachable on this network \u00B7 no relay needed", StatusTone::good}));
  // An observation taken through the running bridge, or a stale one, proves nothing.
  input = readyInput();
  input.bridgeEnabled = false;
  input.directAvailability = directObservation(60);
  EXPECT_EQ(headlineName(input), "readyToTurnOn");
  input.directAvailability = directObservation(4);
  input.directAvailability->observedWhileBridgeRunning = true;
  EXPECT_EQ(headlineName(input), "readyToTurnOn");
}

TEST(MacReadinessHeadlineOrderTest, FailedSyncCountsOnlyWithoutFreshRecords) {
  const struct {
    int records;
    std::optional<Freshness> freshness;
    const char* expected;
  } cases[] = {
      {2, Freshness::fresh, "ready"},
      {2, Freshness::stale, "iCloudUnavailable"},
      {2, Freshness::expired, "iCloudUnavailable"},
      {2, std::nullopt, "iCloudUnavailable"},
      {0, Freshness::fresh, "iCloudUnavailable"},
      {-1, Freshness::fresh, "iCloudUnavailable"},
  };
  for (const auto& c : cases) {
    MacReadinessInput input = readyInput();
    input.syncFailed = true;
    input.recordCount = c.records;
    input.freshness = c.freshness;
    EXPECT_EQ(headlineName(input), c.expected) << c.records;
  }
}

TEST(MacReadinessHeadlineOrderTest, NoRecordsAndNotConfirmed) {
  MacReadinessInput none = readyInput();
  none.recordCount = 0;
  none.syncedDeviceCount = 2;
  const MacReadinessReport choose = MacReadiness::report(none, "iPhone");
  EXPECT_EQ(choose.headline, MacReadinessHeadline::chooseDevice);
  EXPECT_EQ(choose.action, MacReadinessAction::chooseDeviceInline);
  EXPECT_EQ(choose.details[0].value, "2 devices \u00B7 none chosen");
  none.syncedDeviceCount = 1;
  const MacReadinessReport waiting = MacReadiness::report(none, "iPhone");
  EXPECT_EQ(waiting.title, "Waiting for your iPhone");
  EXPECT_EQ(waiting.details[0].value, "nothing yet");

  // Verification 60 s old: not ready; which of the two depends on the paired device.
  MacReadinessInput old = readyInput();
  old.verifiedAt = kNow - 60;
  EXPECT_EQ(headlineName(old), "unconfirmed");
  EXPECT_EQ(rowValue(old, MacDetailRow::Key::xcode), "not confirmed");
  old.hasPairedDevice = false;
  EXPECT_EQ(headlineName(old), "unconfirmed");
  old.canAutoSelectPairedDevice = false;
  EXPECT_EQ(headlineName(old), "choosePairedDevice");
  old.hasPairedDevice = true;
  EXPECT_EQ(headlineName(old), "unconfirmed");

  // Records without a freshness are never ready.
  MacReadinessInput undated = readyInput();
  undated.freshness = std::nullopt;
  EXPECT_EQ(headlineName(undated), "unconfirmed");
  EXPECT_EQ(rowValue(undated, MacDetailRow::Key::fromDevice), "nothing yet");
  undated.hasPairedDevice = undated.canAutoSelectPairedDevice = false;
  EXPECT_EQ(headlineName(undated), "choosePairedDevice");
}

// MARK: Texts and overrides

TEST(MacReadinessReportTest, ICloudTextsFollowTheCause) {
  MacReadinessInput signedOut = readyInput();
  signedOut.iCloudAccountAvailable = false;
  const MacReadinessReport account = MacReadiness::report(signedOut, "iPad");
  EXPECT_EQ(account.title, "Sign in to iCloud on this Mac");
  EXPECT_EQ(account.line, "Use your iPad's Apple Account.");
  EXPECT_EQ(account.action, MacReadinessAction::openSystemSettings);
  EXPECT_EQ(account.tone, StatusTone::caution);

  for (const std::optional<bool> available : {std::optional<bool>(true), std::optional<bool>()}) {
    MacReadinessInput failed = readyInput();
    failed.iCloudAccountAvailable = available;
    failed.syncFailed = true;
    failed.recordCount = 0;
    const MacReadinessReport sync = MacReadiness::report(failed, "iPhone");
    EXPECT_EQ(sync.headline, MacReadinessHeadline::iCloudUnavailable);
    EXPECT_EQ(sync.title, "Couldn't reach iCloud");
    EXPECT_EQ(sync.line, "Check iCloud sync, then try again.");
    EXPECT_EQ(sync.action, MacReadinessAction::checkNow);
    EXPECT_EQ(sync.preferredFocus(), MacPanelFocus::primaryAction);
  }
}

TEST(MacReadinessReportTest, TailscaleTextsFollowTheMacState) {
  const std::string defaultTitle = "Tailscale isn't running on this Mac";
  const std::string defaultLine = "Sign in to the same Tailscale account as your iPhone.";
  const struct {
    std::optional<HostTailscaleState> state;
    std::string title;
    std::string line;
  } cases[] = {
      {HostTailscaleState::unavailable, "Open Tailscale on this Mac", "Install or open Tailscale, then connect."},
      {HostTailscaleState::stopped, "Connect Tailscale on this Mac", "Open Tailscale and turn it on."},
      {HostTailscaleState::signedOut, "Sign in to Tailscale on this Mac",
       "Use the same Tailscale account as your iPhone."},
      {HostTailscaleState::unknown, defaultTitle, defaultLine},
      {HostTailscaleState::available, defaultTitle, defaultLine},
      {std::nullopt, defaultTitle, defaultLine},
  };
  for (const auto& c : cases) {
    MacReadinessInput input = readyInput();
    input.tailscaleUnavailable = true;
    input.tailscaleState = c.state;
    const MacReadinessReport report = MacReadiness::report(input, "iPhone");
    EXPECT_EQ(report.title, c.title);
    EXPECT_EQ(report.line, c.line);
    EXPECT_EQ(report.action, MacReadinessAction::openTailscale);
    EXPECT_EQ(report.details[1], (MacDetailRow{MacDetailRow::Key::tailscale, "not running", StatusTone::caution}));
  }
  // The state alone changes nothing while Tailscale counts as usable.
  MacReadinessInput usable = readyInput();
  usable.tailscaleState = HostTailscaleState::signedOut;
  EXPECT_EQ(MacReadiness::report(usable, "iPhone").title, "Ready to run");
}

TEST(MacReadinessReportTest, BridgeErrorLineFitsNinetyUserPerceivedCharacters) {
  const auto lineFor = [](const std::string& error) {
    MacReadinessInput input = readyInput();
    input.bridgeError = error;
    const MacReadinessReport report = MacReadiness::report(input, "iPhone");
    EXPECT_EQ(report.headline, MacReadinessHeadline::bridgeError);
    EXPECT_EQ(report.title, "Couldn't make it available");
    EXPECT_EQ(report.action, MacReadinessAction::tryAgain);
    return *report.line;
  };
  const std::string fallback = "The relay stopped with an error.";
  EXPECT_EQ(lineFor(""), fallback);
  EXPECT_EQ(lineFor(std::string(90, 'e')), std::string(90, 'e'));
  EXPECT_EQ(lineFor(std::string(91, 'e')), fallback);
  // "e" + U+0301, a flag (two regional indicators) and a ZWJ family count once each.
  for (const std::string& character :
       {std::string("e\u0301"), std::string("\U0001F1EB\U0001F1F7"),
        std::string("\U0001F469\u200D\U0001F469\u200D\U0001F466\u200D\U0001F466"), std::string("\u00FC")}) {
    const std::string fits = std::string(89, 'p') + character;
    EXPECT_EQ(lineFor(fits), fits);
    EXPECT_EQ(lineFor(character + fits), fallback);
    std::string many;
    for (int i = 0; i < 90; ++i) many += character;
    EXPECT_EQ(lineFor(many), many);
    EXPECT_EQ(lineFor(many + "."), fallback);
  }
  // Shown as it is: the Mac line is not trimmed.
  EXPECT_EQ(lineFor(" Port in use. "), " Port in use. ");
}

TEST(MacReadinessReportTest, MenuBarSymbolFollowsTheSwitch) {
  MacReadinessInput stale = readyInput();
  stale.freshness = Freshness::stale;
  EXPECT_EQ(MacReadiness::report(stale, "iPhone").menuBarSymbol, "iphone.gen3.badge.exclamationmark");
  stale.bridgeEnabled = false;
  const MacReadinessReport off = MacReadiness::report(stale, "iPhone");
  EXPECT_EQ(off.headline, MacReadinessHeadline::stale);
  EXPECT_EQ(off.menuBarSymbol, "iphone.slash");

  MacReadinessInput offline = readyInput();
  offline.peerOnline = false;
  offline.bridgeEnabled = false;
  EXPECT_EQ(MacReadiness::report(offline, "iPhone").menuBarSymbol, "iphone.slash");

  MacReadinessInput iCloud = readyInput();
  iCloud.iCloudAccountAvailable = false;
  const MacReadinessReport on = MacReadiness::report(iCloud, "iPhone");
  EXPECT_EQ(on.headline.symbolName(), "exclamationmark.icloud");
  EXPECT_EQ(on.menuBarSymbol, "iphone.gen3.badge.exclamationmark");

  MacReadinessInput direct = readyInput();
  direct.bridgeEnabled = false;
  direct.directAvailability = directObservation(4);
  EXPECT_EQ(MacReadiness::report(direct, "iPhone").menuBarSymbol, "iphone.gen3.radiowaves.left.and.right");
}

TEST(MacReadinessReportTest, ReadyToTurnOnFocusesTheSwitch) {
  MacReadinessInput input = readyInput();
  input.bridgeEnabled = false;
  input.bridgeRunning = false;
  input.forwardedPortCount = 0;
  const MacReadinessReport report = MacReadiness::report(input, "iPhone");
  EXPECT_EQ(report.headline, MacReadinessHeadline::readyToTurnOn);
  EXPECT_EQ(report.action, std::nullopt);
  EXPECT_EQ(report.preferredFocus(), MacPanelFocus::bridgeSwitch);
  EXPECT_EQ(report.menuBarSymbol, "iphone.slash");
  EXPECT_EQ(report.detail(MacDetailRow::Key::xcode)->value, "\u2014");
  EXPECT_EQ(report.detail(MacDetailRow::Key::forwarding)->value, "off");

  EXPECT_EQ(MacReadiness::report(readyInput(), "iPhone").preferredFocus(), std::nullopt);  // ready: no action
  MacReadinessInput peer = readyInput();
  peer.selectedPeerName = std::nullopt;
  EXPECT_EQ(MacReadiness::report(peer, "iPhone").preferredFocus(), MacPanelFocus::inlineControl);
}

// MARK: Detail rows

TEST(MacReadinessDetailsTest, FromDeviceRow) {
  const struct {
    int records;
    std::optional<TimeInterval> age;
    std::optional<Freshness> freshness;
    int devices;
    std::string value;
    StatusTone tone;
  } cases[] = {
      {2, 70, Freshness::fresh, 1, "Sent 1 min ago", StatusTone::neutral},
      {2, 720, Freshness::stale, 1, "Sent 12 min ago \u00B7 getting stale", StatusTone::caution},
      {2, 2700, Freshness::expired, 1, "Sent 45 min ago \u00B7 expired", StatusTone::caution},
      {2, -5, Freshness::fresh, 1, "Sent just now", StatusTone::neutral},
      {0, std::nullopt, std::nullopt, 3, "3 devices \u00B7 none chosen", StatusTone::neutral},
      {0, std::nullopt, std::nullopt, 1, "nothing yet", StatusTone::neutral},
      {-1, 70, Freshness::fresh, 3, "nothing yet", StatusTone::neutral},
      {2, std::nullopt, Freshness::fresh, 1, "nothing yet", StatusTone::neutral},
      {2, 70, std::nullopt, 1, "nothing yet", StatusTone::neutral},
  };
  for (const auto& c : cases) {
    MacReadinessInput input = readyInput();
    input.recordCount = c.records;
    input.recordsCapturedAt = c.age ? std::optional(kNow - *c.age) : std::nullopt;
    input.freshness = c.freshness;
    input.syncedDeviceCount = c.devices;
    const MacReadinessReport report = MacReadiness::report(input, "iPad");
    ASSERT_EQ(report.details.size(), 4u);
    EXPECT_EQ(report.details[0], (MacDetailRow{MacDetailRow::Key::fromDevice, c.value, c.tone}));
  }
  EXPECT_EQ(MacDetailRow::Key(MacDetailRow::Key::fromDevice).rawValue(), "From iPhone");  // whatever the kind
}

TEST(MacReadinessDetailsTest, TailscaleXcodeAndForwardingRows) {
  MacReadinessInput input = readyInput();
  EXPECT_EQ(MacReadiness::report(input, "iPhone").details[1],
            (MacDetailRow{MacDetailRow::Key::tailscale, "iphone-15-pro-max \u00B7 online", StatusTone::neutral}));
  for (const std::optional<bool> online : {std::optional<bool>(false), std::optional<bool>()}) {
    input.peerOnline = online;
    EXPECT_EQ(MacReadiness::report(input, "iPhone").details[1],
              (MacDetailRow{MacDetailRow::Key::tailscale, "iphone-15-pro-max \u00B7 offline", StatusTone::caution}));
  }
  input = readyInput();
  input.selectedPeerName = std::nullopt;
  EXPECT_EQ(MacReadiness::report(input, "iPhone").details[1],
            (MacDetailRow{MacDetailRow::Key::tailscale, "not chosen", StatusTone::neutral}));

  EXPECT_EQ(MacReadiness::report(readyInput(), "iPhone").details[2],
            (MacDetailRow{MacDetailRow::Key::xcode, "tunnel connected \u00B7 developer services on", StatusTone::good}));

  const struct {
    bool running;
    int ports;
    const char* value;
  } forwarding[] = {{true, 1, "1 port"}, {true, 3, "3 ports"}, {true, 0, "off"}, {false, 5, "off"}, {true, -2, "off"}};
  for (const auto& c : forwarding) {
    MacReadinessInput ports = readyInput();
    ports.bridgeRunning = c.running;
    ports.forwardedPortCount = c.ports;
    EXPECT_EQ(MacReadiness::report(ports, "iPhone").details[3],
              (MacDetailRow{MacDetailRow::Key::forwarding, c.value, StatusTone::neutral}));
  }
}

// MARK: Vocabulary

TEST(MacReadinessVocabularyTest, TextValuesParseExactly) {
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"checkNow", "Check Now"},       {"turnOn", "Turn On"},
      {"tryAgain", "Try Again"},       {"openSystemSettings", "Open System Settings"},
      {"openTailscale", "Open Tailscale"}, {"choosePeerInline", ""},
      {"choosePairedDeviceInline", ""}, {"chooseDeviceInline", ""},
  };
  for (const auto& [name, title] : actions) {
    const auto action = MacReadinessAction::fromRawValue(name);
    ASSERT_TRUE(action) << name;
    EXPECT_EQ(action->rawValue(), name);
    EXPECT_EQ(action->title(), title);
    EXPECT_EQ(action->isInline(), title.empty());
  }
  EXPECT_EQ(MacReadinessAction::fromRawValue("CheckNow"), std::nullopt);
  for (const auto focus : MacPanelFocus::allCases) {
    EXPECT_EQ(MacPanelFocus::fromRawValue(MacPanelFocus(focus).rawValue()), focus);
  }
  EXPECT_EQ(MacPanelFocus::fromRawValue("bridgeswitch"), std::nullopt);
  std::vector<std::string> labels;
  for (const auto key : MacDetailRow::Key::allCases) {
    labels.emplace_back(MacDetailRow::Key(key).rawValue());
    EXPECT_EQ(MacDetailRow::Key::fromRawValue(labels.back()), key);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"From iPhone", "Tailscale", "Xcode", "Forwarding"}));
  EXPECT_EQ(MacDetailRow::Key::fromRawValue("xcode"), std::nullopt);
  EXPECT_EQ(MacDetailRow::Key::fromRawValue("fromDevice"), std::nullopt);
}

}  // namespace
}  // namespace wayferry
