#pragma once
// The model's platform seams on Qt: QSettings for the user's choices, QDesktopServices for links,
// QClipboard for copying and QCoreApplication for ending the application.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// What a link the model opens becomes on this desktop (Linux):
// - the Tailscale download page for the Mac: the Linux download page;
// - a System Settings link: the desktop's online-accounts settings (GNOME's or KDE's settings
//   app, whichever is installed), else a notice that says what to do;
// - any other link: opened as it is.
// A link that no program opens (no browser installed, say) becomes a notice too.
struct LinkStandIn {
  enum class Kind { open, run, notice };
  Kind kind = Kind::open;
  std::string url;                     // open
  std::vector<std::string> command;    // run: program path, then its arguments
  std::string notice;                  // notice; for open, what to say when the link does not open
};
inline constexpr std::string_view kLinuxTailscaleDownloadPage = "https://tailscale.com/download/linux";
inline constexpr std::string_view kNoSettingsAppNotice =
    "No online-accounts settings app was found on this desktop. Sign in to the account in your "
    "desktop's settings, then press Check Now.";
inline constexpr std::string_view kNoBrowserForTailscaleNotice =
    "No web browser could open the Tailscale download page on this desktop. Install Tailscale from "
    "https://tailscale.com/download/linux, then press Check Now.";
// `findProgram` gives a program's path on PATH, or empty text when it is not installed.
LinkStandIn linkStandIn(std::string_view url, const std::function<std::string(std::string_view)>& findProgram);

// Links through the desktop's URL handler, after linkStandIn. This desktop has no application
// bundles, so no bundle identifier resolves to an application, and only real files exist.
class QtWorkspace final : public Workspace {
public:
  using FindProgram = std::function<std::string(std::string_view)>;
  using Notice = std::function<void(std::string)>;
  // `findProgram` defaults to a search of PATH.
  explicit QtWorkspace(FindProgram findProgram = {});
  // Where a notice goes (the panel); without one it is dropped. GUI thread only.
  void setNoticeHandler(Notice notice) { notice_ = std::move(notice); }

  void open(std::string url) override;
  std::optional<std::string> applicationURL(std::string_view bundleIdentifier) override;
  bool fileExists(std::string_view path) override;

private:
  FindProgram findProgram_;
  Notice notice_;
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
