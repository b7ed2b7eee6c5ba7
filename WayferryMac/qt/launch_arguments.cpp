#include "WayferryMac/qt/launch_arguments.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "kit/readiness/mac_readiness_fixture.hpp"

namespace wayferry {
namespace {

// The command that runs a program on a virtual screen of its own, its X server out of the reach of
// the terminal's signals (a Ctrl+C or a closing terminal reaches the program alone).
constexpr std::string_view kXvfbCommand = "WayferryMac/qt/with_xvfb.sh 1280x800x24";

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

// Whether Qt, started with these arguments and this environment, would find no display: every
// platform it would try is X11's, and neither DISPLAY, WAYLAND_DISPLAY nor a "-display" argument
// names a display. Any other platform (offscreen, Wayland, a framebuffer, one Qt does not know) is
// left to Qt.
bool displayIsMissing(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
  if (!environment("DISPLAY").empty() || !environment("WAYLAND_DISPLAY").empty()) return false;
  // Qt takes "-platform NAME" (also spelled "--platform"; the last one counts) over
  // QT_QPA_PLATFORM, and its X11 platform takes "-display NAME".
  std::optional<std::string> platformArgument;
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.starts_with("--")) argument.remove_prefix(1);
    if (argument == "-platform") {
      platformArgument = arguments[++i];
    } else if (argument == "-display") {
      return false;
    }
  }
  std::string platforms = platformArgument ? *platformArgument : environment("QT_QPA_PLATFORM");
  if (!platformArgument && platforms.empty()) {
    // Qt's own choice: Wayland in a Wayland session, X11 otherwise.
    platforms = environment("XDG_SESSION_TYPE") == "wayland" ? "wayland" : "xcb";
  }
  // A list of platforms to try in turn, separated by ";", each a name with ":"-separated options.
  bool tried = false;
  std::string_view rest = platforms;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty()) continue;
    if (entry.substr(0, entry.find(':')) != "xcb") return false;
    tried = true;
  }
  return tried;
}

std::string processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// "; run it under Xvfb: ..." as scripts/run says it, with the same arguments but Qt's "-display"
// and "-platform" (and their values), which would send the app to the display or platform that
// failed again; `chooseX11` puts Qt's X11 platform in front, for a start whose platform would not
// use Xvfb's display. So does a "-platform" left out, whatever it named.
std::string xvfbAdvice(const std::vector<std::string>& arguments, bool chooseX11) {
  std::string kept;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.starts_with("--")) argument.remove_prefix(1);
    if (argument == "-display" || argument == "-platform") {
      chooseX11 = chooseX11 || argument == "-platform";
      ++i;
      continue;
    }
    kept += " " + arguments[i];
  }
  return std::string("; run it under Xvfb: ") + (chooseX11 ? "QT_QPA_PLATFORM=xcb " : "") +
         std::string(kXvfbCommand) + " scripts/run" + kept;
}

// The X display Qt's X11 platform opens: the last "-display" argument, else DISPLAY.
std::string x11DisplayName(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
  std::optional<std::string> argument;
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "-display" || arguments[i] == "--display") argument = arguments[++i];
  }
  return argument ? *argument : environment("DISPLAY");
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

std::string oneLine(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

std::string launchUsage(std::string_view program) {
  std::string usage = "Usage: " + std::string(program) + " [--mac-state FIXTURE [--open details]]\n\n";
  usage +=
      "Runs the Wayferry menu-bar app. It needs a display; without one, run it under Xvfb:\n"
      "  " + std::string(kXvfbCommand) + " " + std::string(program) + " [options]\n\n"
      "Options:\n"
      "  --mac-state FIXTURE  show canned state instead of the live store (nothing is read or\n"
      "                       written); the panel is also shown in a window titled \"Wayferry panel\".\n"
      "                       Only the first --mac-state counts; a name that is not a fixture\n"
      "                       starts the live app. FIXTURE is one of:\n";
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
      "  --open details       with a fixture, start with the Details section open (any other\n"
      "                       value after the first --open leaves it closed)\n"
      "  -h, --help           print this help and exit\n";
  return usage;
}

LaunchCheck checkLaunchArguments(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
  const std::string program = programName(arguments);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return {LaunchCheck::Outcome::help, launchUsage(program)};
  }
  if (displayIsMissing(arguments, environment ? environment : EnvironmentLookup(processEnvironment))) {
    // The sentence scripts/run says.
    return {LaunchCheck::Outcome::noDisplay,
            oneLine("No display found (DISPLAY and WAYLAND_DISPLAY are unset)" + xvfbAdvice(arguments, false))};
  }
  // Only the first "--mac-state" is read; without a fixture name after it the live app starts.
  const auto flag = std::find(arguments.begin(), arguments.end(), MacReadinessFixture::launchArgument);
  if (flag == arguments.end()) return {};
  if (std::next(flag) == arguments.end()) {
    return {LaunchCheck::Outcome::run,
            program + ": --mac-state has no fixture name, so the live app starts; fixtures: " + fixtureNames()};
  }
  if (!MacReadinessFixture::fromRawValue(*std::next(flag))) {
    return {LaunchCheck::Outcome::run, program + ": no fixture is named \"" + *std::next(flag) +
                                           "\", so the live app starts; fixtures: " + fixtureNames()};
  }
  return {};
}

