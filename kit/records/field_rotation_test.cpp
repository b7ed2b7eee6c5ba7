#include "kit/records/field_rotation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wayferry {
namespace {

const auto RP = CoreDeviceServiceType::remotePairing;
const auto MD = CoreDeviceServiceType::mobileDevice2;

TEST(FieldRotation, BehaviorByNormalisedKey) {
  struct Case {
    const char* key;
    RotationBehavior expected;
  };
  const std::vector<Case> cases = {
      {"authTag", RotationBehavior::rotates},   {"AUTHTAG", RotationBehavior::rotates},
      {"authtag#2", RotationBehavior::rotates}, {"Identifier", RotationBehavior::rotates},
      {"Flags", RotationBehavior::stable},      {"ver", RotationBehavior::stable},
      {"minVer#x#y", RotationBehavior::stable}, {"model", RotationBehavior::unknown},
      {"", RotationBehavior::unknown},          {"#authtag", RotationBehavior::unknown},
      {"authtag2", RotationBehavior::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FieldRotation::behavior(c.key), c.expected);
  }
}

TEST(FieldRotation, NotesPerKeyAndServiceType) {
  const std::string uuidNote = "Same UUID as the service instance name \u2014 your Mac must advertise both as one value.";
  const std::string authNote = "Session credential. A stale one makes Xcode report the tunnel as unavailable.";
  const std::string constantsNote = "Protocol version constants, not session state.";
  struct Case {
    const char* key;
    CoreDeviceServiceType type;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Identifier", RP, uuidNote},   {"Identifier", MD, std::nullopt}, {"authTag#1", MD, authNote},
      {"authtag", RP, authNote},      {"minver", RP, constantsNote},    {"minver", MD, constantsNote},
      {"FLAGS", MD, constantsNote},   {"model", RP, std::nullopt},      {"", MD, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(FieldRotation::note(c.key, c.type), c.expected);
  }
  EXPECT_EQ(FieldRotation::instanceNameNote(RP),
            "Session state. It rotates independently of any Wi-Fi setting, so there is nothing to pin it to.");
  EXPECT_EQ(FieldRotation::instanceNameNote(MD),
            "Encodes the Wi-Fi MAC address and link-local address. Turning off Private Wi-Fi Address for a network "
            "pins the MAC half \u2014 it does not stop RemotePairing rotating.");
}

TEST(RotationBehavior, LabelsExplanationsAndRawValues) {
  EXPECT_EQ(RotationBehavior(RotationBehavior::rotates).label(), "Rotates");
  EXPECT_EQ(RotationBehavior(RotationBehavior::stable).label(), "Held steady");
  EXPECT_EQ(RotationBehavior(RotationBehavior::unknown).label(), "Not measured");
  EXPECT_EQ(RotationBehavior(RotationBehavior::unknown).explanation(),
            "Wayferry has no hardware observation for this field, so it makes no claim about it.");
  for (const char* raw : {"rotates", "stable", "unknown"}) {
    const auto behavior = RotationBehavior::fromRawValue(raw);
    ASSERT_TRUE(behavior.has_value()) << raw;
    EXPECT_EQ(behavior->rawValue(), raw);
  }
  EXPECT_EQ(RotationBehavior::fromRawValue("Rotates"), std::nullopt);
}

TEST(ServiceOrigin, LoopbackOnlyForTheExactWord) {
  EXPECT_TRUE(ServiceOrigin::isLoopback({"wifi", "loopback"}));
  EXPECT_FALSE(ServiceOrigin::isLoopback({}));
  EXPECT_FALSE(ServiceOrigin::isLoopback({"Loopback"}));
  EXPECT_FALSE(ServiceOrigin::isLoopback({"loopback0"}));
  EXPECT_FALSE(ServiceOrigin::isLoopback({"wifi loopback"}));
}

}  // namespace
}  // namespace wayferry
