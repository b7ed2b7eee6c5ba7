#include "WayferryMac/qt/launch_arguments.hpp"

#include "kit/readiness/mac_readiness_fixture.hpp"

namespace wayferry {
namespace {

constexpr std::string_view kOpenArgument = "--open";
constexpr std::string_view kOpenDetails = "details";

std::string fixtureNames() {
  std::string names;
  for (const auto fixture : MacReadinessFixture::allCases) {
    if (!names.empty()) names += ", ";
    names += MacReadinessFixture(fixture).rawValue();
  }
  return names;
}

std::string programName(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front().empty()) return "wayferry-mac";
  const auto slash = arguments.front().rfind('/');
  return slash == std::string::npos ? arguments.front() : arguments.front().substr(slash + 1);
}

}  // namespace

std::string launchUsage(std::string_view program) {
  std::string usage = "Usage: " + std::string(program) + " [--mac-state FIXTURE [--open details]]\n\n";
  usage +=
      "Runs the Wayferry menu-bar app. It needs a display; without one, run it under Xvfb:\n"
      "  xvfb-run -a " + std::string(program) + " [options]\n\n"
      "Options:\n"
      "  --mac-state FIXTURE  show canned state instead of the live store (nothing is read or\n"
      "                       written); the panel is also shown in a window titled \"Wayferry panel\".\n"
      "                       FIXTURE is one of:\n";
  // The names, wrapped under the option's description.
  std::string line = "                      ";
  for (const auto fixture : MacReadinessFixture::allCases) {
    const std::string name = " " + std::string(MacReadinessFixture(fixture).rawValue());
    if (line.size() + name.size() > 96) {
      usage += line + "\n";
      line = "                      ";
    }
    line += name;
  }
  usage += line + "\n";
  usage +=
      "  --open details       with a fixture, start with the Details section open\n"
      "  -h, --help           print this help and exit\n";
  return usage;
}

LaunchCheck checkLaunchArguments(const std::vector<std::string>& arguments) {
  const std::string program = programName(arguments);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return {LaunchCheck::Outcome::help, launchUsage(program)};
  }
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == MacReadinessFixture::launchArgument) {
      if (!hasValue) {
        return {LaunchCheck::Outcome::error,
                program + ": --mac-state needs a fixture name, one of: " + fixtureNames() + " (see --help)"};
      }
      const std::string& value = arguments[++i];
      if (!MacReadinessFixture::fromRawValue(value)) {
        return {LaunchCheck::Outcome::error, program + ": unknown --mac-state value \"" + value +
                                                 "\"; valid values: " + fixtureNames() + " (see --help)"};
      }
    } else if (argument == kOpenArgument) {
      if (!hasValue) {
        return {LaunchCheck::Outcome::error,
                program + ": --open needs a value; valid values: " + std::string(kOpenDetails) + " (see --help)"};
      }
      const std::string& value = arguments[++i];
      if (value != kOpenDetails) {
        return {LaunchCheck::Outcome::error, program + ": unknown --open value \"" + value +
                                                 "\"; valid values: " + std::string(kOpenDetails) + " (see --help)"};
      }
    }
  }
  return {};
}

}  // namespace wayferry
