#include "kit/probes/tailscale_app_location.hpp"

namespace wayferry {

const std::string& TailscaleAppLocation::downloadPageURL() {
  static const std::string url = WAYFERRY_TAILSCALE_DOWNLOAD_PAGE_URL;
  return url;
}

TailscaleAppLocation TailscaleAppLocation::current(
    const std::function<std::optional<std::string>(std::string_view)>& urlForBundleID,
    const std::function<bool(std::string_view)>& fileExists) {
  for (std::string_view identifier : bundleIdentifiers) {
    if (auto url = urlForBundleID(identifier)) return installed(std::move(*url));
  }
  if (fileExists(applicationPath)) return installed("file://" + std::string(applicationPath));
  return download(downloadPageURL());
}

}  // namespace wayferry
