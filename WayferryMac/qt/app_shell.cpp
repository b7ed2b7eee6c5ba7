#include "WayferryMac/qt/app_shell.hpp"

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "WayferryMac/qt/symbols.hpp"

namespace wayferry {
namespace {

// Runs an action after each resize of the widget it watches.
class ResizeWatcher final : public QObject {
public:
  ResizeWatcher(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) action_();
    return false;
  }

private:
  std::function<void()> action_;
};

constexpr int kGap = 4;  // between the icon and the panel

}  // namespace

AppShell::AppShell(std::shared_ptr<MacAppModel> model, MainExecutor main, MenuContentView::Options options)
    : model_(std::move(model)), main_(std::move(main)), options_(std::move(options)), context_(std::make_unique<QObject>()) {
  // The panel under the icon: a frameless popup that closes when the user clicks elsewhere.
  panelWindow_ = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
  panelWindow_->setWindowTitle(QStringLiteral("Wayferry"));
  auto* panelLayout = new QVBoxLayout(panelWindow_);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  panelLayout->setSizeConstraint(QLayout::SetFixedSize);
  panel_ = new MenuContentView(model_, main_, options_);
  panelLayout->addWidget(panel_);
  panelWindow_->installEventFilter(new ResizeWatcher(context_.get(), [this] {
    if (panelWindow_->isVisible()) placePanel(false);
  }));

  // The capture window: the panel at its own size, with a fixture only.
  captureWindow_ = new QWidget;
  captureWindow_->setObjectName(QStringLiteral("panel-capture"));
  captureWindow_->setWindowTitle(QStringLiteral("Wayferry panel"));
  auto* captureLayout = new QVBoxLayout(captureWindow_);
  captureLayout->setContentsMargins(0, 0, 0, 0);
  captureLayout->setSizeConstraint(QLayout::SetFixedSize);
  if (model_->macFixture()) {
    capturePanel_ = new MenuContentView(model_, main_, options_);
    captureLayout->addWidget(capturePanel_);
  }

  // The icon.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(context_.get());
    tray_->setToolTip(QStringLiteral("Wayferry"));
    QObject::connect(tray_, &QSystemTrayIcon::activated, context_.get(), [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) togglePanel(tray_->geometry());
    });
  } else {
    // No tray on this desktop: a small always-on-top window stands in for the icon.
    standIn_ = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint);
    standIn_->setWindowTitle(QStringLiteral("Wayferry"));
    auto* layout = new QVBoxLayout(standIn_);
    layout->setContentsMargins(2, 2, 2, 2);
    standInButton_ = new QToolButton;
    standInButton_->setAccessibleName(QStringLiteral("Wayferry"));
    standInButton_->setToolTip(QStringLiteral("Wayferry"));
    standInButton_->setAutoRaise(true);
    standInButton_->setIconSize(QSize(22, 22));
    layout->addWidget(standInButton_);
    QObject::connect(standInButton_, &QToolButton::clicked, context_.get(), [this] {
      togglePanel(QRect(standIn_->mapToGlobal(QPoint(0, 0)), standIn_->size()));
    });
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      standIn_->move(area.right() - 48, area.top() + 4);
    }
  }
  observer_ = model_->addObserver([this](ModelField) {
    QTimer::singleShot(0, context_.get(), [this] { updateIcon(); });
  });
  updateIcon();
}

AppShell::~AppShell() {
  model_->removeObserver(observer_);
  delete panelWindow_;
  delete captureWindow_;
  delete standIn_;
}

void AppShell::updateIcon() {
  const std::string symbol = model_->readinessReport().menuBarSymbol;
  if (symbol == iconSymbol_) return;
  iconSymbol_ = symbol;
  const QColor color = QApplication::palette().color(QPalette::WindowText);
  const QIcon icon = tintedSymbolIcon(symbol, color);
  if (tray_) tray_->setIcon(icon);
  if (standInButton_) standInButton_->setIcon(icon);
}

void AppShell::show() {
  if (tray_) tray_->show();
  if (standIn_) standIn_->show();
  if (started_) return;
  started_ = true;
  // The icon's task: the capture window with a fixture, then the model's start.
  if (model_->macFixture()) captureWindow_->show();
  asio::co_spawn(main_, model_->start(), asio::detached);
}

void AppShell::showNotice(const QString& text) {
  panel_->showNotice(text);
  if (capturePanel_) capturePanel_->showNotice(text);
}

void AppShell::togglePanel(const QRect& anchor) {
  if (panelWindow_->isVisible()) {
    panelWindow_->hide();
    return;
  }
  anchor_ = anchor;
  placePanel(true);
  panelWindow_->show();
  panelWindow_->activateWindow();
}

void AppShell::placePanel(bool limit) {
  QScreen* screen = QGuiApplication::screenAt(anchor_.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) {
    panelWindow_->move(anchor_.center().x() - panelWindow_->width() / 2, anchor_.bottom() + kGap);
    return;
  }
  // 1. The side of the icon with more room, and the room there: the panel's height limit.
  const QRect area = screen->availableGeometry();
  const bool below = anchor_.center().y() <= area.center().y();
  if (limit) {
    const int room = below ? area.bottom() + 1 - (anchor_.bottom() + kGap) : anchor_.top() - kGap - area.top();
    panel_->setHeightLimit(std::max(room, 1));
    panelWindow_->adjustSize();
  }
  // 2. Centred on the icon, beside it on that side, and all of it within the area (over the icon
  // only where the room beside it is too small for the panel's least height).
  const QSize size = panelWindow_->size();
  QPoint position(anchor_.center().x() - size.width() / 2, below ? anchor_.bottom() + kGap : anchor_.top() - kGap - size.height());
  position.setX(std::clamp(position.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
  position.setY(std::clamp(position.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
  if (panelWindow_->pos() != position) panelWindow_->move(position);
}

}  // namespace wayferry
