#include "WayferryMac/qt/design_widgets.hpp"

#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

#include "WayferryMac/qt/symbols.hpp"
#include "kit/design/metrics.hpp"

namespace wayferry {

QFont systemFontOfSize(int pixels, QFont::Weight weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}

QFont textFont(TextStyle style, QFont::Weight weight, bool monospaced) {
  switch (style) {
    case TextStyle::headline: return systemFontOfSize(13, weight == QFont::Normal ? QFont::DemiBold : weight, monospaced);
    case TextStyle::body: return systemFontOfSize(13, weight, monospaced);
    case TextStyle::subheadline: return systemFontOfSize(11, weight, monospaced);
    case TextStyle::caption: return systemFontOfSize(10, weight, monospaced);
    case TextStyle::caption2: return systemFontOfSize(10, weight, monospaced);
  }
  return systemFontOfSize(13, weight, monospaced);
}

void setLabelColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  label->setPalette(palette);
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wraps, bool selectable,
                  QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  setLabelColor(label, color);
  label->setWordWrap(wraps);
  if (wraps) label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

StatusDot::StatusDot(StatusTone tone, int size, QWidget* parent) : QWidget(parent), tone_(tone), size_(size) {
  setFixedSize(size, size);
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(toneQColor(tone_, palette()));
  const int side = std::min(width(), height());
  painter.drawEllipse(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
}

ValueChip::ValueChip(const QString& text, std::optional<StatusTone> tone, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
  setFont(textFont(TextStyle::caption2, QFont::Normal, true));
  const QColor color = tone ? toneQColor(*tone, palette()) : toneQColor(ToneColor::secondary, palette());
  QPalette chipPalette = palette();
  chipPalette.setColor(QPalette::WindowText, color);
  setPalette(chipPalette);
  setContentsMargins(int(ValueChipStyle::horizontalInset), int(ValueChipStyle::verticalInset),
                     int(ValueChipStyle::horizontalInset), int(ValueChipStyle::verticalInset));
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void ValueChip::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(ValueChipStyle::fillOpacity);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), ValueChipStyle::cornerRadius, ValueChipStyle::cornerRadius);
    painter.fillPath(path, fill);
  }
  QLabel::paintEvent(event);
}

}  // namespace wayferry
