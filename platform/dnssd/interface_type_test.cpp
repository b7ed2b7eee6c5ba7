// Interface type names of browse results, read from a sysfs-like folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/dnssd/avahi_backend.hpp"

namespace wayferry::avahi {
namespace {

TEST(InterfaceTypeName, LoopbackFlagThenWirelessFolderElseWired) {
  const auto root = std::filesystem::temp_directory_path() / ("wayferry-sysnet-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto make = [&](const std::string& name, const std::string& flags, bool wireless) {
    std::filesystem::create_directories(root / name);
    std::ofstream(root / name / "flags") << flags << "\n";
    if (wireless) std::filesystem::create_directories(root / name / "wireless");
  };
  make("lo", "0x9", false);
  make("wlan0", "0x1003", true);
  make("eth0", "0x1003", false);
  make("odd", "garbage", true);

  EXPECT_EQ(interfaceTypeName("lo", root), "loopback");
  EXPECT_EQ(interfaceTypeName("wlan0", root), "wifi");
  EXPECT_EQ(interfaceTypeName("eth0", root), "wiredEthernet");
  EXPECT_EQ(interfaceTypeName("odd", root), "wifi");
  EXPECT_EQ(interfaceTypeName("missing", root), "wiredEthernet");
  std::filesystem::remove_all(root);

  // This machine's own loopback interface.
  EXPECT_EQ(interfaceTypeName("lo"), "loopback");
}

}  // namespace
}  // namespace wayferry::avahi
