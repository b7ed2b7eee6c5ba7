#include "WayferryMac/qt/design_widgets.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextLayout>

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

namespace {

// The look every label of the panel shares: plain text in a style and colour, at the top of its box.
void styleLabel(QLabel* label, const QFont& font, const QColor& color, bool wraps, bool selectable) {
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  setLabelColor(label, color);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setWordWrap(wraps);
  if (wraps) {
    // Exactly as tall as the lines at the width the layout gives: more height would only be blank.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
  }
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

}  // namespace

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wraps, bool selectable,
                  QWidget* parent) {
  auto* label = new QLabel(text, parent);
  styleLabel(label, font, color, wraps, selectable);
  return label;
}

namespace {

// The invisible marks that set or change the direction of the text around them.
bool isDirectionMark(char16_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

constexpr char16_t kBreak = 0x200B;  // zero width space: a break opportunity that shows nothing
// A left-to-right mark first makes a paragraph left to right: Qt takes a paragraph's direction
// from its first strong letter, and where it lays out a selectable label it finds that letter
// inside an isolate too.
constexpr char16_t kLeftToRight = 0x200E;
constexpr char16_t kFirstStrongIsolate = 0x2068;  // the isolated text reads in its own direction
constexpr char16_t kPopIsolate = 0x2069;

}  // namespace

QString displayText(std::string_view outside) {
  QString text = QString::fromUtf8(outside.data(), static_cast<qsizetype>(outside.size()));
  text.removeIf([](QChar c) { return isDirectionMark(c.unicode()); });
  return text.simplified();
}

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {}

WrappingLabel::~WrappingLabel() = default;

void WrappingLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  setAccessibleName(text);
  added_.clear();
  QLabel::setText(text);
  reshow();
}

void WrappingLabel::setLeftToRight(bool isolated) {
  leftToRight_ = true;
  isolated_ = isolated;
  reshow();
}

void WrappingLabel::setIsolatedPrefix(qsizetype length) {
  if (length == isolatedPrefix_) return;
  isolatedPrefix_ = length;
  reshow();
}

QString WrappingLabel::shownAt(int width, std::vector<bool>* added) const {
  // 1. Each word (a run without spaces) wider than the line gets a break after each of its
  // grapheme clusters; the others are left as they are. The marks that set the line's direction
  // go around them, and around the part that is isolated.
  const QFontMetrics metrics = fontMetrics();
  QString shown;
  std::vector<bool> marks;
  const auto mark = [&](char16_t c) {
    shown += QChar(c);
    marks.push_back(true);
  };
  const bool marked = leftToRight_ && !full_.isEmpty();
  const qsizetype isolatedEnd = !marked ? 0 : isolated_ ? full_.size() : std::min(isolatedPrefix_, full_.size());
  if (marked) mark(kLeftToRight);
  if (isolatedEnd > 0) mark(kFirstStrongIsolate);
  qsizetype i = 0;
  while (i < full_.size()) {
    if (i == isolatedEnd && i > 0) mark(kPopIsolate);
    if (full_[i].isSpace()) {
      shown += full_[i++];
      marks.push_back(false);
      continue;
    }
    const qsizetype stop = i < isolatedEnd ? isolatedEnd : full_.size();
    qsizetype end = i;
    while (end < stop && !full_[end].isSpace()) ++end;
    const QString word = full_.mid(i, end - i);
    if (width <= 0 || metrics.horizontalAdvance(word) <= width) {
      shown += word;
      marks.insert(marks.end(), static_cast<std::size_t>(word.size()), false);
    } else {
      QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
      qsizetype from = 0;
      for (qsizetype to = graphemes.toNextBoundary(); to > 0; to = graphemes.toNextBoundary()) {
        shown += word.mid(from, to - from);
        marks.insert(marks.end(), static_cast<std::size_t>(to - from), false);
        if (to < word.size()) {
          shown += QChar(kBreak);
          marks.push_back(true);
        }
        from = to;
      }
    }
    i = end;
  }
  if (isolatedEnd == full_.size() && isolatedEnd > 0) mark(kPopIsolate);
  if (added) *added = std::move(marks);
  return shown;
}

void WrappingLabel::reshow() {
  const int width = contentsRect().width() - 2 * margin();
  std::vector<bool> added;
  const QString shown = shownAt(isVisible() || testAttribute(Qt::WA_Resized) ? width : 0, &added);
  if (shown == text()) return;
  added_ = std::move(added);
  QLabel::setText(shown);
}

QSize WrappingLabel::minimumSizeHint() const {
  // Any word can break: one character fits.
  const QSize label = QLabel::minimumSizeHint();
  const QMargins margins = contentsMargins();
  const int one = fontMetrics().maxWidth() + margins.left() + margins.right() + 2 * margin();
  return {std::min(label.width(), one), label.height()};
}

