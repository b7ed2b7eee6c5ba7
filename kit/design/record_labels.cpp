#include "kit/design/record_labels.hpp"

namespace wayferry {

std::string_view statusLabel(Freshness freshness) noexcept {
  switch (freshness) {
    case Freshness::fresh: return "Current";
    case Freshness::stale: return "Getting stale";
    case Freshness::expired: return "Expired";
  }
  return "Expired";
}

StatusTone statusTone(Freshness freshness) noexcept {
  return freshness == Freshness::fresh ? StatusTone::good : StatusTone::caution;
}

StatusTone statusTone(RotationBehavior behavior) noexcept {
  switch (behavior) {
    case RotationBehavior::rotates: return StatusTone::caution;
    case RotationBehavior::stable: return StatusTone::good;
    case RotationBehavior::unknown: return StatusTone::neutral;
  }
  return StatusTone::neutral;
}

std::string_view statusSymbolName(RotationBehavior behavior) noexcept {
  switch (behavior) {
    case RotationBehavior::rotates: return "arrow.triangle.2.circlepath";
    case RotationBehavior::stable: return "link";
    case RotationBehavior::unknown: return "questionmark";
  }
  return "questionmark";
}

}  // namespace wayferry
