#include "kit/probes/port_scan_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wayferry {
namespace {

TEST(PortScanPlan, EphemeralCoversTheDynamicRangeWithoutExcludedPorts) {
  const auto all = PortScanPlan::ephemeral({});
  ASSERT_EQ(all.ports.size(), 16384u);
  EXPECT_EQ(all.ports.front(), 49152);
  EXPECT_EQ(all.ports.back(), 65535);
  EXPECT_TRUE(std::is_sorted(all.ports.begin(), all.ports.end()));
  EXPECT_EQ(all.timeoutPerPort, 0.4);
  EXPECT_EQ(all.maxConcurrent, 64);

  const auto fewer = PortScanPlan::ephemeral({62078, 49594, 80, 49151});
  EXPECT_EQ(fewer.ports.size(), 16382u);
  EXPECT_EQ(std::count(fewer.ports.begin(), fewer.ports.end(), 62078), 0);
  EXPECT_EQ(std::count(fewer.ports.begin(), fewer.ports.end(), 49594), 0);
  EXPECT_EQ(fewer.ports.front(), 49152);
}

TEST(PortScanPlan, ExplicitPortsAreDistinctRealSortedAndNotExcluded) {
  const PortScanPlan plan({65536, 0, -5, 80, 80, 443}, {443});
  EXPECT_EQ(plan.ports, std::vector<std::int64_t>{80});
  EXPECT_EQ(PortScanPlan({62078, 1, 65535, 1}, {}).ports, (std::vector<std::int64_t>{1, 62078, 65535}));

  const PortScanPlan empty({}, {});
  EXPECT_TRUE(empty.ports.empty());
  EXPECT_EQ(empty.timeoutPerPort, 0.4);
  EXPECT_EQ(empty.maxConcurrent, 64);
}

TEST(PortScanPlan, EqualityComparesEveryFieldAndNaNEqualsNothing) {
  PortScanPlan a({1, 2}, {}), b({1, 2}, {});
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<PortScanPlan>{}(a), std::hash<PortScanPlan>{}(b));
  b.maxConcurrent = 65;
  EXPECT_NE(a, b);
  b = a;
  b.ports = {2, 1};
  EXPECT_NE(a, b);
  a.timeoutPerPort = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(a, a);
}

TEST(PortClassifier, AdvertisedPortsComeBeforeTheLockdownPort) {
  using C = OpenPortClassification;
  struct Case {
    std::int64_t port;
    std::optional<std::int64_t> remotePairing, mobileDevice;
    C expected;
  };
  const Case cases[] = {
      {62078, 62078, 62078, C::remotePairing}, {62078, std::nullopt, std::nullopt, C::lockdown},
      {62078, std::nullopt, 62078, C::mobileDevice}, {49152, 49152, 49153, C::remotePairing},
      {49153, 49152, 49153, C::mobileDevice},       {5000, 49152, 49153, C::tunnelCandidate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortClassifier::classify(c.port, c.remotePairing, c.mobileDevice), c.expected) << c.port;
  }
}

TEST(PortClassifier, TunnelCandidatesAreSortedWithDuplicatesKept) {
  EXPECT_EQ(PortClassifier::tunnelCandidates({5, 3, 5, 62078}, 3, std::nullopt), (std::vector<std::int64_t>{5, 5}));
  EXPECT_EQ(PortClassifier::tunnelCandidates({9, 7, 8}, std::nullopt, 8), (std::vector<std::int64_t>{7, 9}));
}

}  // namespace
}  // namespace wayferry