int WrappingLabel::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  const QString shown = shownAt(width - margins.left() - margins.right() - 2 * margin());
  if (shown == text()) return QLabel::heightForWidth(width);
  // Another text at that width: measured on a label of the same kind that is never shown.
  if (!measure_) {
    measure_ = std::make_unique<QLabel>();
    measure_->setTextFormat(Qt::PlainText);
    measure_->setWordWrap(true);
  }
  measure_->setFont(font());
  measure_->setContentsMargins(margins);
  measure_->setMargin(margin());
  measure_->setText(shown);
  return measure_->heightForWidth(width);
}

void WrappingLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  reshow();
}

QString WrappingLabel::selectedFullText() const {
  const qsizetype start = selectionStart();
  if (start < 0) return {};
  const QString shown = text();
  const qsizetype end = std::min(shown.size(), start + selectedText().size());
  QString result;
  for (qsizetype i = start; i < end; ++i) {
    if (static_cast<std::size_t>(i) >= added_.size() || !added_[static_cast<std::size_t>(i)]) result += shown[i];
  }
  return result;
}

void WrappingLabel::copySelection(bool toSelectionClipboard) const {
  // A selection of added marks alone holds none of the text: what the clipboard holds stays.
  const QString text = selectedFullText();
  if (text.isEmpty()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (toSelectionClipboard && !clipboard->supportsSelection()) return;
  clipboard->setText(text, toSelectionClipboard ? QClipboard::Selection : QClipboard::Clipboard);
}

QPointF WrappingLabel::withinText(QPointF position) const {
  // The marks that set the line's direction sit at the ends of the text and take no room. A point
  // past the start of the first line or the end of the last would fall on them, and a drag there
  // would select the marks instead of the text drawn at that end (the end of a right-to-left name
  // drawn from the left is its first letter).
  if (!leftToRight_ || full_.isEmpty()) return position;
  // The lines as the label laid them out, in the document its text handling keeps.
  const auto* document = findChild<QTextDocument*>();
  const QTextLayout* layout = document != nullptr ? document->firstBlock().layout() : nullptr;
  if (layout == nullptr || layout->lineCount() == 0) return position;
  // The text starts at the top left of the contents (top-aligned, no indent).
  const QPointF origin = QPointF(contentsRect().topLeft()) + QPointF(margin(), margin()) + layout->position();
  QPointF at = position - origin;
  const auto beside = [&at](const QTextLine& line) { return at.y() >= line.y() && at.y() < line.y() + line.height(); };
  const QTextLine first = layout->lineAt(0);
  const QTextLine last = layout->lineAt(layout->lineCount() - 1);
  if (beside(first)) at.setX(std::max(at.x(), first.x() + 1));
  if (beside(last)) at.setX(std::min(at.x(), last.x() + last.naturalTextWidth() - 1));
  return at + origin;
}

namespace {

// Hands `event` to `handle` as if it had come at `position` of the same widget, and takes back
// whether it was accepted.
template <typename Handle>
void passOn(QMouseEvent* event, QPointF position, Handle handle) {
  const QPointF shift = position - event->position();
  QMouseEvent moved(event->type(), position, event->scenePosition() + shift, event->globalPosition() + shift, event->button(),
                    event->buttons(), event->modifiers(), event->pointingDevice());
  handle(&moved);
  event->setAccepted(moved.isAccepted());
}

}  // namespace

void WrappingLabel::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy) && hasSelectedText()) {
    copySelection(false);
    event->accept();
    return;
  }
  QLabel::keyPressEvent(event);
  // Select-all puts the selection as shown on the selection clipboard; the text itself replaces it.
  if (event->matches(QKeySequence::SelectAll)) copySelection(true);
}

void WrappingLabel::mousePressEvent(QMouseEvent* event) {
  // A double click comes here too (it selects a word); a click soon after it selects the whole text.
  if (event->type() == QEvent::MouseButtonDblClick) {
    sinceDoubleClick_.start();
    doubleClickedAt_ = event->position();
    QLabel::mousePressEvent(event);
    return;
  }
  const QPointF at = withinText(event->position());
  // A press beside the text, moved onto it, must not take the selection it fell on for its own:
  // it starts a new one, as it would have where it was.
  const bool plainPress = event->button() == Qt::LeftButton && event->modifiers() != Qt::ShiftModifier;
  if (plainPress && at != event->position() && hasSelectedText()) setSelection(0, 0);
  const bool hadSelection = hasSelectedText();
  passOn(event, at, [this](QMouseEvent* moved) { QLabel::mousePressEvent(moved); });
  // A press elsewhere starts a new selection, a shift-press or a third click changes it: a
  // selection still there after a plain press is one the press fell on, which its moves drag.
  const bool thirdClick = sinceDoubleClick_.isValid() && sinceDoubleClick_.elapsed() < QApplication::doubleClickInterval() &&
                          (event->position() - doubleClickedAt_).manhattanLength() < QApplication::startDragDistance();
  const bool onSelection = plainPress && !thirdClick && hadSelection && hasSelectedText();
  press_ = onSelection ? Press::onSelection : Press::other;
  pressedAt_ = event->position();
}

