#pragma once
// How the status views word and tone two record enumerations: a record's freshness and a TXT
// field's rotation behaviour.

#include <string_view>

#include "kit/design/status_tone.hpp"
#include "kit/records/device_service_record.hpp"
#include "kit/records/field_rotation.hpp"

namespace wayferry {

// "Current", "Getting stale", "Expired".
std::string_view statusLabel(Freshness freshness) noexcept;
// good when fresh; caution when stale or expired.
StatusTone statusTone(Freshness freshness) noexcept;

// caution for a field that rotates, good for a stable one, neutral when unknown.
StatusTone statusTone(RotationBehavior behavior) noexcept;
std::string_view statusSymbolName(RotationBehavior behavior) noexcept;

}  // namespace wayferry
