#include "kit/readiness/mac_readiness.hpp"

#include "kit/core/unicode.hpp"
#include "kit/readiness/named_cases.hpp"
#include "kit/readiness/relative_time.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {
namespace {

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size());
  return text.append(a).append(b).append(c);
}

// The first rule that holds decides.
MacReadinessHeadline decideHeadline(const MacReadinessInput& in) {
  // 1. Xcode reaches the device directly and the user has not asked for the bridge.
  if (in.directPathVerdict() == DirectPathVerdict::direct && !in.bridgeEnabled) {
    return MacReadinessHeadline::directlyAvailable;
  }
  // 2. No iCloud account, or a failed sync that leaves no fresh records to work with.
  const bool recordsFresh = in.freshness == Freshness::fresh;
  if (in.iCloudAccountAvailable == false || (in.syncFailed && (in.recordCount <= 0 || !recordsFresh))) {
    return MacReadinessHeadline::iCloudUnavailable;
  }
  // 3. The bridge reported an error, even an empty one.
  if (in.bridgeError) return MacReadinessHeadline::bridgeError;
  // 4. No records of the selected device.
  if (in.recordCount == 0) {
    return in.syncedDeviceCount >= 2 ? MacReadinessHeadline(MacReadinessHeadline::chooseDevice)
                                     : MacReadinessHeadline(MacReadinessHeadline::waitingForDevice);
  }
  // 5-6. Records the bridge cannot use.
  if (in.incompatibleDevice) return MacReadinessHeadline::updatePhone;
  if (in.freshness == Freshness::expired) return MacReadinessHeadline::expired;
  // 7-9. Tailscale on the Mac, the chosen peer and whether it is online.
  if (in.tailscaleUnavailable) return MacReadinessHeadline::tailscaleUnavailableOnMac;
  if (!in.selectedPeerName) return MacReadinessHeadline::chooseTailscale;
  if (in.peerOnline != true) return MacReadinessHeadline::peerOffline;
  // 10. Usable but ageing records.
  if (in.freshness == Freshness::stale) return MacReadinessHeadline::stale;
  // 11-12. The switch and the bridge.
  if (!in.bridgeEnabled) return MacReadinessHeadline::readyToTurnOn;
  if (!in.bridgeRunning) return MacReadinessHeadline::starting;
  // 13. Everything confirmed by a recent connected check.
  if (in.recordCount > 0 && recordsFresh && in.isPeerReady() && in.isVerifiedRecently()) {
    return MacReadinessHeadline::ready;
  }
  // 14-15. Not confirmed: with a paired device to check against, or one still to choose.
  if (in.hasPairedDevice || in.canAutoSelectPairedDevice) return MacReadinessHeadline::unconfirmed;
  return MacReadinessHeadline::choosePairedDevice;
}

std::string title(MacReadinessHeadline headline, std::string_view kind) {
  switch (headline) {
    case MacReadinessHeadline::iCloudUnavailable: return "Sign in to iCloud on this Mac";
    case MacReadinessHeadline::bridgeError: return "Couldn't make it available";
    case MacReadinessHeadline::directlyAvailable: return "Already available";
    case MacReadinessHeadline::chooseDevice: return "Choose a device";
    case MacReadinessHeadline::waitingForDevice: return concat("Waiting for your ", kind);
    case MacReadinessHeadline::expired: return "Connection details are out of date";
    case MacReadinessHeadline::tailscaleUnavailableOnMac: return "Tailscale isn't running on this Mac";
    case MacReadinessHeadline::chooseTailscale: return "Which Tailscale device is this?";
    case MacReadinessHeadline::peerOffline: return "Offline in Tailscale";
    case MacReadinessHeadline::stale: return "Connection details may be out of date";
    case MacReadinessHeadline::starting: return "Making it available\u2026";
    case MacReadinessHeadline::ready: return "Ready to run";
    case MacReadinessHeadline::choosePairedDevice: return "Which paired device is this?";
    case MacReadinessHeadline::unconfirmed: return "Available, not confirmed yet";
    case MacReadinessHeadline::readyToTurnOn: return "Ready to turn on";
    case MacReadinessHeadline::updatePhone: return "Wayferry versions don't match";
  }
  return {};
}

