#pragma once
// Small helpers shared by the readiness enumerations, whose text value is the case name, and by the
// fixtures that are chosen by name on the command line.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wayferry {

// The case among `values` whose rawValue() is exactly `rawValue` (letter case counts); nullopt when
// there is none.
template <typename Enum, typename Values>
std::optional<Enum> caseWithRawValue(const Values& values, std::string_view rawValue) noexcept {
  for (auto value : values) {
    if (Enum(value).rawValue() == rawValue) return Enum(value);
  }
  return std::nullopt;
}

// The element right after the first element equal to `flag` in a process's arguments (the program
// path included); nullopt when the flag is missing or is the last element. Only the first
// occurrence counts: later ones are never looked at.
inline std::optional<std::string_view> launchArgumentValue(std::span<const std::string> arguments,
                                                           std::string_view flag) noexcept {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != flag) continue;
    if (i + 1 == arguments.size()) return std::nullopt;
    return arguments[i + 1];
  }
  return std::nullopt;
}

}  // namespace wayferry
