#pragma once
// The Mac panel's readiness report: one headline of sixteen with its title and line, a tone, the
// menu-bar symbol, at most one suggested action and four detail rows. MacReadiness::report is a
// pure, total function of the input and the device-kind word ("iPhone" or "iPad"), so the label,
// the panel and the host status publication always agree however often they call it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/design/status_tone.hpp"
#include "kit/readiness/mac_readiness_headline.hpp"
#include "kit/readiness/mac_readiness_input.hpp"

namespace wayferry {

class MacReadinessAction {
public:
  // The last three are answered with an inline control (a picker), not a button.
  enum Value : std::uint8_t {
    checkNow,
    turnOn,
    tryAgain,
    openSystemSettings,
    openTailscale,
    choosePeerInline,
    choosePairedDeviceInline,
    chooseDeviceInline,
  };

  constexpr MacReadinessAction(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  std::string_view rawValue() const noexcept;
  static std::optional<MacReadinessAction> fromRawValue(std::string_view rawValue) noexcept;

  // The button caption; "" for the inline actions.
  std::string_view title() const noexcept;
  bool isInline() const noexcept;

private:
  Value value_;
};

// The panel control that takes keyboard focus when the panel opens.
class MacPanelFocus {
public:
  enum Value : std::uint8_t { primaryAction, inlineControl, bridgeSwitch };

  constexpr MacPanelFocus(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 3> allCases{primaryAction, inlineControl, bridgeSwitch};

  std::string_view rawValue() const noexcept;
  static std::optional<MacPanelFocus> fromRawValue(std::string_view rawValue) noexcept;

private:
  Value value_;
};

struct MacDetailRow {
  // The row labels are the text values; the first is fixed whatever the device kind.
  class Key {
  public:
    enum Value : std::uint8_t { fromDevice, tailscale, xcode, forwarding };

    constexpr Key(Value value) noexcept : value_(value) {}
    constexpr operator Value() const noexcept { return value_; }

    static constexpr std::array<Value, 4> allCases{fromDevice, tailscale, xcode, forwarding};

    // "From iPhone", "Tailscale", "Xcode", "Forwarding".
    std::string_view rawValue() const noexcept;
    static std::optional<Key> fromRawValue(std::string_view rawValue) noexcept;

  private:
    Value value_;
  };

  Key key;  // the row's identity
  std::string value;
  StatusTone tone;

  friend bool operator==(const MacDetailRow&, const MacDetailRow&) = default;
};

struct MacReadinessReport {
  MacReadinessHeadline headline;
  std::string title;
  std::optional<std::string> line;  // the sentence under the title
  StatusTone tone;                  // always headline.tone()
  std::string menuBarSymbol;
  std::optional<MacReadinessAction> action;
  std::vector<MacDetailRow> details;  // fromDevice, tailscale, xcode, forwarding

  // readyToTurnOn focuses the bridge switch; otherwise an inline action its control, any other
  // action its button, and no action nothing.
  std::optional<MacPanelFocus> preferredFocus() const noexcept;
  // The first row with this key.
  std::optional<MacDetailRow> detail(MacDetailRow::Key key) const;

  friend bool operator==(const MacReadinessReport&, const MacReadinessReport&) = default;
};

class MacReadiness {
public:
  MacReadiness() = delete;

  // Longest bridge error, in user-perceived characters, that the bridgeError line shows.
  static constexpr std::size_t maximumErrorLineLength = 90;

  static MacReadinessReport report(const MacReadinessInput& input, std::string_view deviceKind);
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::MacReadinessAction> {
  size_t operator()(wayferry::MacReadinessAction action) const noexcept {
    return std::hash<std::string_view>{}(action.rawValue());
  }
};

template <>
struct std::hash<wayferry::MacPanelFocus> {
  size_t operator()(wayferry::MacPanelFocus focus) const noexcept {
    return std::hash<std::string_view>{}(focus.rawValue());
  }
};

template <>
struct std::hash<wayferry::MacDetailRow::Key> {
  size_t operator()(wayferry::MacDetailRow::Key key) const noexcept {
    return std::hash<std::string_view>{}(key.rawValue());
  }
};

template <>
struct std::hash<wayferry::MacDetailRow> {
  size_t operator()(const wayferry::MacDetailRow& row) const noexcept;
};

template <>
struct std::hash<wayferry::MacReadinessReport> {
  size_t operator()(const wayferry::MacReadinessReport& report) const noexcept;
};
