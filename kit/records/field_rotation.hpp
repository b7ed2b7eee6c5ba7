#pragma once
// Which parts of a captured advertisement change over time, as explained to the user on the
// device, and whether a discovered service came over the loopback interface.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/records/device_service_record.hpp"

namespace wayferry {

class RotationBehavior {
public:
  enum Value : std::uint8_t { rotates, stable, unknown };

  constexpr RotationBehavior(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  std::string_view rawValue() const noexcept;  // the case name
  std::string_view label() const noexcept;
  std::string_view explanation() const noexcept;
  static std::optional<RotationBehavior> fromRawValue(std::string_view rawValue) noexcept;

private:
  Value value_;
};

class FieldRotation {
public:
  FieldRotation() = delete;

  // Keys are compared lower-cased and cut at the first "#".
  static RotationBehavior behavior(std::string_view key);
  static std::optional<std::string> note(std::string_view key, CoreDeviceServiceType serviceType);
  static std::string instanceNameNote(CoreDeviceServiceType serviceType);
};

class ServiceOrigin {
public:
  ServiceOrigin() = delete;

  // True when one interface type is exactly "loopback".
  static bool isLoopback(const std::vector<std::string>& interfaceTypes);
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::RotationBehavior> {
  size_t operator()(wayferry::RotationBehavior behavior) const noexcept {
    return std::hash<std::string_view>{}(behavior.rawValue());
  }
};
