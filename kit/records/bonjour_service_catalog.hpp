#pragma once
// Human descriptions of the Bonjour service types a device may see on its network, and the
// normalised service type text used as a key by device-side discovery.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/core/json.hpp"
#include "kit/records/device_service_record.hpp"

namespace wayferry {

// A service type with trailing dots and one ".local" suffix removed; letter case is kept.
class BonjourServiceType {
public:
  // Normalises any text; never fails. A text of dots only becomes the empty type.
  explicit BonjourServiceType(std::string_view text);
  explicit BonjourServiceType(CoreDeviceServiceType coreDeviceType);

  // nullopt for the empty text; otherwise the normalised type.
  static std::optional<BonjourServiceType> fromRawValue(std::string_view rawValue);

  static const BonjourServiceType& remotePairing();
  static const BonjourServiceType& mobileDevice2();
  // "_remotepairing._tcp" and "_apple-mobdev2._tcp", in that order.
  static std::vector<BonjourServiceType> coreDeviceTypes();

  const std::string& rawValue() const noexcept { return rawValue_; }
  std::optional<CoreDeviceServiceType> coreDeviceType() const noexcept;
  // "udp" when the type ends with "._udp", else "tcp".
  std::string_view transport() const noexcept;
  // The first non-empty dot-separated piece, or the whole text when there is none.
  std::string leadingLabel() const;

  // Coding as a single text; decoding refuses the empty text (DecodingError).
  Json toJSON() const { return rawValue_; }
  static BonjourServiceType fromJSON(const Json& json);

  friend bool operator==(const BonjourServiceType&, const BonjourServiceType&) = default;
  friend auto operator<=>(const BonjourServiceType&, const BonjourServiceType&) = default;

private:
  std::string rawValue_;
};

class BonjourServiceCategory {
public:
  enum Value : std::uint8_t {
    development,
    appleContinuity,
    mediaAndDisplay,
    filesAndSharing,
    printingAndScanning,
    network,
  };

  constexpr BonjourServiceCategory(Value value) noexcept : value_(value) {}
  constexpr operator Value() const noexcept { return value_; }

  static constexpr std::array<Value, 6> allCases{development,     appleContinuity,     mediaAndDisplay,
                                                 filesAndSharing, printingAndScanning, network};

  std::string_view rawValue() const noexcept;  // the case name
  std::string_view title() const noexcept;
  static std::optional<BonjourServiceCategory> fromRawValue(std::string_view rawValue) noexcept;

private:
  Value value_;
};

struct BonjourServiceDescriptor {
  BonjourServiceType type;
  std::string displayName;
  std::string summary;
  std::string symbolName;
  BonjourServiceCategory category;
  bool isCoreDevice;

  friend bool operator==(const BonjourServiceDescriptor&, const BonjourServiceDescriptor&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::BonjourServiceType> {
  size_t operator()(const wayferry::BonjourServiceType& type) const noexcept {
    return std::hash<std::string>{}(type.rawValue());
  }
};

template <>
struct std::hash<wayferry::BonjourServiceCategory> {
  size_t operator()(wayferry::BonjourServiceCategory category) const noexcept {
    return std::hash<std::string_view>{}(category.rawValue());
  }
};

template <>
struct std::hash<wayferry::BonjourServiceDescriptor> {
  size_t operator()(const wayferry::BonjourServiceDescriptor& descriptor) const noexcept;
};

namespace wayferry {

class BonjourServiceCatalog {
public:
  BonjourServiceCatalog() = delete;

  // The known types, in display order; built once and shared.
  static const std::vector<BonjourServiceDescriptor>& descriptors();
  static const std::unordered_map<BonjourServiceType, BonjourServiceDescriptor>& descriptorsByType();

  // The known descriptor of `type`, or its fallback.
  static BonjourServiceDescriptor descriptor(const BonjourServiceType& type);
  // A generic description made from the type's text.
  static BonjourServiceDescriptor fallbackDescriptor(const BonjourServiceType& type);
  static std::vector<BonjourServiceType> knownTypes();
  // Position of the type in `descriptors()`, or the number of rows when unknown.
  static std::size_t sortIndex(const BonjourServiceType& type);
};

}  // namespace wayferry
