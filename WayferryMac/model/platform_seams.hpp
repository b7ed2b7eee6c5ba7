#pragma once
// What the app model needs from the desktop it runs on, each behind a small interface: the user's
// settings, the workspace (links and applications), the clipboard and ending the application. The
// Qt layer implements them; tests use the in-memory doubles of model/testing.

#include <optional>
#include <string>
#include <string_view>

namespace wayferry {

// Text values under string keys, kept across launches. Thread-safe: the model writes from the main
// executor while the bridge's providers read from the kit executor.
class SettingsStore {
public:
  virtual ~SettingsStore() = default;
  // The text stored under `key`; nullopt when nothing is stored there or the value is not text.
  virtual std::optional<std::string> text(std::string_view key) const = 0;
  // Stores `value` under `key`. Fire-and-forget: a failure to persist is not reported.
  virtual void setText(std::string_view key, std::string value) = 0;
};

class Workspace {
public:
  virtual ~Workspace() = default;
  // Opens a web address, a file URL or a settings link. A link that cannot be opened has no effect.
  virtual void open(std::string url) = 0;
  // The file URL of the installed application with this bundle identifier; nullopt when none is.
  virtual std::optional<std::string> applicationURL(std::string_view bundleIdentifier) = 0;
  // Whether anything exists at `path`.
  virtual bool fileExists(std::string_view path) = 0;
};

class Clipboard {
public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's contents with `text` as plain text.
  virtual void copy(std::string text) = 0;
};

class ApplicationControl {
public:
  virtual ~ApplicationControl() = default;
  // Asks the application to end.
  virtual void terminate() = 0;
};

}  // namespace wayferry
