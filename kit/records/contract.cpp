#include "kit/records/contract.hpp"

#include "kit/core/sha256.hpp"

#ifndef WAYFERRY_DOWNLOAD_PAGE_URL
#error "WAYFERRY_DOWNLOAD_PAGE_URL must be defined by the build"
#endif
#ifndef WAYFERRY_VERSION
#error "WAYFERRY_VERSION must be defined by the build"
#endif
#ifndef WAYFERRY_BUILD_NUMBER
#error "WAYFERRY_BUILD_NUMBER must be defined by the build"
#endif

namespace wayferry {

BundleInfo BundleInfo::main() {
  BundleInfo bundle;
  bundle.shortVersion = std::string(WAYFERRY_VERSION);
  const std::string buildNumber = WAYFERRY_BUILD_NUMBER;
  if (!buildNumber.empty()) bundle.buildVersion = buildNumber;
  bundle.executablePath = std::filesystem::path("/proc/self/exe");
  return bundle;
}

const std::string& WayferryContract::downloadPageURL() {
  static const std::string url = WAYFERRY_DOWNLOAD_PAGE_URL;
  return url;
}

std::string WayferryContract::buildIdentity(const BundleInfo& bundle) {
  const std::string version = bundle.shortVersion.value_or("unknown");
  const std::string build = bundle.buildVersion.value_or("unknown");
  const std::string prefix = version + " (" + build + ")";
  if (bundle.executablePath) {
    if (const auto digest = sha256OfFile(*bundle.executablePath)) return prefix + " sha256:" + hexLower(*digest);
  }
  return prefix + " unidentified";
}

}  // namespace wayferry
