#include "WayferryMac/qt/qt_platform.hpp"

#include <filesystem>

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include "kit/probes/tailscale_app_location.hpp"

namespace wayferry {
namespace {

QString qtText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QtSettingsStore::QtSettingsStore() : settings_(std::make_unique<QSettings>()) {}

QtSettingsStore::QtSettingsStore(const QString& iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

std::optional<std::string> QtSettingsStore::text(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const QVariant value = settings_->value(qtText(key));
  if (!value.isValid() || value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

void QtSettingsStore::setText(std::string_view key, std::string value) {
  std::lock_guard lock(mutex_);
  settings_->setValue(qtText(key), QString::fromStdString(value));
}

void QtSettingsStore::sync() {
  std::lock_guard lock(mutex_);
  settings_->sync();
}

LinkStandIn linkStandIn(std::string_view url, const std::function<std::string(std::string_view)>& findProgram) {
  if (url == TailscaleAppLocation::downloadPageURL()) {
    return {LinkStandIn::Kind::open, std::string(kLinuxTailscaleDownloadPage), {}, std::string(kNoBrowserForTailscaleNotice)};
  }
  if (url.starts_with("x-apple.systempreferences:")) {
    // The online-accounts page of the desktop's settings app, in order of preference.
    const std::pair<std::string_view, std::string_view> settingsApps[] = {
        {"gnome-control-center", "online-accounts"}, {"systemsettings", "kcm_kaccounts"}};
    for (const auto& [program, page] : settingsApps) {
      if (const std::string path = findProgram(program); !path.empty()) {
        return {LinkStandIn::Kind::run, {}, {path, std::string(page)}, {}};
      }
    }
    return {LinkStandIn::Kind::notice, {}, {}, std::string(kNoSettingsAppNotice)};
  }
  return {LinkStandIn::Kind::open, std::string(url), {}, "No program on this desktop could open " + std::string(url) + "."};
}

QtWorkspace::QtWorkspace(FindProgram findProgram) : findProgram_(std::move(findProgram)) {
  if (!findProgram_) {
    findProgram_ = [](std::string_view program) {
      return QStandardPaths::findExecutable(qtText(program)).toStdString();
    };
  }
}

void QtWorkspace::open(std::string url) {
  const LinkStandIn standIn = linkStandIn(url, findProgram_);
  switch (standIn.kind) {
    case LinkStandIn::Kind::open:
      if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(standIn.url))) && notice_) notice_(standIn.notice);
      break;
    case LinkStandIn::Kind::run: {
      QStringList arguments;
      for (std::size_t i = 1; i < standIn.command.size(); ++i) arguments << QString::fromStdString(standIn.command[i]);
      QProcess::startDetached(QString::fromStdString(standIn.command.front()), arguments);
      break;
    }
    case LinkStandIn::Kind::notice:
      if (notice_) notice_(standIn.notice);
      break;
  }
}

std::optional<std::string> QtWorkspace::applicationURL(std::string_view) { return std::nullopt; }

bool QtWorkspace::fileExists(std::string_view path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(path), error);
}

void QtClipboard::copy(std::string text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

void QtApplicationControl::terminate() {
  // Queued, so that the caller's coroutine finishes before the loop ends.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace wayferry