DisplayFailure displayFailure(const std::vector<std::string>& arguments, const std::vector<QtLogMessage>& messages,
                              const QtLogMessage& fatal, const EnvironmentLookup& environment) {
  const EnvironmentLookup lookup = environment ? environment : EnvironmentLookup(processEnvironment);
  // Qt's X11 platform names the display it could not connect to. Without a word from it, it never
  // ran: its plugin could not be loaded (Qt's own messages say why).
  std::optional<std::string> xDisplay;
  bool x11Spoke = false;
  constexpr std::string_view xcbFailure = "could not connect to display";
  for (const auto& message : messages) {
    if (message.category != "qt.qpa.xcb") continue;
    x11Spoke = true;
    if (message.text.starts_with(xcbFailure)) xDisplay = trimmed(std::string_view(message.text).substr(xcbFailure.size()));
  }
  // Each platform Qt tried, in its order: "Could not find the Qt platform plugin "NAME" ..." when
  // it is not installed, "Could not load the Qt platform plugin "NAME" ... even though it was
  // found." when it could not start.
  std::vector<std::string> reasons;
  bool triedX11 = false;
  bool x11Broken = false;  // not installed, or could not start before it tried a display
  const auto say = [&reasons](std::string reason) {
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(std::move(reason));
  };
  constexpr std::string_view pluginName = "platform plugin \"";
  for (const auto& message : messages) {
    if (message.category != "qt.qpa.plugin") continue;
    const auto open = message.text.find(pluginName);
    if (open == std::string::npos) continue;
    const auto start = open + pluginName.size();
    const auto close = message.text.find('"', start);
    if (close == std::string::npos) continue;
    const std::string platform = message.text.substr(start, close - start);
    const bool installed = !message.text.starts_with("Could not find");
    if (platform == "xcb" && installed && !x11Spoke) {
      x11Broken = true;
      say("Qt's X11 platform could not start");
    } else if (platform == "xcb" && installed) {
      triedX11 = true;
      const std::string name = xDisplay ? *xDisplay : x11DisplayName(arguments, lookup);
      say(name.empty() ? "DISPLAY is unset" : "the X display \"" + name + "\" could not be opened");
    } else if (platform == "wayland") {
      const std::string name = lookup("WAYLAND_DISPLAY");
      if (installed) {
        // Without WAYLAND_DISPLAY the Wayland client library opens "wayland-0".
        say("the Wayland display \"" + (name.empty() ? std::string("wayland-0") : name) + "\" could not be opened");
      } else {
        say("Qt has no Wayland platform for the Wayland display" + (name.empty() ? std::string() : " \"" + name + "\""));
      }
    } else {
      x11Broken = x11Broken || (platform == "xcb" && !installed);
      say(installed ? "Qt's platform \"" + platform + "\" could not start" : "Qt has no platform \"" + platform + "\"");
    }
  }
  if (reasons.empty()) {
    // Nothing said which platform failed: a platform that ends the start itself says why in its
    // fatal message; Qt's own fatal message says only that none could start.
    const std::string why = trimmed(std::string_view(fatal.text).substr(0, fatal.text.find('\n')));
    say(why.empty() || fatal.text.find("platform plugin") != std::string::npos ? "Qt could not start any of its platforms"
                                                                              : "Qt could not start its platform: " + why);
  }
  std::string said;
  for (std::size_t i = 0; i < reasons.size(); ++i) said += (i ? ", and " : "") + reasons[i];
  // Xvfb's display is of no use without Qt's X11 platform.
  if (x11Broken) return {oneLine(programName(arguments) + ": " + said + "; Qt's messages above say why"), true};
  return {oneLine("No display found (" + said + ")" + xvfbAdvice(arguments, !triedX11)), false};
}

std::string noScreenLine(const std::vector<std::string>& arguments, std::string_view platform) {
  return oneLine("No display found (Qt's platform \"" + std::string(platform) + "\" has no screen)" +
                 xvfbAdvice(arguments, platform != "xcb"));
}

}  // namespace wayferry
