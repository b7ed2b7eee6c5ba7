#pragma once
// The command line of wayferry-mac, checked before anything starts: "--help" prints the usage
// with every fixture name; a "--mac-state" or "--open" without a value the app knows is refused
// with a message naming the bad value and the valid ones, so a typo never starts the live app
// against the real store. Everything else (Qt's own options among it) passes through.

#include <string>
#include <string_view>
#include <vector>

namespace wayferry {

struct LaunchCheck {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  // The usage for help, the one-line message for an error; empty to run.
  std::string text;
};

// `arguments` are the process's arguments, program path first.
LaunchCheck checkLaunchArguments(const std::vector<std::string>& arguments);

// The usage text, naming `program`.
std::string launchUsage(std::string_view program);

}  // namespace wayferry
