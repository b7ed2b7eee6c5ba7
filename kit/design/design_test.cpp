#include <gtest/gtest.h>

#include "kit/design/metrics.hpp"
#include "kit/design/motion.hpp"
#include "kit/design/record_labels.hpp"
#include "kit/design/status_tone.hpp"

namespace wayferry {
namespace {

TEST(StatusToneTest, ColourAndSymbolPerTone) {
  struct Case {
    StatusTone tone;
    ToneColor color;
    std::string_view symbol;
  };
  const Case cases[] = {
      {StatusTone::good, ToneColor::green, "checkmark"},
      {StatusTone::caution, ToneColor::orange, "exclamationmark"},
      {StatusTone::pending, ToneColor::secondary, "ellipsis"},
      {StatusTone::neutral, ToneColor::secondary, "questionmark"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toneColor(c.tone), c.color) << c.symbol;
    EXPECT_EQ(toneSymbolName(c.tone), c.symbol);
  }
  // Pending and neutral share a colour; only the badge symbol tells them apart.
  EXPECT_EQ(toneColor(StatusTone::pending), toneColor(StatusTone::neutral));
  EXPECT_NE(toneSymbolName(StatusTone::pending), toneSymbolName(StatusTone::neutral));
}

TEST(MotionTest, HeadlineIsAnimatedOnlyAfterAFirstChangeWithMotionAllowed) {
  EXPECT_EQ(WayferryMotion::headlineAnimation(false, false), std::nullopt);
  EXPECT_EQ(WayferryMotion::headlineAnimation(false, true), std::nullopt);
  EXPECT_EQ(WayferryMotion::headlineAnimation(true, true), std::nullopt);
  const auto animated = WayferryMotion::headlineAnimation(true, false);
  ASSERT_TRUE(animated.has_value());
  EXPECT_EQ(*animated, WayferryMotion::emphasis);
  EXPECT_EQ(animated->duration, std::chrono::milliseconds(280));
  EXPECT_EQ(animated->curve, Animation::Curve::easeOut);
  EXPECT_EQ(WayferryMotion::press.duration, std::chrono::milliseconds(160));
  EXPECT_EQ(WayferryMotion::standard.duration, std::chrono::milliseconds(220));
}

TEST(MotionTest, PressedScaleHonoursReduceMotion) {
  EXPECT_EQ(ActionButtonStyle::scale(true, false), 0.975);
  EXPECT_EQ(ActionButtonStyle::scale(true, true), 1.0);
  EXPECT_EQ(ActionButtonStyle::scale(false, false), 1.0);
}

TEST(RecordLabelsTest, FreshnessAndRotationWording) {
  EXPECT_EQ(statusLabel(Freshness::fresh), "Current");
  EXPECT_EQ(statusLabel(Freshness::stale), "Getting stale");
  EXPECT_EQ(statusLabel(Freshness::expired), "Expired");
  EXPECT_EQ(statusTone(Freshness::fresh), StatusTone::good);
  EXPECT_EQ(statusTone(Freshness::stale), StatusTone::caution);
  EXPECT_EQ(statusTone(Freshness::expired), StatusTone::caution);

  EXPECT_EQ(statusTone(RotationBehavior::rotates), StatusTone::caution);
  EXPECT_EQ(statusTone(RotationBehavior::stable), StatusTone::good);
  EXPECT_EQ(statusTone(RotationBehavior::unknown), StatusTone::neutral);
  EXPECT_EQ(statusSymbolName(RotationBehavior::rotates), "arrow.triangle.2.circlepath");
  EXPECT_EQ(statusSymbolName(RotationBehavior::stable), "link");
  EXPECT_EQ(statusSymbolName(RotationBehavior::unknown), "questionmark");
}

}  // namespace
}  // namespace wayferry
