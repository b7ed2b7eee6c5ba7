#pragma once
// What the device app and the Mac app agree on: the protocol version, the product's download page
// and the build identity text that names one exact build of an app.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wayferry {

// The facts about an application build that its identity is made from.
struct BundleInfo {
  std::optional<std::string> shortVersion;  // e.g. "1.2"
  std::optional<std::string> buildVersion;  // e.g. "7"
  std::optional<std::filesystem::path> executablePath;

  // This program: the project version, the configured build number (nil when none was set) and
  // the running executable.
  static BundleInfo main();
};

class WayferryContract {
public:
  WayferryContract() = delete;

  static constexpr std::int64_t protocolVersion = 1;

  // The product's download page, from the build configuration (an absolute http(s) URL).
  static const std::string& downloadPageURL();

  // "<version> (<build>) sha256:<64 lower-case hex digits of the executable>", or
  // "<version> (<build>) unidentified" when the executable is unknown or cannot be read whole.
  // A missing version or build reads "unknown". Never fails; reads the file on the caller's thread.
  static std::string buildIdentity(const BundleInfo& bundle);
};

}  // namespace wayferry
