#pragma once
// The command line of wayferry-mac, read before anything starts: "--help" prints the usage with
// every fixture name; a start that Qt could not put on any display is stopped with the Xvfb
// command (before Qt starts when the command line and the environment already show it, or from what
// Qt said when it failed); everything else starts the app. The fixture is the name right after the first
// "--mac-state"; when that name is missing or not a fixture, the live app starts, after one line on
// standard error that names the fixtures. Qt's own options pass through.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wayferry {

struct LaunchCheck {
  enum class Outcome { run, help, noDisplay };
  Outcome outcome = Outcome::run;
  // help: the usage, for standard output. noDisplay: the one line that says how to get a display.
  // run: a line for standard error before the app starts (an unknown fixture name), or empty.
  std::string text;
};

// The value of an environment variable; empty text when it is unset.
using EnvironmentLookup = std::function<std::string(const char* name)>;

// `arguments` are the process's arguments, program path first. `environment` defaults to the
// process's own.
LaunchCheck checkLaunchArguments(const std::vector<std::string>& arguments, const EnvironmentLookup& environment = {});

// One message Qt logged: its category ("qt.qpa.xcb", "default"...) and its text.
struct QtLogMessage {
  std::string category;
  std::string text;
};

// What the app says for a start that Qt ended because none of its platforms could start.
struct DisplayFailure {
  // One line (no line break): which display could not be opened and how to get one under Xvfb; or,
  // when Qt's X11 platform itself could not start (not installed, or a library it needs missing or
  // broken), that it could not, without Xvfb advice.
  std::string line;
  // Whether Qt's own messages of the start go to standard error before the line: they name what
  // kept Qt's X11 platform from starting.
  bool showQtMessages = false;
};

// `messages` are what Qt logged while starting, `fatal` is its last message; which platforms it
// tried and the displays they named are read from them, and the environment names what they leave
// out. An X display is named only when Qt's X11 platform ran and said it could not connect. The
// Xvfb command chooses Qt's X11 platform when Qt did not try it.
DisplayFailure displayFailure(const std::vector<std::string>& arguments, const std::vector<QtLogMessage>& messages,
                              const QtLogMessage& fatal, const EnvironmentLookup& environment = {});

// The line for a platform that started with no screen at all (a frame buffer platform on a machine
// without a frame buffer), as `displayFailure` words it: the app cannot show anything there.
std::string noScreenLine(const std::vector<std::string>& arguments, std::string_view platform);

// The usage text, naming `program`.
std::string launchUsage(std::string_view program);

}  // namespace wayferry
