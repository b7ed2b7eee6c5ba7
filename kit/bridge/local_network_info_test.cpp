#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/bridge/bridge_status.hpp"
#include "kit/bridge/local_network_info.hpp"

namespace wayferry {
namespace {

using Address = LocalNetworkInfo::InterfaceAddress;

TEST(LocalNetworkInfoTest, ChoosesThePreferredInterfaceElseTheFirstNonLoopback) {
  struct Case {
    const char* name;
    std::vector<Address> addresses;
    std::string preferred;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"preferred wins over earlier interfaces",
       {{"lo", "127.0.0.1"}, {"utun3", "100.64.0.9"}, {"en0", "192.168.1.20"}},
       "en0",
       "192.168.1.20"},
      {"first of two preferred addresses", {{"en0", "10.0.0.2"}, {"en0", "10.0.0.3"}}, "en0", "10.0.0.2"},
      {"preferred missing: first candidate of any kind",
       {{"lo", "127.0.0.1"}, {"utun3", "100.64.0.9"}, {"en1", "192.168.1.20"}},
       "en0",
       "100.64.0.9"},
      {"link-local counts", {{"en5", "169.254.3.4"}, {"en1", "192.168.1.2"}}, "en5", "169.254.3.4"},
      {"name match is case-sensitive", {{"en1", "10.1.1.1"}, {"EN0", "10.2.2.2"}}, "en0", "10.1.1.1"},
      {"loopback on the preferred interface is skipped",
       {{"en0", "127.0.0.2"}, {"en2", "10.9.9.9"}},
       "en0",
       "10.9.9.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalNetworkInfo::chooseIPv4Address(c.addresses, c.preferred), c.expected) << c.name;
  }
}

TEST(LocalNetworkInfoTest, OnlyLoopbackIsUnsupported) {
  for (const auto& addresses : {std::vector<Address>{}, std::vector<Address>{{"lo", "127.0.0.1"}, {"en0", "127.1.2.3"}}}) {
    try {
      LocalNetworkInfo::chooseIPv4Address(addresses, "en0");
      ADD_FAILURE() << "no error";
    } catch (const BridgeError& error) {
      EXPECT_EQ(error, BridgeError::unsupportedHost("no non-loopback IPv4 address found"));
    }
  }
}

TEST(LocalNetworkInfoTest, FindsTheDefaultRouteInterface) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string table = header +
                            "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                            "eth9\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
                            "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                            "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                            "eth2\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(LocalNetworkInfo::defaultRouteInterface(table), "eth0");
  EXPECT_EQ(LocalNetworkInfo::defaultRouteInterface(header + "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"),
            std::nullopt);
  EXPECT_EQ(LocalNetworkInfo::defaultRouteInterface(""), std::nullopt);
}

TEST(LocalNetworkInfoTest, ReadsThisMachinesInterfaces) {
  // Loopback always carries 127.0.0.1 here; the real choice agrees with the pure one.
  const auto addresses = LocalNetworkInfo::ipv4Addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), Address{"lo", "127.0.0.1"}), addresses.end());
  const auto preferred = LocalNetworkInfo::defaultRouteInterface().value_or("en0");
  try {
    const auto chosen = LocalNetworkInfo::chooseIPv4Address(addresses, preferred);
    EXPECT_EQ(LocalNetworkInfo::primaryIPv4Address(preferred), chosen);
    EXPECT_FALSE(chosen.starts_with("127."));
  } catch (const BridgeError&) {
    EXPECT_THROW(LocalNetworkInfo::primaryIPv4Address(preferred), BridgeError);
  }
}

}  // namespace
}  // namespace wayferry
