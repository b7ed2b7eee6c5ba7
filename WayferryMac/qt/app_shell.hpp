#pragma once
// The app's windows around the one model: the menu-bar icon (a tray icon whose symbol follows the
// readiness report; where the desktop has no tray, a small always-on-top window stands in for it),
// the panel that opens as a frameless popup under the icon, and the "panel-capture" window titled
// "Wayferry panel", which shows the panel at its own size in fixture mode only.
//
// The panel opens under the icon (over it when the icon sits in the lower half of its screen) and
// keeps to the room on that side of the icon within the screen's available area: that room is its
// height limit, so its middle scrolls rather than the panel leaving the screen or covering the
// icon. Whenever its size changes it is placed again, so all of it stays on the screen.

#include <memory>

#include <QObject>
#include <QPointer>
#include <QRect>

#include "WayferryMac/model/mac_app_model.hpp"
#include "WayferryMac/qt/panel.hpp"

class QSystemTrayIcon;
class QToolButton;
class QWidget;

namespace wayferry {

class AppShell {
public:
  AppShell(std::shared_ptr<MacAppModel> model, MainExecutor main, MenuContentView::Options options);
  ~AppShell();
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // Shows the icon, then (the icon's first appearance) opens the capture window with a fixture
  // and starts the model.
  void show();

  // Opens the panel under `anchor` (global coordinates), or closes it when it is open.
  void togglePanel(const QRect& anchor);

  // Shows a short notice in the panels (a stand-in's word on what to do).
  void showNotice(const QString& text);

  bool usesTray() const { return tray_ != nullptr; }
  QWidget* standIn() const { return standIn_; }
  QWidget* panelWindow() const { return panelWindow_; }
  MenuContentView* panel() const { return panel_; }
  QWidget* captureWindow() const { return captureWindow_; }
  // The symbol name the icon shows.
  const std::string& iconSymbol() const { return iconSymbol_; }

private:
  void updateIcon();
  // Gives the panel its height limit and moves it to its place by the anchor.
  void placePanel(bool limit);

  std::shared_ptr<MacAppModel> model_;
  MainExecutor main_;
  MenuContentView::Options options_;
  int observer_ = -1;
  bool started_ = false;
  std::string iconSymbol_;
  QSystemTrayIcon* tray_ = nullptr;
  QWidget* standIn_ = nullptr;
  QToolButton* standInButton_ = nullptr;
  QWidget* panelWindow_ = nullptr;
  MenuContentView* panel_ = nullptr;
  QWidget* captureWindow_ = nullptr;
  MenuContentView* capturePanel_ = nullptr;
  std::unique_ptr<QObject> context_;
  QRect anchor_;
};

}  // namespace wayferry
