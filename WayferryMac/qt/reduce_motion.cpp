#include "WayferryMac/qt/reduce_motion.hpp"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace wayferry {

bool reduceMotionFromGtkSettings(const QString& settingsPath) {
  if (!QFileInfo::exists(settingsPath)) return false;
  QSettings settings(settingsPath, QSettings::IniFormat);
  const QVariant value = settings.value(QStringLiteral("Settings/gtk-enable-animations"));
  if (!value.isValid()) return false;
  const QString text = value.toString().trimmed().toLower();
  return text == QLatin1String("false") || text == QLatin1String("0");
}

bool desktopReducesMotion() {
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return reduceMotionFromGtkSettings(QDir(config).filePath(QStringLiteral("gtk-3.0/settings.ini")));
}

}  // namespace wayferry
