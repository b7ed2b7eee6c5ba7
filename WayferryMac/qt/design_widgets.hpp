#pragma once
// The two status views the panel draws: a dot filled with a tone's colour, and a chip (a small
// monospaced text on a faint rounded rectangle of its tone's colour, secondary without a tone).

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "kit/design/status_tone.hpp"

namespace wayferry {

// The text styles of the panel at scale 1, in pixels: headline 13 semibold, body 13,
// subheadline 11, caption 10, caption-2 10 (small), and monospaced variants.
enum class TextStyle { headline, body, subheadline, caption, caption2 };
QFont textFont(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false);
QFont systemFontOfSize(int pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false);
// A label in a style and colour, its text at the top of its box; wrapping ones take the height
// their lines need at their width (height for width), selectable ones allow selecting with the
// mouse and copying (no text cursor: the label is never edited).
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wraps, bool selectable = false,
                  QWidget* parent = nullptr);
void setLabelColor(QLabel* label, const QColor& color);

// A text from outside (a store, a tool, the system, the device) as the panel shows it: runs of
// white space, line breaks and tabs included, become one space, none at either end, and the
// invisible marks that change the direction of text are left out, so it shows as one line of
// text in the panel's direction.
QString displayText(std::string_view outside);

// A wrapping label for texts from outside: lines break at word boundaries, and a word too long
// for a line breaks within itself wherever it has to, so the label is never wider than the room
// it is given. It shows the text with invisible break opportunities inside such words; what the
// user copies (keyboard, context menu, the selection clipboard or a drag of the selection) and what
// assistive technology reads is the text itself.
class WrappingLabel : public QLabel {
public:
  explicit WrappingLabel(QWidget* parent = nullptr);
  ~WrappingLabel() override;
  // The text itself, without the break opportunities shown.
  QString fullText() const { return full_; }
  void setFullText(const QString& text);
  // The selected part of the text itself.
  QString selectedFullText() const;
  // Lays the text out in lines that run left to right from the left edge, whatever the direction of
  // its first letter. An outside text alone on its line is `isolated` in it and reads in its own
  // direction there; a text composed around outside texts is not, so that its parts keep their
  // order. Only what is drawn changes: the text itself, what is copied and what is read stay.
  void setLeftToRight(bool isolated);
  // In a line that is not isolated, the text's first `length` characters are: an outside text that
  // starts a text composed around it reads in its own direction there, the rest in the line's order.
  void setIsolatedPrefix(qsizetype length);

  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

private:
  // The text as shown at `width`, and which of its characters are added breaks.
  QString shownAt(int width, std::vector<bool>* added = nullptr) const;
  void reshow();
  void copySelection(bool toSelectionClipboard) const;
  // `position` moved just inside the text where it lies beside the text's first or last line, past
  // its start or end.
  QPointF withinText(QPointF position) const;

  // A press on the selection may start a drag of it, which the label starts itself; then the
  // press's moves are the drag's.
  enum class Press { other, onSelection, dragged };
  Press press_ = Press::other;
  QPointF pressedAt_;
  // Since the last double click, where a third click selects the whole text instead.
  QElapsedTimer sinceDoubleClick_;
  QPointF doubleClickedAt_;

  QString full_;
  bool leftToRight_ = false;
  bool isolated_ = false;
  qsizetype isolatedPrefix_ = 0;
  std::vector<bool> added_;
  mutable std::unique_ptr<QLabel> measure_;
};

// makeLabel's wrapping label for texts from outside.
WrappingLabel* makeWrappingLabel(const QString& text, const QFont& font, const QColor& color, bool selectable);

class StatusDot : public QWidget {
public:
  StatusDot(StatusTone tone, int size, QWidget* parent = nullptr);
  StatusTone tone() const { return tone_; }
  void setTone(StatusTone tone);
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

// Whether `widget` draws its keyboard focus ring: it has focus and its window shows focus (the
// panel asks for that when it gives focus on opening, and keyboard navigation sets it).
bool showsFocusRing(const QWidget* widget);

// An on/off switch at the small control size: a track filled with the accent colour and the knob
// on the right when on, a grey track and the knob on the left when off. It draws no label; its
// accessible name says what it switches.
class ToggleSwitch : public QAbstractButton {
public:
  explicit ToggleSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // The track, inside the room left for the focus ring.
  QRect trackRect() const;

protected:
  void paintEvent(QPaintEvent* event) override;
};

// The prominent bordered button at the small control size: a rounded rectangle filled with the
// accent colour, its caption in the accent's text colour (white), dimmed while disabled.
class ProminentButton : public QPushButton {
public:
  explicit ProminentButton(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent* event) override;
};

// A picker whose shown item is cut at its end with an ellipsis where it does not fit beside the
// arrow.
class ElidingComboBox : public QComboBox {
public:
  using QComboBox::QComboBox;
  // The current item's text as drawn, and the room it is drawn in.
  QString shownText() const;
  QRect textRect() const;

protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace wayferry
