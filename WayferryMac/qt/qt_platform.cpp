#include "WayferryMac/qt/qt_platform.hpp"

#include <filesystem>

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QUrl>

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

void QtWorkspace::open(std::string url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }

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
