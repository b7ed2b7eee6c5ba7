#pragma once
// The two status views the panel draws: a dot filled with a tone's colour, and a chip (a small
// monospaced text on a faint rounded rectangle of its tone's colour, secondary without a tone).

#include <optional>

#include <QFont>
#include <QLabel>
#include <QWidget>

#include "kit/design/status_tone.hpp"

namespace wayferry {

// The text styles of the panel at scale 1, in pixels: headline 13 semibold, body 13,
// subheadline 11, caption 10, caption-2 10 (small), and monospaced variants.
enum class TextStyle { headline, body, subheadline, caption, caption2 };
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false);
QFont systemFontOfSize(int pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false);
// A label in a style and colour; wrapping ones grow downwards, selectable ones allow copying.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wraps, bool selectable = false,
                  QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);

class StatusDot : public QWidget {
public:
  StatusDot(StatusTone tone, int size, QWidget* parent = nullptr);
  StatusTone tone() const { return tone_; }
  QSize sizeHint() const override { return {size_, size_}; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  StatusTone tone_;
  int size_;
};

class ValueChip : public QLabel {
public:
  ValueChip(const QString& text, std::optional<StatusTone> tone, QWidget* parent = nullptr);
  std::optional<StatusTone> tone() const { return tone_; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  std::optional<StatusTone> tone_;
};

}  // namespace wayferry
