#pragma once
// Revision counters of stored records.

#include <cstdint>
#include <limits>

namespace wayferry {

// The revision a store writes when an incoming record replaces a stored copy: the larger of the
// stored revision plus one and the incoming record's own revision. The count saturates at the
// largest 64-bit value instead of wrapping.
constexpr std::int64_t nextRevision(std::int64_t stored, std::int64_t own) noexcept {
  const std::int64_t raised = stored == std::numeric_limits<std::int64_t>::max() ? stored : stored + 1;
  return raised > own ? raised : own;
}

}  // namespace wayferry
