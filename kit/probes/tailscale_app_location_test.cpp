#include "kit/probes/tailscale_app_location.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace wayferry {
namespace {

TEST(TailscaleAppLocation, FirstAnswerWinsAndEachQuestionIsAskedOnce) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> apps;
    bool pathExists;
    TailscaleAppLocation expected;
    std::vector<std::string> asked;
  };
  const std::string download = WAYFERRY_TEST_TAILSCALE_DOWNLOAD_PAGE_URL;
  const std::vector<Case> cases = {
      {"both editions",
       {{"io.tailscale.ipn.macsys", "file:///Applications/Tailscale%20Standalone.app/"},
        {"io.tailscale.ipn.macos", "file:///Applications/Tailscale.app/"}},
       true,
       TailscaleAppLocation::installed("file:///Applications/Tailscale%20Standalone.app/"),
       {"io.tailscale.ipn.macsys"}},
      {"App Store edition",
       {{"io.tailscale.ipn.macos", "file:///Applications/Tailscale.app/"}},
       true,
       TailscaleAppLocation::installed("file:///Applications/Tailscale.app/"),
       {"io.tailscale.ipn.macsys", "io.tailscale.ipn.macos"}},
      {"only the usual path",
       {},
       true,
       TailscaleAppLocation::installed("file:///Applications/Tailscale.app"),
       {"io.tailscale.ipn.macsys", "io.tailscale.ipn.macos", "path:/Applications/Tailscale.app"}},
      {"nothing",
       {},
       false,
       TailscaleAppLocation::download(download),
       {"io.tailscale.ipn.macsys", "io.tailscale.ipn.macos", "path:/Applications/Tailscale.app"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    const auto lookup = [&](std::string_view identifier) -> std::optional<std::string> {
      asked.emplace_back(identifier);
      auto it = c.apps.find(identifier);
      return it == c.apps.end() ? std::nullopt : std::optional(it->second);
    };
    const auto exists = [&](std::string_view path) {
      asked.push_back("path:" + std::string(path));
      return c.pathExists;
    };
    const auto location = TailscaleAppLocation::current(lookup, exists);
    EXPECT_EQ(location, c.expected);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(TailscaleAppLocation::current(lookup, exists), location);  // the same again
  }
  EXPECT_EQ(TailscaleAppLocation::downloadPageURL(), download);
  EXPECT_NE(TailscaleAppLocation::installed("x"), TailscaleAppLocation::download("x"));
  EXPECT_EQ(TailscaleAppLocation::download("x").kind(), TailscaleAppLocation::Kind::download);
}

}  // namespace
}  // namespace wayferry