std::optional<std::string> line(MacReadinessHeadline headline, const MacReadinessInput& in, std::string_view kind) {
  switch (headline) {
    case MacReadinessHeadline::iCloudUnavailable: return concat("Use your ", kind, "'s Apple Account.");
    case MacReadinessHeadline::bridgeError:
      // The error itself when it fits on the line, else a fixed sentence; never cut.
      if (!in.bridgeError->empty() && unicode::graphemeCount(*in.bridgeError) <= MacReadiness::maximumErrorLineLength) {
        return *in.bridgeError;
      }
      return "The relay stopped with an error.";
    case MacReadinessHeadline::directlyAvailable: return "Xcode reaches it directly.";
    case MacReadinessHeadline::chooseDevice:
      return concat("Connection details from more than one ", kind, " reach this Mac.");
    case MacReadinessHeadline::waitingForDevice: return concat("Open Wayferry on your ", kind, ".");
    case MacReadinessHeadline::expired: return concat("Open Wayferry on your ", kind, " to send new ones.");
    case MacReadinessHeadline::tailscaleUnavailableOnMac:
      return concat("Sign in to the same Tailscale account as your ", kind, ".");
    case MacReadinessHeadline::chooseTailscale: return std::nullopt;
    case MacReadinessHeadline::peerOffline: return concat("Connect Tailscale on your ", kind, ", then check.");
    case MacReadinessHeadline::stale: return concat("Open Wayferry on your ", kind, " to send new ones.");
    case MacReadinessHeadline::starting: return std::nullopt;
    case MacReadinessHeadline::ready: return "Choose it in Xcode's run destination.";
    case MacReadinessHeadline::choosePairedDevice: return std::nullopt;
    case MacReadinessHeadline::unconfirmed: return "Run once from Xcode, then check.";
    case MacReadinessHeadline::readyToTurnOn: return "Online in Tailscale. Turn on Available to Xcode.";
    case MacReadinessHeadline::updatePhone:
      return concat("Use matching Wayferry versions on this Mac and your ", kind, ", then check again.");
  }
  return std::nullopt;
}

std::optional<MacReadinessAction> action(MacReadinessHeadline headline) {
  switch (headline) {
    case MacReadinessHeadline::iCloudUnavailable: return MacReadinessAction::openSystemSettings;
    case MacReadinessHeadline::bridgeError: return MacReadinessAction::tryAgain;
    case MacReadinessHeadline::chooseDevice: return MacReadinessAction::chooseDeviceInline;
    case MacReadinessHeadline::tailscaleUnavailableOnMac: return MacReadinessAction::openTailscale;
    case MacReadinessHeadline::chooseTailscale: return MacReadinessAction::choosePeerInline;
    case MacReadinessHeadline::peerOffline:
    case MacReadinessHeadline::unconfirmed:
    case MacReadinessHeadline::updatePhone:
      return MacReadinessAction::checkNow;
    case MacReadinessHeadline::choosePairedDevice: return MacReadinessAction::choosePairedDeviceInline;
    case MacReadinessHeadline::directlyAvailable:
    case MacReadinessHeadline::waitingForDevice:
    case MacReadinessHeadline::expired:
    case MacReadinessHeadline::stale:
    case MacReadinessHeadline::starting:
    case MacReadinessHeadline::ready:
    case MacReadinessHeadline::readyToTurnOn:
      return std::nullopt;
  }
  return std::nullopt;
}

