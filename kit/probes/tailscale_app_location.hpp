#pragma once
// Where "Open Tailscale" goes: the installed Tailscale app, found by its bundle identifiers or at
// its usual path, or else the vendor's download page. Pure: the two questions it asks the system
// are passed in.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wayferry {

class TailscaleAppLocation {
public:
  enum class Kind { installed, download };

  // The Mac app's two editions, asked in this order.
  static constexpr std::array<std::string_view, 2> bundleIdentifiers{"io.tailscale.ipn.macsys",
                                                                     "io.tailscale.ipn.macos"};
  static constexpr std::string_view applicationPath = "/Applications/Tailscale.app";
  // The vendor's download page, a build setting (an absolute http(s) URL).
  static const std::string& downloadPageURL();

  static TailscaleAppLocation installed(std::string url) { return TailscaleAppLocation(Kind::installed, std::move(url)); }
  static TailscaleAppLocation download(std::string url) { return TailscaleAppLocation(Kind::download, std::move(url)); }

  // First answer wins, each question asked at most once: the app of the first bundle identifier,
  // of the second, the file URL of `applicationPath` when something exists there, else the
  // download page.
  static TailscaleAppLocation current(const std::function<std::optional<std::string>(std::string_view)>& urlForBundleID,
                                      const std::function<bool(std::string_view)>& fileExists);

  Kind kind() const noexcept { return kind_; }
  const std::string& url() const noexcept { return url_; }

  friend bool operator==(const TailscaleAppLocation&, const TailscaleAppLocation&) = default;

private:
  TailscaleAppLocation(Kind kind, std::string url) : kind_(kind), url_(std::move(url)) {}
  Kind kind_;
  std::string url_;
};

}  // namespace wayferry
