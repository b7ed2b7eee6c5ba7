#include "kit/records/bonjour_service_catalog.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace wayferry {
namespace {

TEST(BonjourServiceType, Normalisation) {
  struct Case {
    const char* text;
    const char* rawValue;
  };
  const std::vector<Case> cases = {
      {"_ssh._tcp", "_ssh._tcp"},
      {"_ssh._tcp.", "_ssh._tcp"},
      {"_ssh._tcp.local.", "_ssh._tcp"},
      {"_ssh._tcp..local..", "_ssh._tcp"},  // dots before ".local" go too
      {"_ssh._tcp.local.local.", "_ssh._tcp.local"},
      {"_SSH._TCP.LOCAL.", "_SSH._TCP.LOCAL"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BonjourServiceType(c.text).rawValue(), c.rawValue);
  }
  EXPECT_EQ(BonjourServiceType::fromRawValue(""), std::nullopt);
  EXPECT_EQ(BonjourServiceType::fromRawValue("."), BonjourServiceType(""));
  EXPECT_EQ(BonjourServiceType::fromRawValue("_ssh._tcp.local."), BonjourServiceType("_ssh._tcp"));
  EXPECT_NE(BonjourServiceType("_SSH._tcp"), BonjourServiceType("_ssh._tcp"));
  EXPECT_LT(BonjourServiceType("_a._tcp"), BonjourServiceType("_b._tcp"));
}

TEST(BonjourServiceType, CoreDeviceTypesTransportAndLeadingLabel) {
  EXPECT_EQ(BonjourServiceType(CoreDeviceServiceType::mobileDevice2), BonjourServiceType::mobileDevice2());
  EXPECT_EQ(BonjourServiceType::coreDeviceTypes(),
            (std::vector{BonjourServiceType::remotePairing(), BonjourServiceType::mobileDevice2()}));
  EXPECT_EQ(BonjourServiceType("_remotepairing._tcp.local.").coreDeviceType(), CoreDeviceServiceType::remotePairing);
  EXPECT_EQ(BonjourServiceType("_ssh._tcp").coreDeviceType(), std::nullopt);

  struct Case {
    const char* type;
    const char* transport;
    const char* leadingLabel;
  };
  const std::vector<Case> cases = {
      {"_sleep-proxy._udp", "udp", "_sleep-proxy"},
      {"_ssh._tcp", "tcp", "_ssh"},
      {"_noproto", "tcp", "_noproto"},
      {"._tcp", "tcp", "_tcp"},
      {"a..b", "tcp", "a"},
      {"_udp", "tcp", "_udp"},
      {"", "tcp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const BonjourServiceType type(c.type);
    EXPECT_EQ(type.transport(), c.transport);
    EXPECT_EQ(type.leadingLabel(), c.leadingLabel);
  }
}

TEST(BonjourServiceType, CodingAsSingleText) {
  const BonjourServiceType type("_ssh._tcp");
  EXPECT_EQ(type.toJSON(), Json("_ssh._tcp"));
  EXPECT_EQ(BonjourServiceType::fromJSON(Json("_ssh._tcp.local.")), type);
  EXPECT_THROW(BonjourServiceType::fromJSON(Json("")), DecodingError);
  EXPECT_THROW(BonjourServiceType::fromJSON(Json(3)), DecodingError);
}

TEST(BonjourServiceCatalog, TableShape) {
  const auto& rows = BonjourServiceCatalog::descriptors();
  ASSERT_EQ(rows.size(), 28u);
  std::set<std::string> types;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].type.rawValue());
    EXPECT_TRUE(types.insert(rows[i].type.rawValue()).second) << "duplicate type";
    EXPECT_EQ(rows[i].isCoreDevice, i < 2);
    EXPECT_EQ(BonjourServiceCatalog::sortIndex(rows[i].type), i);
    EXPECT_EQ(BonjourServiceCatalog::descriptor(rows[i].type), rows[i]);
  }
  EXPECT_EQ(BonjourServiceCatalog::descriptorsByType().size(), 28u);
  EXPECT_EQ(BonjourServiceCatalog::knownTypes().front(), BonjourServiceType::remotePairing());
  EXPECT_EQ(BonjourServiceCatalog::knownTypes().back(), BonjourServiceType("_homekit._tcp"));
  EXPECT_EQ(&BonjourServiceCatalog::descriptors(), &BonjourServiceCatalog::descriptors());

  // Categories appear in declaration order down the table.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LE(static_cast<int>(rows[i - 1].category), static_cast<int>(rows[i].category));
  }
}

