#pragma once
// The tone of a status: the one thing a view needs to pick a colour and a badge symbol for it.
// Readiness logic decides tones, never colours. Tones are compared for equality only; no order
// between them is defined.

#include <cstdint>

namespace wayferry {

enum class StatusTone : std::uint8_t {
  good,     // the thing works or is confirmed
  caution,  // something needs the user's attention
  pending,  // work is under way and the user only has to wait
  neutral,  // informational, or a choice the user still has to make
};

}  // namespace wayferry
