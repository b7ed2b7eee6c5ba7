#pragma once
// Size constants of the status views, in points (device-independent pixels at scale 1).

namespace wayferry {

struct WayferryMetrics {
  WayferryMetrics() = delete;

  static constexpr double panelHorizontalInset = 14;
  static constexpr double chipCornerRadius = 7;
  static constexpr double panelVerticalInset = 10;
  static constexpr double cardCornerRadius = 14;
  static constexpr double detailLabelWidth = 84;
};

// What a value chip is made of: its text inset, corner radius and the opacity of its fill.
struct ValueChipStyle {
  ValueChipStyle() = delete;

  static constexpr double horizontalInset = 6;
  static constexpr double verticalInset = 2;
  static constexpr double cornerRadius = 7;
  static constexpr double fillOpacity = 0.12;
};

// A status badge: a circle with the tone's symbol at 0.45 of its size; the circle is solid for
// `good` and faint (16%) for the other tones.
struct StatusBadgeStyle {
  StatusBadgeStyle() = delete;

  static constexpr double symbolScale = 0.45;
  static constexpr double faintFillOpacity = 0.16;
};

// The button styles: pressed buttons shrink slightly unless Reduce Motion is on; busy buttons dim.
struct ActionButtonStyle {
  ActionButtonStyle() = delete;

  static constexpr double pressedScale = 0.975;
  static constexpr double pressedCardOpacity = 0.9;
  static constexpr double busyOpacity = 0.6;
  static constexpr double horizontalInset = 18;
  static constexpr double verticalInset = 11;
  static constexpr double secondaryFillOpacity = 0.12;
  static constexpr double secondaryBorderOpacity = 0.35;

  static constexpr double scale(bool isPressed, bool reduceMotion) noexcept {
    return isPressed && !reduceMotion ? pressedScale : 1.0;
  }
};

}  // namespace wayferry