MacDetailRow fromDeviceRow(const MacReadinessInput& in) {
  // 1. No records of the selected device.
  if (in.recordCount == 0) {
    if (in.syncedDeviceCount >= 2) {
      return {MacDetailRow::Key::fromDevice, std::to_string(in.syncedDeviceCount) + " devices \u00B7 none chosen",
              StatusTone::neutral};
    }
    return {MacDetailRow::Key::fromDevice, "nothing yet", StatusTone::neutral};
  }
  // 2. Nothing to date the records by.
  if (in.recordCount < 0 || !in.recordsCapturedAt || !in.freshness) {
    return {MacDetailRow::Key::fromDevice, "nothing yet", StatusTone::neutral};
  }
  // 3. Their age and freshness.
  std::string value = "Sent " + relativeTimeText(*in.recordsCapturedAt, in.now);
  switch (*in.freshness) {
    case Freshness::fresh: return {MacDetailRow::Key::fromDevice, std::move(value), StatusTone::neutral};
    case Freshness::stale: value += " \u00B7 getting stale"; break;
    case Freshness::expired: value += " \u00B7 expired"; break;
  }
  return {MacDetailRow::Key::fromDevice, std::move(value), StatusTone::caution};
}

MacDetailRow tailscaleRow(const MacReadinessInput& in) {
  if (in.tailscaleUnavailable) return {MacDetailRow::Key::tailscale, "not running", StatusTone::caution};
  if (!in.selectedPeerName) return {MacDetailRow::Key::tailscale, "not chosen", StatusTone::neutral};
  const bool online = in.peerOnline == true;
  return {MacDetailRow::Key::tailscale, *in.selectedPeerName + (online ? " \u00B7 online" : " \u00B7 offline"),
          online ? StatusTone::neutral : StatusTone::caution};
}

MacDetailRow xcodeRow(const MacReadinessInput& in) {
  // A direct path shows whether or not the switch is on.
  if (in.directPathVerdict() == DirectPathVerdict::direct) {
    return {MacDetailRow::Key::xcode, "reachable on this network \u00B7 no relay needed", StatusTone::good};
  }
  if (!in.bridgeEnabled) return {MacDetailRow::Key::xcode, "\u2014", StatusTone::neutral};
  if (in.isVerifiedRecently()) {
    return {MacDetailRow::Key::xcode, "tunnel connected \u00B7 developer services on", StatusTone::good};
  }
  return {MacDetailRow::Key::xcode, "not confirmed", StatusTone::neutral};
}

MacDetailRow forwardingRow(const MacReadinessInput& in) {
  if (!in.bridgeRunning || in.forwardedPortCount <= 0) {
    return {MacDetailRow::Key::forwarding, "off", StatusTone::neutral};
  }
  return {MacDetailRow::Key::forwarding,
          std::to_string(in.forwardedPortCount) + (in.forwardedPortCount == 1 ? " port" : " ports"),
          StatusTone::neutral};
}

}  // namespace

// MARK: MacReadinessAction

std::string_view MacReadinessAction::rawValue() const noexcept {
  switch (value_) {
    case checkNow: return "checkNow";
    case turnOn: return "turnOn";
    case tryAgain: return "tryAgain";
    case openSystemSettings: return "openSystemSettings";
    case openTailscale: return "openTailscale";
    case choosePeerInline: return "choosePeerInline";
    case choosePairedDeviceInline: return "choosePairedDeviceInline";
    case chooseDeviceInline: return "chooseDeviceInline";
  }
  return {};
}

std::optional<MacReadinessAction> MacReadinessAction::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<MacReadinessAction>(
      std::array{checkNow, turnOn, tryAgain, openSystemSettings, openTailscale, choosePeerInline,
                 choosePairedDeviceInline, chooseDeviceInline},
      rawValue);
}

std::string_view MacReadinessAction::title() const noexcept {
  switch (value_) {
    case checkNow: return "Check Now";
    case turnOn: return "Turn On";
    case tryAgain: return "Try Again";
    case openSystemSettings: return "Open System Settings";
    case openTailscale: return "Open Tailscale";
    case choosePeerInline:
    case choosePairedDeviceInline:
    case chooseDeviceInline:
      return "";
  }
  return {};
}

bool MacReadinessAction::isInline() const noexcept {
  return value_ == choosePeerInline || value_ == choosePairedDeviceInline || value_ == chooseDeviceInline;
}

// MARK: MacPanelFocus and MacDetailRow::Key

std::string_view MacPanelFocus::rawValue() const noexcept {
  switch (value_) {
    case primaryAction: return "primaryAction";
    case inlineControl: return "inlineControl";
    case bridgeSwitch: return "bridgeSwitch";
  }
  return {};
}

