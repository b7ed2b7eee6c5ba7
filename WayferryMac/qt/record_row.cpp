#include "WayferryMac/qt/record_row.hpp"

#include <QAction>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>

#include "WayferryMac/model/mac_app_model.hpp"
#include "WayferryMac/qt/design_widgets.hpp"
#include "WayferryMac/qt/symbols.hpp"
#include "kit/design/record_labels.hpp"
#include "kit/readiness/relative_time.hpp"

namespace wayferry {
namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Sets the text only when it differs, so that a selection in the label stays.
void setText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void setText(WrappingLabel* label, const QString& text) { label->setFullText(text); }

}  // namespace

RecordRowWidget::RecordRowWidget(const RecordDisplay& display, Date now, Copy copy, QWidget* parent)
    : QWidget(parent), recordID_(display.id()), copy_(std::move(copy)) {
  const QPalette& colors = palette();
  const QColor secondary = toneQColor(ToneColor::secondary, colors);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);

  // 1. Freshness dot, 5 px below the top.
  dot_ = new StatusDot(statusTone(display.freshness), 8);
  auto* dotBox = new QVBoxLayout;
  dotBox->setContentsMargins(0, 5, 0, 0);
  dotBox->addWidget(dot_);
  dotBox->addStretch();
  row->addLayout(dotBox);

  // 2. The column, 3 px between its lines.
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(3);
  titleLine_ = new QWidget;
  auto* titleLine = new QHBoxLayout(titleLine_);
  titleLine->setContentsMargins(0, 0, 0, 0);
  titleLine->setSpacing(6);
  title_ = makeLabel(QString(), textFont(TextStyle::caption, QFont::DemiBold), colors.color(QPalette::WindowText), false);
  freshness_ = makeLabel(QString(), systemFontOfSize(10, QFont::Medium), secondary, false);
  titleLine->addWidget(title_, 0, Qt::AlignVCenter);
  titleLine->addWidget(freshness_, 0, Qt::AlignVCenter);
  titleLine->addStretch();
  column->addWidget(titleLine_);

  instance_ = makeWrappingLabel(QString(), systemFontOfSize(10, QFont::Normal, true), secondary, true);
  host_ = makeWrappingLabel(QString(), textFont(TextStyle::caption, QFont::Normal, true), secondary, true);
  // The device's names, each alone on its line.
  instance_->setLeftToRight(true);
  host_->setLeftToRight(true);
  port_ = new ValueChip(QString(), std::nullopt);
  tunnel_ = makeWrappingLabel(QString(), textFont(TextStyle::caption, QFont::Normal, true), secondary, true);
  QColor tertiary = secondary;
  tertiary.setAlphaF(0.6);
  captured_ = makeLabel(QString(), systemFontOfSize(10), tertiary, false);
  column->addWidget(instance_);
  column->addWidget(host_);
  column->addWidget(port_, 0, Qt::AlignLeft);
  column->addWidget(tunnel_);
  column->addWidget(captured_);
  row->addLayout(column, 1);

  // The row's menu opens wherever the row is right-clicked, over its texts too.
  for (QLabel* label : std::initializer_list<QLabel*>{title_, freshness_, instance_, host_, tunnel_, captured_}) {
    label->setContextMenuPolicy(Qt::NoContextMenu);
  }
  port_->setContextMenuPolicy(Qt::NoContextMenu);
  setContextMenuPolicy(Qt::DefaultContextMenu);

  showRecord(display, now);
}

void RecordRowWidget::showRecord(const RecordDisplay& display, Date now) {
  const DeviceServiceRecord& record = display.record;
  const QPalette& colors = palette();

  // 1. Dot and title line.
  dot_->setTone(statusTone(display.freshness));
  setText(title_, qt(record.serviceType.title()));
  setText(freshness_, qt(statusLabel(display.freshness)));
  setLabelColor(freshness_, toneQColor(display.freshness == Freshness::fresh ? ToneColor::green : ToneColor::orange, colors));
  lines_ = QStringList{title_->text() + QLatin1Char(' ') + freshness_->text()};

  // 2. The optional lines, each shown only with its value.
  setText(instance_, displayText(record.instanceName));
  lines_ << instance_->fullText();
  host_->setVisible(record.hostName.has_value());
  if (record.hostName) {
    setText(host_, displayText(*record.hostName));
    lines_ << host_->fullText();
  }
  port_->setVisible(record.port.has_value());
  if (record.port) {
    setText(port_, QStringLiteral("Port %1").arg(*record.port));
    lines_ << port_->text();
  }
  tunnel_->setVisible(!record.observedTunnelPorts.empty());
  if (!record.observedTunnelPorts.empty()) {
    QStringList ports;
    for (auto port : record.observedTunnelPorts) ports << QString::number(port);
    setText(tunnel_, QStringLiteral("Tunnel candidates: ") + ports.join(QStringLiteral(", ")));
    lines_ << tunnel_->fullText();
  }
  setText(captured_, QStringLiteral("Captured ") + QString::fromStdString(relativeTimeText(record.capturedAt, now)));
  lines_ << captured_->text();

  // 3. The menu's items: the model's list for the record. Actions are kept and retitled; one that
  // goes is removed from the row and deleted once no event of it can be on the stack.
  const auto items = MacAppModel::recordMenu(record);
  while (menuActions_.size() > items.size()) {
    QAction* gone = menuActions_.back();
    menuActions_.pop_back();
    removeAction(gone);
    gone->deleteLater();
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i == menuActions_.size()) {
      auto* action = new QAction(this);
      connect(action, &QAction::triggered, this, [this, action] { copy_(action->data().toString().toStdString()); });
      addAction(action);
      menuActions_.push_back(action);
    }
    menuActions_[i]->setText(QString::fromStdString(items[i].title));
    menuActions_[i]->setData(QString::fromStdString(items[i].text));
  }
}

ValueChip* RecordRowWidget::portChip() const { return port_->isHidden() ? nullptr : port_; }

std::vector<QWidget*> RecordRowWidget::lineWidgets() const {
  std::vector<QWidget*> shown;
  for (QWidget* line : {titleLine_, static_cast<QWidget*>(instance_), static_cast<QWidget*>(host_),
                        static_cast<QWidget*>(port_), static_cast<QWidget*>(tunnel_), static_cast<QWidget*>(captured_)}) {
    if (!line->isHidden()) shown.push_back(line);
  }
  return shown;
}

QMenu* RecordRowWidget::openMenu() const {
  for (QMenu* menu : findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
    if (menu->isVisible()) return menu;
  }
  return nullptr;
}

void RecordRowWidget::contextMenuEvent(QContextMenuEvent* event) {
  // A popup, not exec(): the row's refreshes go on while the menu is open and nothing of the menu
  // sits on the row's stack. The menu goes when it closes.
  auto* menu = new QMenu(this);
  menu->addActions(actions());
  connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
  menu->popup(event->globalPos());
  event->accept();
}

}  // namespace wayferry
