#include "kit/probes/discovered_service_builder.hpp"

#include <gtest/gtest.h>

#include "kit/records/bonjour_service_catalog.hpp"

namespace wayferry {
namespace {

const CapturingDevice device{"device-1", "Ana's iPhone", "00008110-000A", "session-7"};

TEST(DiscoveredServiceBuilder, FillsEveryFieldFromTheCaptureAndTheDevice) {
  const std::vector<std::uint8_t> txt{6, 'a', 'u', 't', 'h', '=', '1', 0, 4, 'f', 'l', 'a', 'g'};
  const auto record = DiscoveredServiceBuilder::build("Ana", "_remotepairing._tcp.local.", txt, "Ana-iPhone.local.",
                                                      49152, device, Date(1000));
  EXPECT_EQ(record.deviceID, "device-1");
  EXPECT_EQ(record.deviceName, "Ana's iPhone");
  EXPECT_EQ(record.deviceUDID, "00008110-000A");
  EXPECT_EQ(record.serviceType, CoreDeviceServiceType::remotePairing);
  EXPECT_EQ(record.id(), "device-1|_remotepairing._tcp");
  EXPECT_EQ(record.instanceName, "Ana");
  EXPECT_EQ(record.txt, (TXTRecord{{"auth", "1"}, {"flag", std::nullopt}}));
  EXPECT_EQ(record.hostName, "Ana-iPhone.local.") << "the host name is kept as captured";
  EXPECT_EQ(record.port, 49152);
  EXPECT_TRUE(record.observedTunnelPorts.empty());
  EXPECT_EQ(record.networkSession, "session-7");
  EXPECT_EQ(record.capturedAt, Date(1000));
  EXPECT_EQ(record.revision, 0);
  EXPECT_FALSE(record.protocolVersion);
  EXPECT_FALSE(record.buildIdentity);
  EXPECT_FALSE(record.sessionID);
}

TEST(DiscoveredServiceBuilder, MissingOrDamagedTXTAndMissingEndpointAreKeptEmpty) {
  const std::vector<std::uint8_t> truncated{3, 'a', '=', '1', 9, 'x'};
  for (const auto& txt : {std::optional<std::vector<std::uint8_t>>(), std::optional(truncated)}) {
    const auto record = DiscoveredServiceBuilder::build("Ana", "_apple-mobdev2._tcp", txt, std::nullopt,
                                                        std::nullopt, CapturingDevice{"d", "n", {}, {}}, Date(0));
    EXPECT_EQ(record.serviceType, CoreDeviceServiceType::mobileDevice2);
    EXPECT_TRUE(record.txt.isEmpty());
    EXPECT_FALSE(record.hostName);
    EXPECT_FALSE(record.port);
    EXPECT_FALSE(record.deviceUDID);
  }
}

TEST(DiscoveredServiceBuilder, UnsupportedTypeFailsWithTheTextAsPassed) {
  for (const std::string type : {"_remotepairing._udp.local.", "_ssh._tcp", ""}) {
    try {
      DiscoveredServiceBuilder::build("Ana", type, std::nullopt, std::nullopt, std::nullopt, device, Date(0));
      ADD_FAILURE() << "built a record of type '" << type << "'";
    } catch (const DiscoveredServiceBuilder::BuildError& error) {
      EXPECT_EQ(error, DiscoveredServiceBuilder::BuildError::unsupportedServiceType(type));
      EXPECT_EQ(error.serviceType(), type);
    }
  }
}

TEST(LocalNetworkPermission, DenialIsClearedOnlyByResultsOrExplicitAllowance) {
  LocalNetworkPermission permission;
  permission.update(BrowserWaitReason::other("DNS-SD error Timeout (-65568)"));
  EXPECT_FALSE(permission.isDenied);
  permission.update(BrowserWaitReason(BrowserWaitReason::policyDeniedCode, "ignored"));
  EXPECT_TRUE(permission.isDenied);
  permission.update(0);
  permission.update(-1);
  permission.update(BrowserWaitReason::other("anything"));
  EXPECT_TRUE(permission.isDenied);
  permission.update(3);
  EXPECT_FALSE(permission.isDenied);
  permission.update(BrowserWaitReason::localNetworkDenied());
  permission.markAllowed();
  EXPECT_FALSE(permission.isDenied);
}

TEST(BrowserWaitReason, OnlyThePolicyDeniedCodeMeansDenied) {
  EXPECT_EQ(BrowserWaitReason(-65570, "whatever"), BrowserWaitReason::localNetworkDenied());
  EXPECT_TRUE(BrowserWaitReason(-65570, "whatever").isLocalNetworkDenied());
  EXPECT_EQ(BrowserWaitReason(-65563, "  Text as given "), BrowserWaitReason::other("  Text as given "));
  EXPECT_EQ(BrowserWaitReason::fromError(dnssd::error::policyDenied), BrowserWaitReason::localNetworkDenied());
  EXPECT_EQ(BrowserWaitReason::fromError(dnssd::error::timeout),
            BrowserWaitReason::other("DNS-SD error Timeout (-65568)"));
}

TEST(DiscoveredService, LoopbackDerivationsAndDescriptor) {
  const BonjourServiceType type("_remotepairing._tcp");
  DiscoveredService onlyLoopback{"A", type, "local.", {}, {"loopback"}};
  DiscoveredService loopbackAndWifi{"A", type, "local.", {}, {"loopback", "wifi"}};
  DiscoveredService wifi{"B", type, "local.", {}, {"wifi"}};
  DiscoveredService shouting{"C", type, "local.", {}, {"Loopback"}};
  EXPECT_TRUE(onlyLoopback.isLoopback());
  EXPECT_TRUE(loopbackAndWifi.isLoopback());  // one of its interface types is loopback
  EXPECT_TRUE((DiscoveredService{"A", type, "local.", {}, {"wifi", "loopback"}}.isLoopback()));
  EXPECT_FALSE(wifi.isLoopback());
  EXPECT_FALSE(shouting.isLoopback());
  EXPECT_FALSE((DiscoveredService{"A", type, "local.", {}, {"loopback0", " loopback"}}.isLoopback()));

  auto twice = onlyLoopback;
  const auto set = DiscoveredService::loopbackServices({onlyLoopback, loopbackAndWifi, twice, wifi});
  ASSERT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.begin()->interfaceTypes.empty());
  EXPECT_EQ(set.begin()->instanceName, "A");

  EXPECT_EQ(onlyLoopback.coreDeviceServiceType(), CoreDeviceServiceType::remotePairing);
  const DiscoveredService unknown{"X", BonjourServiceType("_wayferry-unknown._tcp"), "local.", {}, {}};
  EXPECT_FALSE(unknown.coreDeviceServiceType());
  EXPECT_EQ(unknown.descriptor(), BonjourServiceCatalog::fallbackDescriptor(unknown.serviceType));
  EXPECT_EQ(onlyLoopback.descriptor(), BonjourServiceCatalog::descriptorsByType().at(type));
}

}  // namespace
}  // namespace wayferry