std::optional<MacPanelFocus> MacPanelFocus::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<MacPanelFocus>(allCases, rawValue);
}

std::string_view MacDetailRow::Key::rawValue() const noexcept {
  switch (value_) {
    case fromDevice: return "From iPhone";
    case tailscale: return "Tailscale";
    case xcode: return "Xcode";
    case forwarding: return "Forwarding";
  }
  return {};
}

std::optional<MacDetailRow::Key> MacDetailRow::Key::fromRawValue(std::string_view rawValue) noexcept {
  return caseWithRawValue<Key>(allCases, rawValue);
}

// MARK: MacReadinessReport

std::optional<MacPanelFocus> MacReadinessReport::preferredFocus() const noexcept {
  if (headline == MacReadinessHeadline::readyToTurnOn) return MacPanelFocus::bridgeSwitch;
  if (!action) return std::nullopt;
  return action->isInline() ? MacPanelFocus(MacPanelFocus::inlineControl) : MacPanelFocus(MacPanelFocus::primaryAction);
}

std::optional<MacDetailRow> MacReadinessReport::detail(MacDetailRow::Key key) const {
  for (const MacDetailRow& row : details) {
    if (row.key == key) return row;
  }
  return std::nullopt;
}

// MARK: MacReadiness

MacReadinessReport MacReadiness::report(const MacReadinessInput& input, std::string_view deviceKind) {
  // 1. The headline.
  const MacReadinessHeadline headline = decideHeadline(input);
  // 2. Its texts, tone and action.
  MacReadinessReport report{
      .headline = headline,
      .title = title(headline, deviceKind),
      .line = line(headline, input, deviceKind),
      .tone = headline.tone(),
      .menuBarSymbol = {},
      .action = action(headline),
      .details = {fromDeviceRow(input), tailscaleRow(input), xcodeRow(input), forwardingRow(input)},
  };
  // 3. A failed sync is not a signed-out account; Tailscale says why it is unusable.
  if (headline == MacReadinessHeadline::iCloudUnavailable && input.iCloudAccountAvailable != false) {
    report.title = "Couldn't reach iCloud";
    report.line = "Check iCloud sync, then try again.";
    report.action = MacReadinessAction::checkNow;
  }
  if (headline == MacReadinessHeadline::tailscaleUnavailableOnMac && input.tailscaleState) {
    switch (*input.tailscaleState) {
      case HostTailscaleState::unavailable:
        report.title = "Open Tailscale on this Mac";
        report.line = "Install or open Tailscale, then connect.";
        break;
      case HostTailscaleState::stopped:
        report.title = "Connect Tailscale on this Mac";
        report.line = "Open Tailscale and turn it on.";
        break;
      case HostTailscaleState::signedOut:
        report.title = "Sign in to Tailscale on this Mac";
        report.line = concat("Use the same Tailscale account as your ", deviceKind, ".");
        break;
      case HostTailscaleState::unknown:
      case HostTailscaleState::available:
        break;
    }
  }
  // 4. With the switch off the menu bar shows the device as not shared, unless it needs no bridge.
  report.menuBarSymbol = input.bridgeEnabled || headline == MacReadinessHeadline::directlyAvailable
                             ? std::string(headline.menuBarSymbolName())
                             : std::string("iphone.slash");
  return report;
}

}  // namespace wayferry

size_t std::hash<wayferry::MacDetailRow>::operator()(const wayferry::MacDetailRow& row) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, row.key);
  hashCombineValue(seed, row.value);
  hashCombineValue(seed, row.tone);
  return seed;
}

size_t std::hash<wayferry::MacReadinessReport>::operator()(const wayferry::MacReadinessReport& report) const noexcept {
  using wayferry::hashCombineValue;
  size_t seed = 0;
  hashCombineValue(seed, report.headline);
  hashCombineValue(seed, report.title);
  hashCombineValue(seed, report.line);
  hashCombineValue(seed, report.tone);
  hashCombineValue(seed, report.menuBarSymbol);
  hashCombineValue(seed, report.action);
  for (const auto& row : report.details) hashCombineValue(seed, row);
  return seed;
}