TEST(BonjourServiceCatalog, SampleRowsVerbatim) {
  const std::vector<BonjourServiceDescriptor> expected = {
      {BonjourServiceType("_remotepairing._tcp"), "Xcode RemotePairing",
       "Advertised by an iPhone or iPad so Xcode can open its secure development tunnel. This is the record "
       "Wayferry carries to your Mac.",
       "hammer.fill", BonjourServiceCategory::development, true},
      {BonjourServiceType("_ssh._tcp"), "SSH", "A machine offering remote shell access on port 22.", "terminal.fill",
       BonjourServiceCategory::development, false},
      {BonjourServiceType("_googlecast._tcp"), "Chromecast",
       "A Google Cast receiver \u2014 a Chromecast, an Android TV, or a Cast-enabled speaker.", "tv.badge.wifi",
       BonjourServiceCategory::mediaAndDisplay, false},
      {BonjourServiceType("_sleep-proxy._udp"), "Sleep Proxy",
       "A device answering on behalf of sleeping machines so they can be woken on demand.", "powersleep",
       BonjourServiceCategory::network, false},
  };
  for (const auto& row : expected) {
    SCOPED_TRACE(row.type.rawValue());
    EXPECT_EQ(BonjourServiceCatalog::descriptor(row.type), row);
  }
  EXPECT_EQ(BonjourServiceCatalog::sortIndex(BonjourServiceType("_googlecast._tcp")), 15u);
  EXPECT_EQ(BonjourServiceCatalog::descriptor(BonjourServiceType("_ssh._tcp.local.")),
            BonjourServiceCatalog::descriptors()[2]);
}

TEST(BonjourServiceCatalog, UnknownTypesGetTheFallback) {
  struct Case {
    const char* type;
    const char* displayName;
  };
  const std::vector<Case> cases = {
      {"_foo._tcp", "foo"}, {"__double._tcp", "_double"}, {"plain", "plain"}, {"", ""}, {"_SSH._tcp", "SSH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const BonjourServiceType type(c.type);
    const BonjourServiceDescriptor descriptor = BonjourServiceCatalog::descriptor(type);
    EXPECT_EQ(descriptor, BonjourServiceCatalog::fallbackDescriptor(type));
    EXPECT_EQ(descriptor.type, type);
    EXPECT_EQ(descriptor.displayName, c.displayName);
    EXPECT_EQ(descriptor.summary,
              "A service type Wayferry does not have a description for. The raw type is " + type.rawValue() + ".");
    EXPECT_EQ(descriptor.symbolName, "questionmark.circle");
    EXPECT_EQ(descriptor.category, BonjourServiceCategory::network);
    EXPECT_FALSE(descriptor.isCoreDevice);
    EXPECT_EQ(BonjourServiceCatalog::sortIndex(type), 28u);
  }
}

TEST(BonjourServiceCategory, TitlesAndRawValues) {
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"development", "Development"},         {"appleContinuity", "Apple Continuity"},
      {"mediaAndDisplay", "Media & Display"}, {"filesAndSharing", "Files & Sharing"},
      {"printingAndScanning", "Printing & Scanning"}, {"network", "Network"},
  };
  ASSERT_EQ(BonjourServiceCategory::allCases.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const BonjourServiceCategory category = BonjourServiceCategory::allCases[i];
    EXPECT_EQ(category.rawValue(), expected[i].first);
    EXPECT_EQ(category.title(), expected[i].second);
    EXPECT_EQ(BonjourServiceCategory::fromRawValue(expected[i].first), category);
  }
  EXPECT_EQ(BonjourServiceCategory::fromRawValue("Network"), std::nullopt);
}

}  // namespace
}  // namespace wayferry
