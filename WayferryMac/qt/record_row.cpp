#include "WayferryMac/qt/record_row.hpp"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "WayferryMac/model/mac_app_model.hpp"
#include "WayferryMac/qt/design_widgets.hpp"
#include "WayferryMac/qt/symbols.hpp"
#include "kit/design/record_labels.hpp"
#include "kit/readiness/relative_time.hpp"

namespace wayferry {
namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

RecordRowWidget::RecordRowWidget(const RecordDisplay& display, Date now, Copy copy, QWidget* parent)
    : QWidget(parent), recordID_(display.id()) {
  const DeviceServiceRecord& record = display.record;
  const QPalette& colors = palette();
  const QColor secondary = toneQColor(ToneColor::secondary, colors);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->setAlignment(Qt::AlignTop);

  // 1. Freshness dot, 5 px below the top.
  auto* dotBox = new QVBoxLayout;
  dotBox->setContentsMargins(0, 5, 0, 0);
  dot_ = new StatusDot(statusTone(display.freshness), 8);
  dotBox->addWidget(dot_);
  dotBox->addStretch();
  row->addLayout(dotBox);

  // 2. The column.
  auto* column = new QVBoxLayout;
  column->setSpacing(3);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  title_ = makeLabel(qt(record.serviceType.title()), textFont(TextStyle::caption, QFont::DemiBold),
                     colors.color(QPalette::WindowText), false);
  freshness_ = makeLabel(qt(statusLabel(display.freshness)), systemFontOfSize(10, QFont::Medium),
                         toneQColor(display.freshness == Freshness::fresh ? ToneColor::green : ToneColor::orange, colors),
                         false);
  titleLine->addWidget(title_);
  titleLine->addWidget(freshness_);
  titleLine->addStretch();
  column->addLayout(titleLine);
  lines_ << title_->text() + QLatin1Char(' ') + freshness_->text();

  auto addLine = [&](const QString& text, const QFont& font, const QColor& color, bool selectable) {
    column->addWidget(makeLabel(text, font, color, true, selectable));
    lines_ << text;
  };
  addLine(qt(record.instanceName), systemFontOfSize(10, QFont::Normal, true), secondary, true);
  if (record.hostName) addLine(qt(*record.hostName), textFont(TextStyle::caption, QFont::Normal, true), secondary, true);
  if (record.port) {
    chip_ = new ValueChip(QStringLiteral("Port %1").arg(*record.port), std::nullopt);
    column->addWidget(chip_, 0, Qt::AlignLeft);
    lines_ << chip_->text();
  }
  if (!record.observedTunnelPorts.empty()) {
    QStringList ports;
    for (auto port : record.observedTunnelPorts) ports << QString::number(port);
    addLine(QStringLiteral("Tunnel candidates: ") + ports.join(QStringLiteral(", ")),
            textFont(TextStyle::caption, QFont::Normal, true), secondary, true);
  }
  QColor tertiary = secondary;
  tertiary.setAlphaF(0.6);
  addLine(QStringLiteral("Captured ") + QString::fromStdString(relativeTimeText(record.capturedAt, now)),
          systemFontOfSize(10), tertiary, false);
  row->addLayout(column, 1);

  // Context menu: the same items the model lists for the record.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  for (const auto& item : MacAppModel::recordMenu(record)) {
    auto* action = new QAction(QString::fromStdString(item.title), this);
    connect(action, &QAction::triggered, this, [copy, text = item.text] { copy(text); });
    addAction(action);
  }
}

}  // namespace wayferry
