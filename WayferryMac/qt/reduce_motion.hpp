#pragma once
// The desktop's Reduce Motion setting. GTK desktops expose it as "gtk-enable-animations" in the
// [Settings] group of $XDG_CONFIG_HOME/gtk-3.0/settings.ini (default ~/.config); animations
// disabled there means Reduce Motion is on. Where the desktop exposes nothing, it is off.

#include <QString>

namespace wayferry {

// Reads the setting from a GTK settings file; false when the file or the key is missing.
bool reduceMotionFromGtkSettings(const QString& settingsPath);
// The setting of the user's desktop.
bool desktopReducesMotion();

}  // namespace wayferry