void WrappingLabel::mouseMoveEvent(QMouseEvent* event) {
  if (press_ == Press::other || !(event->buttons() & Qt::LeftButton)) {
    passOn(event, withinText(event->position()), [this](QMouseEvent* moved) { QLabel::mouseMoveEvent(moved); });
    return;
  }
  // The label's own drag would carry the text as shown, marks and breaks included: this one
  // carries the text itself. It starts where the label's would, once the press has moved far enough.
  event->accept();
  if (press_ != Press::onSelection || (event->position() - pressedAt_).manhattanLength() <= QApplication::startDragDistance()) {
    return;
  }
  press_ = Press::dragged;
  const QString text = selectedFullText();
  if (text.isEmpty()) return;
  auto* data = new QMimeData;
  data->setText(text);
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void WrappingLabel::mouseReleaseEvent(QMouseEvent* event) {
  press_ = Press::other;
  // A selection of added marks alone is none: the label would put those marks on the selection
  // clipboard.
  if (hasSelectedText() && selectedFullText().isEmpty()) setSelection(selectionStart(), 0);
  // The label puts the selection as shown on the selection clipboard; the text itself replaces it.
  passOn(event, withinText(event->position()), [this](QMouseEvent* moved) { QLabel::mouseReleaseEvent(moved); });
  copySelection(true);
}

void WrappingLabel::contextMenuEvent(QContextMenuEvent* event) {
  if (!(textInteractionFlags() & Qt::TextSelectableByMouse)) {
    QLabel::contextMenuEvent(event);
    return;
  }
  auto* menu = new QMenu(this);
  QAction* copy = menu->addAction(QStringLiteral("Copy"), this, [this] { copySelection(false); });
  copy->setShortcut(QKeySequence::Copy);
  copy->setEnabled(hasSelectedText());
  menu->addAction(QStringLiteral("Select All"), this, [this] { setSelection(0, static_cast<int>(text().size())); });
  connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
  menu->popup(event->globalPos());
  event->accept();
}

WrappingLabel* makeWrappingLabel(const QString& text, const QFont& font, const QColor& color, bool selectable) {
  auto* label = new WrappingLabel;
  styleLabel(label, font, color, true, selectable);
  label->setFullText(text);
  return label;
}

StatusDot::StatusDot(StatusTone tone, int size, QWidget* parent) : QWidget(parent), tone_(tone), size_(size) {
  setFixedSize(size, size);
}

void StatusDot::setTone(StatusTone tone) {
  if (tone == tone_) return;
  tone_ = tone;
  update();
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

bool showsFocusRing(const QWidget* widget) {
  return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

namespace {

constexpr int kRingRoom = 3;  // room around a control for its focus ring

QColor accent(const QWidget* widget) { return widget->palette().color(QPalette::Active, QPalette::Highlight); }

void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& control, qreal radius) {
  if (!showsFocusRing(widget)) return;
  QColor ring = accent(widget);
  ring.setAlphaF(0.6);
  painter.setPen(QPen(ring, 2.5));
  painter.setBrush(Qt::NoBrush);
  const qreal out = 1.75;
  painter.drawRoundedRect(control.adjusted(-out, -out, out, out), radius + out, radius + out);
}

}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const { return {32 + 2 * kRingRoom, 18 + 2 * kRingRoom}; }

QRect ToggleSwitch::trackRect() const { return rect().adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(0.45);
  const QRectF track = trackRect();
  const qreal radius = track.height() / 2;
  // Track: the accent when on, a mid grey when off.
  QColor fill = isChecked() ? accent(this) : QColor(0xb4, 0xb4, 0xb9);
  if (isDown()) fill = fill.darker(112);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, radius, radius);
  // Knob: a white circle at the end the state names.
  const qreal knob = track.height() - 4;
  const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  drawFocusRing(painter, this, track, radius);
}

ProminentButton::ProminentButton(QWidget* parent) : QPushButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ProminentButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + 2 * 10 + 2 * kRingRoom, metrics.height() + 2 * 3 + 2 * kRingRoom};
}

void ProminentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF body = rect().adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom);
  QColor fill = accent(this);
  if (isDown()) fill = fill.darker(115);
  if (!isEnabled()) fill.setAlphaF(0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(body, 5, 5);
  QColor caption = palette().color(QPalette::Active, QPalette::HighlightedText);
  if (!isEnabled()) caption.setAlphaF(0.75);
  painter.setPen(caption);
  painter.setFont(font());
  painter.drawText(body, Qt::AlignCenter, text());
  drawFocusRing(painter, this, body, 5);
}

QRect ElidingComboBox::textRect() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).adjusted(1, 0, -1, 0);
}

QString ElidingComboBox::shownText() const {
  return fontMetrics().elidedText(currentText(), Qt::ElideRight, textRect().width());
}

void ElidingComboBox::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  option.currentText = shownText();
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace wayferry
