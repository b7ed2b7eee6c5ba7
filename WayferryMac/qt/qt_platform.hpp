#pragma once
// The model's platform seams on Qt: QSettings for the user's choices, QDesktopServices for links,
// QClipboard for copying and QCoreApplication for ending the application.

#include <memory>
#include <mutex>

#include <QSettings>

#include "WayferryMac/model/platform_seams.hpp"

namespace wayferry {

// One QSettings under the organisation and application names of the running application.
// Serialised by a mutex: the model writes on the GUI thread, the bridge's providers read on the
// kit's threads.
class QtSettingsStore final : public SettingsStore {
public:
  QtSettingsStore();
  // A store in an INI file of its own (tests).
  explicit QtSettingsStore(const QString& iniPath);

  std::optional<std::string> text(std::string_view key) const override;
  void setText(std::string_view key, std::string value) override;
  // Writes what is pending to disk now (QSettings otherwise writes later, or when destroyed).
  void sync();

private:
  mutable std::mutex mutex_;
  std::unique_ptr<QSettings> settings_;
};

// Links through the desktop's URL handler. This desktop has no application bundles, so no bundle
// identifier resolves to an application, and only real files exist.
class QtWorkspace final : public Workspace {
public:
  void open(std::string url) override;
  std::optional<std::string> applicationURL(std::string_view bundleIdentifier) override;
  bool fileExists(std::string_view path) override;
};

// The desktop clipboard (GUI thread only): the text replaces what was there, as plain text.
class QtClipboard final : public Clipboard {
public:
  void copy(std::string text) override;
};

// Ends the Qt event loop (the caller returns from exec() and tears down).
class QtApplicationControl final : public ApplicationControl {
public:
  void terminate() override;
};

}  // namespace wayferry
