#pragma once
// The tone of a status: the one thing a view needs to pick a colour and a badge symbol for it.
// Readiness logic decides tones, never colours. Tones are compared for equality only; no order
// between them is defined.

#include <cstdint>
#include <string_view>

namespace wayferry {

enum class StatusTone : std::uint8_t {
  good,     // the thing works or is confirmed
  caution,  // something needs the user's attention
  pending,  // work is under way and the user only has to wait
  neutral,  // informational, or a choice the user still has to make
};

// The desktop colour role a status of a tone is drawn in (text, dot, badge fill, chip tint). The
// toolkit layer maps each role to its platform's standard colour.
enum class ToneColor : std::uint8_t {
  green,      // the standard green
  orange,     // the standard orange
  secondary,  // the secondary (dimmed) foreground colour
};

constexpr ToneColor toneColor(StatusTone tone) noexcept {
  switch (tone) {
    case StatusTone::good: return ToneColor::green;
    case StatusTone::caution: return ToneColor::orange;
    case StatusTone::pending:
    case StatusTone::neutral: return ToneColor::secondary;
  }
  return ToneColor::secondary;
}

// The symbol a badge draws for a tone.
constexpr std::string_view toneSymbolName(StatusTone tone) noexcept {
  switch (tone) {
    case StatusTone::good: return "checkmark";
    case StatusTone::caution: return "exclamationmark";
    case StatusTone::pending: return "ellipsis";
    case StatusTone::neutral: return "questionmark";
  }
  return "questionmark";
}

}  // namespace wayferry
