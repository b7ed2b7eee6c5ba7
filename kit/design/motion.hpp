#pragma once
// Animation timings shared by the status views, and the rule that decides whether a change of the
// panel's headline is animated.

#include <chrono>
#include <cstdint>
#include <optional>

namespace wayferry {

struct Animation {
  enum class Curve : std::uint8_t { easeOut };

  Curve curve = Curve::easeOut;
  std::chrono::milliseconds duration{0};

  friend bool operator==(const Animation&, const Animation&) = default;
};

struct WayferryMotion {
  WayferryMotion() = delete;

  static constexpr Animation press{Animation::Curve::easeOut, std::chrono::milliseconds(160)};
  static constexpr Animation standard{Animation::Curve::easeOut, std::chrono::milliseconds(220)};
  static constexpr Animation emphasis{Animation::Curve::easeOut, std::chrono::milliseconds(280)};

  // A headline change is animated with `emphasis` only once the panel has seen a first change since
  // it opened, and never while Reduce Motion is on; nullopt means the change is applied at once.
  static constexpr std::optional<Animation> headlineAnimation(bool hasSeenFirstChange, bool reduceMotion) noexcept {
    if (hasSeenFirstChange && !reduceMotion) return emphasis;
    return std::nullopt;
  }
};

}  // namespace wayferry
