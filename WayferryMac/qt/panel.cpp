#include "WayferryMac/qt/panel.hpp"

#include <algorithm>
#include <map>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "WayferryMac/qt/design_widgets.hpp"
#include "WayferryMac/qt/record_row.hpp"
#include "WayferryMac/qt/symbols.hpp"
#include "kit/bridge/tailscale_address.hpp"
#include "kit/records/contract.hpp"

namespace wayferry {
namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const QString kCheckingCaption = QStringLiteral("Checking\u2026");

// An outside text, already on one line, isolated from the rest of its line (first-strong isolate
// to pop directional isolate): it reads in its own direction and moves none of the parts around it.
QString isolated(const QString& oneLine) { return QChar(0x2068) + oneLine + QChar(0x2069); }

// One accessibility element: the group's name and value, children hidden.
class AccessibleGroupInterface final : public QAccessibleWidget {
public:
  explicit AccessibleGroupInterface(AccessibleGroup* group) : QAccessibleWidget(group, QAccessible::StaticText) {}
  QString text(QAccessible::Text kind) const override {
    auto* group = static_cast<AccessibleGroup*>(widget());
    if (kind == QAccessible::Value) return group->accessibleValue();
    return QAccessibleWidget::text(kind);
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

// The panel's notice is an alert: screen readers speak it when it appears.
constexpr const char* kNoticeName = "notice";

QAccessibleInterface* accessibleGroupFactory(const QString&, QObject* object) {
  if (auto* group = dynamic_cast<AccessibleGroup*>(object)) return new AccessibleGroupInterface(group);
  if (auto* label = qobject_cast<QLabel*>(object); label && label->objectName() == QLatin1String(kNoticeName)) {
    return new QAccessibleWidget(label, QAccessible::AlertMessage);
  }
  return nullptr;
}

QFrame* separator() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

void addSeparator(QVBoxLayout* column) {
  column->addSpacing(5);
  column->addWidget(separator());
  column->addSpacing(5);
}

QToolButton* disclosure(const QString& title, const QFont& font) {
  auto* button = new QToolButton;
  button->setText(title);
  button->setFont(font);
  button->setCheckable(true);
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setArrowType(Qt::RightArrow);
  return button;
}

// Escape in a picker's open list closes the list only. The list would close as soon as Qt checks
// the key for shortcuts, and the key press itself then reach the panel, a popup too, and close it:
// the list keeps the key and closes on the key press.
class ListEscape final : public QObject {
public:
  explicit ListEscape(QComboBox* combo) : QObject(combo), combo_(combo) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (!key->matches(QKeySequence::Cancel)) return false;
    if (event->type() == QEvent::KeyPress) combo_->hidePopup();
    key->accept();
    return true;
  }

private:
  QComboBox* combo_;
};

ElidingComboBox* picker(const QString& accessibleName) {
  auto* combo = new ElidingComboBox;
  combo->setAccessibleName(accessibleName);
  combo->setFont(textFont(TextStyle::caption));
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  combo->setMinimumContentsLength(12);
  // Installed after the list's own filter, so it sees the list's keys first.
  combo->view()->installEventFilter(new ListEscape(combo));
  return combo;
}

using Items = std::vector<std::pair<QString, QString>>;  // title, value

// Replaces the picker's items when they differ, and selects `value` (nothing when no item has it).
void fill(QComboBox* combo, const Items& items, const QString& value) {
  const QSignalBlocker blocker(combo);
  bool same = combo->count() == static_cast<int>(items.size());
  for (int i = 0; same && i < combo->count(); ++i) {
    same = combo->itemText(i) == items[i].first && combo->itemData(i).toString() == items[i].second;
  }
  if (!same) {
    combo->clear();
    for (const auto& [title, itemValue] : items) combo->addItem(title, itemValue);
  }
  combo->setCurrentIndex(combo->findData(value));
}

QWidget* section(const QString& title, QWidget* content) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(makeLabel(title, textFont(TextStyle::caption, QFont::Medium), box->palette().color(QPalette::WindowText), false));
  column->addWidget(content);
  return box;
}

// The height `layout` needs at `width`.
int heightAt(QLayout* layout, int width) {
  return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
}

}  // namespace

// The widgets of one column, kept by key in the column's order. show() keeps the widget of every
// key that stays (updated in place, moved only when its place changes), makes widgets for new keys
// and takes away those of keys that went: hidden at once, deleted once no event of theirs can be
// running (a menu, a tooltip or a selection of a row that stays is never touched).
template <typename Widget>
class KeyedColumn {
public:
  explicit KeyedColumn(QVBoxLayout* box) : box_(box) {}

  template <typename Make, typename Update>
  void show(const std::vector<std::string>& keys, Make make, Update update) {
    // 1. Take away the widgets of keys that went.
    std::map<std::string, Widget*> kept;
    for (const auto& key : keys) {
      if (auto found = widgets_.find(key); found != widgets_.end()) {
        kept.insert(*found);
        widgets_.erase(found);
      }
    }
    for (const auto& [key, widget] : widgets_) {
      box_->removeWidget(widget);
      widget->hide();
      widget->deleteLater();
    }
    // 2. In key order: update or make, and move only a widget whose place changed.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      Widget*& widget = kept[keys[i]];
      if (widget) {
        update(widget, i);
      } else {
        widget = make(i);
      }
      if (box_->indexOf(widget) != static_cast<int>(i)) {
        box_->removeWidget(widget);
        box_->insertWidget(static_cast<int>(i), widget);
      }
    }
    widgets_ = std::move(kept);
    order_ = keys;
  }

  std::vector<Widget*> widgets() const {
    std::vector<Widget*> result;
    for (const auto& key : order_) result.push_back(widgets_.at(key));
    return result;
  }
  const std::vector<std::string>& keys() const { return order_; }

private:
  QVBoxLayout* box_;
  std::map<std::string, Widget*> widgets_;
  std::vector<std::string> order_;
};

// One detail row: its key's label in an 84-pixel column and the value, both on the first text
// baseline; one accessibility element that combines them.
class DetailRowWidget : public AccessibleGroup {
public:
  explicit DetailRowWidget(const QPalette& colors) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    label_ = makeLabel(QString(), textFont(TextStyle::caption), toneQColor(ToneColor::secondary, colors), false);
    label_->setFixedWidth(84);
    value_ = makeWrappingLabel(QString(), textFont(TextStyle::caption), colors.color(QPalette::WindowText), false);
    // Kit composes the value, a name among its parts: the line runs left to right, its text as kit wrote it.
    value_->setLeftToRight(false);
    line->addWidget(label_, 0, Qt::AlignTop);
    line->addWidget(value_, 1, Qt::AlignTop);
  }

  // `leadingName`: the outside name kit put first in the value, if any, which reads in its own
  // direction there.
  void showDetail(const MacDetailRow& detail, const QString& leadingName) {
    const QString label = QString::fromUtf8(detail.key.rawValue().data(), static_cast<qsizetype>(detail.key.rawValue().size()));
    const QString value = displayText(detail.value);
    if (label_->text() != label) label_->setText(label);
    value_->setIsolatedPrefix(value.startsWith(leadingName) ? leadingName.size() : 0);
    value_->setFullText(value);
    setLabelColor(value_, detailValueColor(detail.tone, palette()));
    setAccessibleName(label);
    setAccessibleValue(value);
  }

  QLabel* label() const { return label_; }
  QLabel* value() const { return value_; }

private:
  QLabel* label_ = nullptr;
  WrappingLabel* value_ = nullptr;
};

AccessibleGroup::AccessibleGroup(QWidget* parent) : QWidget(parent) {}

void installAccessibleGroupFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleGroupFactory);
    return true;
  }();
  (void)installed;
}

bool opensDetails(bool hasFixture, const std::vector<std::string>& arguments) {
  if (!hasFixture) return false;
  const auto open = std::find(arguments.begin(), arguments.end(), "--open");
  if (open == arguments.end() || std::next(open) == arguments.end()) return false;
  return *std::next(open) == "details";
}

MenuContentView::MenuContentView(std::shared_ptr<MacAppModel> model, MainExecutor main, Options options,
                                 QWidget* parent)
    : QWidget(parent), model_(std::move(model)), main_(std::move(main)), options_(std::move(options)) {
  installAccessibleGroupFactory();
  showsDetails_ = opensDetails(model_->macFixture().has_value(), options_.arguments);
  build();
  observer_ = model_->addObserver([this](ModelField) { scheduleRefresh(); });
  refresh();
}

MenuContentView::~MenuContentView() { model_->removeObserver(observer_); }

void MenuContentView::build() {
  setFixedWidth(kPanelWidth);
  setFocusPolicy(Qt::ClickFocus);
  const QPalette& colors = palette();
  const QColor secondary = toneQColor(ToneColor::secondary, colors);
  const QColor orange = toneQColor(ToneColor::orange, colors);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 10, 14, 10);
  column->setSpacing(0);

  // 1. Header: title, at least 8 px of space, the switch.
  auto* header = new QHBoxLayout;
  header->setSpacing(6);
  titleLabel_ = makeLabel(QString(), textFont(TextStyle::headline), colors.color(QPalette::WindowText), false);
  titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  header->addWidget(titleLabel_, 1, Qt::AlignVCenter);
  header->addSpacing(8);
  bridgeSwitch_ = new ToggleSwitch;
  bridgeSwitch_->setObjectName(QStringLiteral("bridgeSwitch"));
  bridgeSwitch_->setAccessibleName(QStringLiteral("Available to Xcode"));
  connect(bridgeSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
    model_->setBridgeSwitchIsOn(on);
    scheduleRefresh();
  });
  header->addWidget(bridgeSwitch_, 0, Qt::AlignRight | Qt::AlignVCenter);
  column->addLayout(header);
  addSeparator(column);

  // 2. Status block: status row and action area, 8 px apart.
  statusRow_ = new AccessibleGroup;
  statusRow_->setObjectName(QStringLiteral("statusRow"));
  auto* statusLine = new QHBoxLayout(statusRow_);
  statusLine->setContentsMargins(0, 0, 0, 0);
  statusLine->setSpacing(8);
  headlineSymbol_ = new QLabel;
  headlineSymbol_->setFixedWidth(20);
  headlineSymbol_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  symbolEffect_ = new QGraphicsOpacityEffect(headlineSymbol_);
  symbolEffect_->setOpacity(1.0);
  headlineSymbol_->setGraphicsEffect(symbolEffect_);
  pulse_ = new QPropertyAnimation(symbolEffect_, "opacity", this);
  pulse_->setDuration(1000);
  pulse_->setKeyValueAt(0, 1.0);
  pulse_->setKeyValueAt(0.5, 0.35);
  pulse_->setKeyValueAt(1, 1.0);
  pulse_->setLoopCount(-1);
  statusLine->addWidget(headlineSymbol_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  headlineTitle_ = makeLabel(QString(), textFont(TextStyle::subheadline, QFont::DemiBold), colors.color(QPalette::WindowText), true);
  headlineLine_ = makeWrappingLabel(QString(), textFont(TextStyle::caption), secondary, false);
  headlineLine_->setLeftToRight(false);  // kit's line, which can be an outside error
  texts->addWidget(headlineTitle_);
  texts->addWidget(headlineLine_);
  statusLine->addLayout(texts, 1);
  column->addWidget(statusRow_);

  actionArea_ = new QWidget;
  auto* action = new QVBoxLayout(actionArea_);
  action->setContentsMargins(0, 8, 0, 0);
  action->setSpacing(4);
  primaryButton_ = new ProminentButton;
  primaryButton_->setObjectName(QStringLiteral("primaryAction"));
  primaryButton_->setFont(textFont(TextStyle::subheadline, QFont::DemiBold));
  connect(primaryButton_, &QPushButton::clicked, this, [this] {
    if (drawnAction_) launch(model_->perform(*drawnAction_));
  });
  action->addWidget(primaryButton_, 0, Qt::AlignLeft);
  inlineDevicePicker_ = picker(QStringLiteral("Device"));
  connect(inlineDevicePicker_, &QComboBox::activated, this, [this](int index) {
    model_->setDisplayedDeviceID(inlineDevicePicker_->itemData(index).toString().toStdString());
    scheduleRefresh();
  });
  action->addWidget(inlineDevicePicker_);
  inlinePeerBox_ = new QWidget;
  auto* peerColumn = new QVBoxLayout(inlinePeerBox_);
  peerColumn->setContentsMargins(0, 0, 0, 0);
  peerColumn->setSpacing(4);
  inlinePeerPicker_ = picker(QStringLiteral("Tailscale device"));
  inlinePeerError_ = makeWrappingLabel(QString(), textFont(TextStyle::caption2), orange, false);
  inlinePeerError_->setLeftToRight(true);
  peerColumn->addWidget(inlinePeerPicker_);
  peerColumn->addWidget(inlinePeerError_);
  action->addWidget(inlinePeerBox_);
  inlinePairedPicker_ = picker(QStringLiteral("Paired device"));
  action->addWidget(inlinePairedPicker_);
  column->addWidget(actionArea_);
  addSeparator(column);

  // 3. Details, in the part that scrolls when the panel would not fit its screen.
  auto* middle = new QWidget;
  auto* middleColumn = new QVBoxLayout(middle);
  middleColumn->setContentsMargins(0, 0, 0, 0);
  middleColumn->setSpacing(0);
  detailsToggle_ = disclosure(QStringLiteral("Details"), textFont(TextStyle::caption));
  connect(detailsToggle_, &QToolButton::toggled, this, [this](bool on) { setShowsDetails(on); });
  middleColumn->addWidget(detailsToggle_, 0, Qt::AlignLeft);
  detailsContent_ = new QWidget;
  auto* details = new QVBoxLayout(detailsContent_);
  details->setContentsMargins(0, 8, 0, 0);
  details->setSpacing(10);
  auto* messagesBox = new QVBoxLayout;
  messagesBox->setSpacing(4);
  details->addLayout(messagesBox);
  messages_ = std::make_unique<KeyedColumn<QLabel>>(messagesBox);
  auto* detailRowsBox = new QVBoxLayout;
  detailRowsBox->setSpacing(4);
  details->addLayout(detailRowsBox);
  detailRows_ = std::make_unique<KeyedColumn<DetailRowWidget>>(detailRowsBox);

  devicePicker_ = picker(QStringLiteral("Device"));
  deviceSection_ = section(QStringLiteral("Device to run on"), devicePicker_);
  details->addWidget(deviceSection_);

  auto* tailscaleBox = new QWidget;
  auto* tailscaleColumn = new QVBoxLayout(tailscaleBox);
  tailscaleColumn->setContentsMargins(0, 0, 0, 0);
  tailscaleColumn->setSpacing(4);
  peerPicker_ = picker(QStringLiteral("Tailscale device"));
  peerError_ = makeWrappingLabel(QString(), textFont(TextStyle::caption2), orange, false);
  peerError_->setLeftToRight(true);
  tailscaleColumn->addWidget(peerPicker_);
  tailscaleColumn->addWidget(peerError_);
  addressToggle_ = disclosure(QStringLiteral("Manual address"), textFont(TextStyle::caption2));
  connect(addressToggle_, &QToolButton::toggled, this, [this](bool on) { setShowsAddressField(on); });
  tailscaleColumn->addWidget(addressToggle_);
  addressContent_ = new QWidget;
  auto* addressColumn = new QVBoxLayout(addressContent_);
  addressColumn->setContentsMargins(0, 0, 0, 0);
  addressColumn->setSpacing(4);
  addressField_ = new QLineEdit;
  addressField_->setAccessibleName(QStringLiteral("Manual address"));
  addressField_->setPlaceholderText(QStringLiteral("100.x.y.z or name.tailnet-name.ts.net"));
  addressField_->setFont(textFont(TextStyle::caption, QFont::Normal, true));
  connect(addressField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    model_->setRemoteHost(text.toStdString());
    scheduleRefresh();
  });
  addressCaption_ = makeLabel(QString(), textFont(TextStyle::caption2), secondary, true);
  addressCaption_->setTextFormat(Qt::RichText);
  addressColumn->addWidget(addressField_);
  addressColumn->addWidget(addressCaption_);
  tailscaleColumn->addWidget(addressContent_);
  tailscaleSection_ = section(QStringLiteral("Matching device in Tailscale"), tailscaleBox);
  details->addWidget(tailscaleSection_);

  pairedPicker_ = picker(QStringLiteral("Paired device"));
  pairedSection_ = section(QStringLiteral("Paired device for verification"), pairedPicker_);
  details->addWidget(pairedSection_);

  auto* records = new QWidget;
  auto* recordsColumn = new QVBoxLayout(records);
  recordsColumn->setContentsMargins(0, 0, 0, 0);
  recordsColumn->setSpacing(8);
  recordsColumn->addWidget(makeLabel(QStringLiteral("Service records"), textFont(TextStyle::caption, QFont::Medium),
                                     colors.color(QPalette::WindowText), false));
  recordsEmpty_ = makeLabel(QStringLiteral("Nothing yet. Open Wayferry on the device and keep it in the foreground."),
                            textFont(TextStyle::caption2), secondary, true);
  recordsColumn->addWidget(recordsEmpty_);
  auto* recordsBox = new QVBoxLayout;
  recordsBox->setSpacing(8);
  recordsColumn->addLayout(recordsBox);
  records_ = std::make_unique<KeyedColumn<RecordRowWidget>>(recordsBox);
  recordsSyncError_ = makeWrappingLabel(QString(), textFont(TextStyle::caption2), orange, true);
  recordsSyncError_->setLeftToRight(true);
  recordsColumn->addWidget(recordsSyncError_);
  details->addWidget(records);
  middleColumn->addWidget(detailsContent_);
  middle_ = new QScrollArea;
  middle_->setObjectName(QStringLiteral("middle"));
  middle_->setFrameShape(QFrame::NoFrame);
  middle_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  middle_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  middle_->setWidgetResizable(true);
  middle_->setWidget(middle);
  middle_->viewport()->setAutoFillBackground(false);
  middle->setAutoFillBackground(false);
  column->addWidget(middle_);
  addSeparator(column);

  // The pickers write through the model's two-way values.
  for (QComboBox* peers : {inlinePeerPicker_, peerPicker_}) {
    connect(peers, &QComboBox::activated, this, [this, peers](int index) {
      model_->setDisplayedPeerID(peers->itemData(index).toString().toStdString());
      scheduleRefresh();
    });
  }
  connect(devicePicker_, &QComboBox::activated, this, [this](int index) {
    model_->setDisplayedDeviceID(devicePicker_->itemData(index).toString().toStdString());
    scheduleRefresh();
  });
  for (QComboBox* paired : {inlinePairedPicker_, pairedPicker_}) {
    connect(paired, &QComboBox::activated, this, [this, paired](int index) {
      model_->setPairedDeviceID(paired->itemData(index).toString().toStdString());
      scheduleRefresh();
    });
  }

  // 4. Footer, with the notice line above it.
  notice_ = makeLabel(QString(), textFont(TextStyle::caption, QFont::Medium), colors.color(QPalette::WindowText), true);
  notice_->setObjectName(QLatin1String(kNoticeName));
  notice_->hide();
  column->addWidget(notice_);
  noticeTimer_ = new QTimer(this);
  noticeTimer_->setSingleShot(true);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
  auto* footer = new QHBoxLayout;
  // The footer's own spacing: the column around it has none.
  const int spacing = style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
  footer->setSpacing(spacing >= 0 ? spacing : 6);
  checkNowButton_ = new QPushButton(QStringLiteral("Check Now"));
  checkNowButton_->setToolTip(QStringLiteral("Re-read iCloud, Tailscale and Xcode's devices"));
  connect(checkNowButton_, &QPushButton::clicked, this, [this] { launch(model_->perform(MacReadinessAction::checkNow)); });
  shareButton_ = new QPushButton(QStringLiteral("Send Mac app link"));
  shareButton_->setToolTip(QStringLiteral("Copies the download page link to share"));
  connect(shareButton_, &QPushButton::clicked, this, [this] {
    model_->copyToClipboard(WayferryContract::downloadPageURL());
    showNotice(QStringLiteral("Link copied"));
  });
  quitButton_ = new QPushButton(QStringLiteral("Quit"));
  quitButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quitButton_, &QPushButton::clicked, this, [this] { launch(model_->quit()); });
  for (QPushButton* button : {checkNowButton_, shareButton_, quitButton_}) button->setFont(textFont(TextStyle::caption));
  footer->addWidget(checkNowButton_);
  footer->addStretch();
  footer->addWidget(shareButton_);
  footer->addWidget(quitButton_);
  column->addLayout(footer);

  detailsToggle_->setChecked(showsDetails_);
  detailsToggle_->setArrowType(showsDetails_ ? Qt::DownArrow : Qt::RightArrow);
  detailsContent_->setVisible(showsDetails_);
  addressContent_->setVisible(false);
}

void MenuContentView::setShowsDetails(bool shows) {
  showsDetails_ = shows;
  if (detailsToggle_->isChecked() != shows) detailsToggle_->setChecked(shows);
  detailsToggle_->setArrowType(shows ? Qt::DownArrow : Qt::RightArrow);
  detailsContent_->setVisible(shows);
  scheduleRefresh();
}

void MenuContentView::setShowsAddressField(bool shows) {
  showsAddressField_ = shows;
  if (addressToggle_->isChecked() != shows) addressToggle_->setChecked(shows);
  addressToggle_->setArrowType(shows ? Qt::DownArrow : Qt::RightArrow);
  addressContent_->setVisible(shows);
  scheduleRefresh();
}

void MenuContentView::scheduleRefresh() {
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] { refresh(); });
}

void MenuContentView::launch(asio::awaitable<void> task) { asio::co_spawn(main_, std::move(task), asio::detached); }

void MenuContentView::refresh() {
  refreshQueued_ = false;
  const std::vector<std::string> before = shape();
  const MacReadinessReport report = model_->readinessReport();
  refreshHeader(report);
  refreshStatus(report);
  refreshDetails(report);
  refreshFooter(report);
  if (shape() != before) closePickerLists();
  fitHeight();
}

std::vector<std::string> MenuContentView::shape() const {
  std::vector<std::string> result;
  for (const auto* keys : {&messages_->keys(), &detailRows_->keys(), &records_->keys()}) {
    result.insert(result.end(), keys->begin(), keys->end());
    result.emplace_back();
  }
  for (const QWidget* part : std::initializer_list<const QWidget*>{
           headlineLine_, actionArea_, primaryButton_, inlineDevicePicker_, inlinePeerBox_, inlinePeerError_,
           inlinePairedPicker_, detailsContent_, deviceSection_, tailscaleSection_, peerError_, addressContent_,
           pairedSection_, recordsEmpty_, recordsSyncError_, notice_, checkNowButton_}) {
    result.emplace_back(part->isHidden() ? "-" : "+");
  }
  return result;
}

void MenuContentView::closePickerLists() {
  for (QComboBox* combo : findChildren<QComboBox*>()) {
    if (combo->view() && combo->view()->isVisible()) combo->hidePopup();
  }
}

void MenuContentView::setHeightLimit(int limit) {
  if (limit == heightLimit_) return;
  heightLimit_ = limit;
  fitHeight();
}

void MenuContentView::refreshHeader(const MacReadinessReport&) {
  const std::string name = model_->panelTitle();
  const int room = kPanelWidth - 28 - 8 - 6 - bridgeSwitch_->sizeHint().width();
  titleLabel_->setText(isolated(titleLabel_->fontMetrics().elidedText(displayText(name), Qt::ElideRight, room)));
  titleLabel_->setAccessibleName(QString::fromStdString(name));

  const bool on = model_->bridgeSwitchIsOn();
  bridgeSwitch_->setChecked(on);
  bridgeSwitch_->setEnabled(on || model_->canEnableBridge());
  const QString hint = QStringLiteral("Makes this ") + QString::fromStdString(model_->deviceKind()) +
                       QStringLiteral(" available to Xcode on this Mac");
  bridgeSwitch_->setToolTip(hint);
  bridgeSwitch_->setAccessibleDescription(hint);
}

void MenuContentView::animateIn(QWidget* widget, const Animation& animation) {
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(0.0);
  widget->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", widget);
  fade->setDuration(static_cast<int>(animation.duration.count()));
  fade->setEasingCurve(QEasingCurve::OutCubic);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  connect(fade, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void MenuContentView::refreshStatus(const MacReadinessReport& report) {
  // Headline changes while shown: the first one after opening is drawn at once and arms the
  // animation; later ones fade the new row in, unless Reduce Motion is on.
  if (drawnHeadline_ && *drawnHeadline_ != report.headline && opened_) {
    lastHeadlineAnimation_ = WayferryMotion::headlineAnimation(hasSeenFirstChange_, reduceMotion_);
    if (lastHeadlineAnimation_) {
      animateIn(statusRow_, *lastHeadlineAnimation_);
      animateIn(actionArea_, *lastHeadlineAnimation_);
    }
    hasSeenFirstChange_ = true;
  }
  drawnHeadline_ = report.headline;

  const QColor tone = toneQColor(report.tone, palette());
  headlineSymbol_->setPixmap(tintedSymbol(report.headline.symbolName(), tone, 16, devicePixelRatioF()));
  updatePulse();
  headlineTitle_->setText(QString::fromStdString(report.title));
  headlineLine_->setFullText(report.line ? displayText(*report.line) : QString());
  headlineLine_->setVisible(report.line.has_value());
  statusRow_->setAccessibleName(QString::fromStdString(report.title));
  statusRow_->setAccessibleValue(report.line ? QString::fromStdString(*report.line) : QString());

  // The action area.
  drawnAction_ = report.action;
  const auto action = report.action;
  const bool button = action && !action->isInline();
  primaryButton_->setVisible(button);
  inlineDevicePicker_->setVisible(action == MacReadinessAction::chooseDeviceInline);
  inlinePeerBox_->setVisible(action == MacReadinessAction::choosePeerInline);
  inlinePairedPicker_->setVisible(action == MacReadinessAction::choosePairedDeviceInline);
  actionArea_->setVisible(action.has_value());
  if (button) {
    const bool busy = (*action == MacReadinessAction::checkNow && model_->isCheckingNow()) ||
                      (*action == MacReadinessAction::openTailscale && model_->isLoadingTailnet());
    primaryButton_->setText(busy ? kCheckingCaption : qt(action->title()));
    primaryButton_->setEnabled(!busy);
  }
  if (action == MacReadinessAction::chooseDeviceInline) fillDevicePicker(inlineDevicePicker_);
  if (action == MacReadinessAction::choosePeerInline) {
    fillPeerPicker(inlinePeerPicker_);
    const auto& error = model_->tailnetError();
    inlinePeerError_->setFullText(error ? displayText(*error) : QString());
    inlinePeerError_->setVisible(error.has_value());
  }
  if (action == MacReadinessAction::choosePairedDeviceInline) fillPairedPicker(inlinePairedPicker_);
}

void MenuContentView::fillDevicePicker(QComboBox* combo) {
  Items items{{QStringLiteral("Choose a device"), QString()}};
  for (const auto& device : model_->syncedDevices()) {
    items.emplace_back(isolated(displayText(device.name)), QString::fromStdString(device.id));
  }
  fill(combo, items, QString::fromStdString(model_->displayedDeviceID()));
}

void MenuContentView::fillPeerPicker(QComboBox* combo) {
  const std::string selected = model_->displayedPeerID();
  const auto peers = model_->displayedTailnetPeers();
  Items items{{QStringLiteral("Select the same phone or iPad"), QString()}};
  const bool listed = std::any_of(peers.begin(), peers.end(), [&](const TailscalePeer& peer) { return peer.id == selected; });
  if (!selected.empty() && !listed) items.emplace_back(QStringLiteral("Saved device unavailable"), QString::fromStdString(selected));
  for (const auto& peer : peers) {
    QString title = isolated(displayText(peer.name)) + QStringLiteral(" \u00B7 ") + isolated(displayText(peer.address));
    if (!peer.isOnline) title += QStringLiteral(" \u00B7 Offline");
    items.emplace_back(title, QString::fromStdString(peer.id));
  }
  fill(combo, items, QString::fromStdString(selected));
  combo->setEnabled(model_->macFixture().has_value() || !model_->selectedDeviceID().empty());
}

void MenuContentView::fillPairedPicker(QComboBox* combo) {
  Items items{{QStringLiteral("Select the same physical device"), QString()}};
  for (const auto& device : model_->pairedDevices()) {
    items.emplace_back(isolated(displayText(device.name)), QString::fromStdString(device.id));
  }
  fill(combo, items, QString::fromStdString(model_->pairedDeviceID()));
}

void MenuContentView::refreshDetails(const MacReadinessReport& report) {
  const QPalette& colors = palette();
  const QColor secondary = toneQColor(ToneColor::secondary, colors);
  const auto action = report.action;

  // Messages: distinct texts in canonical order, each kept by its text.
  std::vector<std::string> texts;
  const MacReadinessInput input = model_->readinessInput();
  const auto& verification = model_->verification();
  for (const auto& candidate : {input.bridgeError, verification.error ? verification.error : model_->inventoryError(),
                                model_->lastSyncError(), model_->hostStatusError(), model_->hostStatusReadError(),
                                model_->tailnetError()}) {
    if (!candidate) continue;
    const std::string text = displayText(*candidate).toStdString();
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return canonicalTextLess(a, b); });
  messages_->show(
      texts,
      [&](std::size_t i) -> QLabel* {
        WrappingLabel* label = makeWrappingLabel(QString::fromStdString(texts[i]),
                                                 textFont(TextStyle::caption2, QFont::Normal, true),
                                                 toneQColor(ToneColor::orange, colors), true);
        label->setLeftToRight(true);
        return label;
      },
      [](QLabel*, std::size_t) {});

  // Detail rows, kept by key. The Tailscale value starts with the chosen peer's name.
  std::vector<std::string> keys;
  for (const auto& detail : report.details) keys.emplace_back(detail.key.rawValue());
  const QString peerName = input.selectedPeerName ? displayText(*input.selectedPeerName) : QString();
  const auto leadingName = [&](std::size_t i) {
    return report.details[i].key == MacDetailRow::Key::tailscale ? peerName : QString();
  };
  detailRows_->show(
      keys,
      [&](std::size_t i) {
        auto* row = new DetailRowWidget(colors);
        row->showDetail(report.details[i], leadingName(i));
        return row;
      },
      [&](DetailRowWidget* row, std::size_t i) { row->showDetail(report.details[i], leadingName(i)); });

  // Device section: several devices, one chosen, and the picker not inline.
  const bool deviceShown = model_->syncedDevices().size() >= 2 && !model_->displayedDeviceID().empty() &&
                           action != MacReadinessAction::chooseDeviceInline;
  deviceSection_->setVisible(deviceShown);
  if (deviceShown) fillDevicePicker(devicePicker_);

  // Tailscale section.
  const bool tailscaleShown = action != MacReadinessAction::choosePeerInline;
  tailscaleSection_->setVisible(tailscaleShown);
  if (tailscaleShown) {
    fillPeerPicker(peerPicker_);
    const auto& error = model_->tailnetError();
    peerError_->setFullText(error ? displayText(*error) : QString());
    peerError_->setVisible(error.has_value());
  }
  const QString host = QString::fromStdString(model_->remoteHost());
  if (addressField_->text() != host) addressField_->setText(host);
  const bool peerChosen = !model_->displayedPeerID().empty();
  addressField_->setEnabled(!peerChosen);
  QString caption;
  QColor captionColor = secondary;
  QString richCaption;  // the caption with the command in the monospaced face, where it names one
  if (peerChosen) {
    caption = QStringLiteral("Clear the Tailscale selection to use a manual address.");
  } else {
    const auto verdict = TailscaleAddress::classify(model_->remoteHost());
    switch (verdict.verdictCase()) {
      case TailscaleAddress::Verdict::Case::empty:
        caption = QStringLiteral("Find this in the Tailscale app on the device, or run tailscale status.");
        richCaption = QStringLiteral("Find this in the Tailscale app on the device, or run "
                                     "<span style=\"font-family:'%1'\">tailscale status</span>.")
                          .arg(QFontDatabase::systemFont(QFontDatabase::FixedFont).family().toHtmlEscaped());
        break;
      case TailscaleAddress::Verdict::Case::tailnetIP:
        caption = QStringLiteral("Looks like a tailnet address.");
        captionColor = toneQColor(ToneColor::green, colors);
        break;
      case TailscaleAddress::Verdict::Case::magicDNS:
        caption = QStringLiteral("Looks like a MagicDNS name.");
        captionColor = toneQColor(ToneColor::green, colors);
        break;
      case TailscaleAddress::Verdict::Case::plausible:
        caption = QStringLiteral("Not a recognizable tailnet address. Wayferry will try it anyway.");
        break;
      case TailscaleAddress::Verdict::Case::suspect:
        caption = QString::fromStdString(verdict.message());
        captionColor = toneQColor(ToneColor::orange, colors);
        break;
    }
  }
  const QString shown = richCaption.isEmpty() ? caption.toHtmlEscaped() : richCaption;
  if (addressCaption_->text() != shown) addressCaption_->setText(shown);
  addressCaption_->setAccessibleName(caption);
  setLabelColor(addressCaption_, captionColor);

  // Paired-device section.
  const bool pairedShown = action != MacReadinessAction::choosePairedDeviceInline;
  pairedSection_->setVisible(pairedShown);
  if (pairedShown) fillPairedPicker(pairedPicker_);

  // Service records, kept by record ID.
  const auto records = model_->selectedDeviceRecords();
  recordsEmpty_->setVisible(records.empty());
  std::vector<std::string> ids;
  for (const auto& display : records) ids.push_back(display.id());
  const Date now = model_->clock();
  std::weak_ptr<MacAppModel> weak = model_;
  records_->show(
      ids,
      [&](std::size_t i) {
        return new RecordRowWidget(records[i], now, [weak](std::string text) {
          if (const auto model = weak.lock()) model->copyToClipboard(std::move(text));
        });
      },
      [&](RecordRowWidget* row, std::size_t i) { row->showRecord(records[i], now); });
  const auto& syncError = model_->lastSyncError();
  const bool syncErrorShown = syncError && syncError != model_->bridgeStatus().lastError;
  const QString syncErrorText = syncErrorShown ? displayText(*syncError) : QString();
  recordsSyncError_->setFullText(syncErrorText);
  recordsSyncError_->setVisible(syncErrorShown);
}

void MenuContentView::refreshFooter(const MacReadinessReport& report) {
  checkNowButton_->setVisible(report.action != MacReadinessAction::checkNow);
  checkNowButton_->setText(model_->isCheckingNow() ? kCheckingCaption : QStringLiteral("Check Now"));
  checkNowButton_->setEnabled(!model_->isCheckingNow());
}

void MenuContentView::fitHeight() {
  if (fitting_) return;
  fitting_ = true;
  // 1. The height of the Details part at the panel's inner width, and of all the rest.
  QLayout* column = layout();
  const int inner = kPanelWidth - column->contentsMargins().left() - column->contentsMargins().right();
  QWidget* content = middle_->widget();
  const int natural = heightAt(content->layout(), inner);
  const int rest = heightAt(column, kPanelWidth) - middle_->minimumHeight();
  // 2. The room left by the limit (the screen's available height unless set), never less than the
  // Details toggle needs. The Details part scrolls only when it needs more than that room at the
  // full width; while it does, its scroll bar is always shown, so the content is laid out at the
  // width beside it and no bar comes and goes with that width. Each fit decides again: once the
  // content fits at the full width, the bar is taken away.
  const QScreen* shown = window()->screen() ? window()->screen() : QGuiApplication::primaryScreen();
  const int limit = heightLimit_ > 0 ? heightLimit_ : shown ? shown->availableGeometry().height() : QWIDGETSIZE_MAX;
  const int room = std::max(limit - rest, detailsToggle_->sizeHint().height());
  const bool scrolls = natural > room;
  const Qt::ScrollBarPolicy policy = scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
  if (middle_->verticalScrollBarPolicy() != policy) middle_->setVerticalScrollBarPolicy(policy);
  const int middleHeight = scrolls ? room : natural;
  if (middle_->minimumHeight() != middleHeight || middle_->maximumHeight() != middleHeight) middle_->setFixedHeight(middleHeight);
  // 3. The panel's own height; a window around it follows through its fixed-size layout.
  const int height = rest + middleHeight;
  if (minimumHeight() != height || maximumHeight() != height) setFixedHeight(height);
  fitting_ = false;
}

bool MenuContentView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest) fitHeight();
  return handled;
}

void MenuContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) panelOpened();
}

void MenuContentView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Nothing animates where nobody can see it.
  updatePulse();
}

void MenuContentView::updatePulse() {
  const bool pulses = drawnHeadline_ && drawnHeadline_->isInProgress() && !reduceMotion_ && isVisible();
  if (pulses && pulse_->state() != QAbstractAnimation::Running) pulse_->start();
  if (!pulses && pulse_->state() == QAbstractAnimation::Running) {
    pulse_->stop();
    symbolEffect_->setOpacity(1.0);
  }
}

void MenuContentView::showNotice(const QString& text) {
  notice_->setText(text);
  notice_->setAccessibleName(text);
  notice_->show();
  noticeTimer_->start(4000);
  fitHeight();
  QAccessibleEvent announce(notice_, QAccessible::Alert);
  QAccessible::updateAccessibility(&announce);
}

QLabel* MenuContentView::notice() const { return notice_->isHidden() ? nullptr : notice_; }

void MenuContentView::panelOpened() {
  // 1. Disarm the animation; the headline at opening is not a change.
  opened_ = false;
  refresh();
  reduceMotion_ = options_.reduceMotion ? options_.reduceMotion() : false;
  hasSeenFirstChange_ = false;
  opened_ = true;
  refresh();
  // 2. The report's focus target, with its focus ring: the panel opens for keyboard use too.
  const auto focusTarget = model_->readinessReport().preferredFocus();
  if (focusTarget) window()->setAttribute(Qt::WA_KeyboardFocusChange);
  if (focusTarget == MacPanelFocus::bridgeSwitch) {
    bridgeSwitch_->setFocus(Qt::OtherFocusReason);
  } else if (focusTarget == MacPanelFocus::primaryAction) {
    primaryButton_->setFocus(Qt::OtherFocusReason);
  } else if (focusTarget == MacPanelFocus::inlineControl) {
    if (QComboBox* target = inlinePicker()) target->setFocus(Qt::OtherFocusReason);
  } else {
    // No control takes focus: the panel itself holds it, so the desktop gives it to none.
    setFocus(Qt::OtherFocusReason);
  }
  // 3. A keep-alive verification when one is due.
  launch(model_->verifyIfNeeded());
}

QComboBox* MenuContentView::inlinePicker() const {
  if (!actionArea_->isVisibleTo(const_cast<MenuContentView*>(this))) return nullptr;
  if (!inlineDevicePicker_->isHidden()) return inlineDevicePicker_;
  if (!inlinePeerBox_->isHidden()) return inlinePeerPicker_;
  if (!inlinePairedPicker_->isHidden()) return inlinePairedPicker_;
  return nullptr;
}

std::optional<MacPanelFocus> MenuContentView::focus() const {
  const QWidget* focused = window()->focusWidget();
  if (!focused) return std::nullopt;
  if (focused == bridgeSwitch_) return MacPanelFocus::bridgeSwitch;
  if (focused == primaryButton_) return MacPanelFocus::primaryAction;
  if (focused == inlinePicker()) return MacPanelFocus::inlineControl;
  return std::nullopt;
}

bool MenuContentView::symbolPulses() const { return pulse_->state() == QAbstractAnimation::Running; }

std::vector<std::string> MenuContentView::messages() const { return messages_->keys(); }

std::vector<QLabel*> MenuContentView::messageLabels() const { return messages_->widgets(); }

std::vector<std::pair<QLabel*, QLabel*>> MenuContentView::detailRows() const {
  std::vector<std::pair<QLabel*, QLabel*>> rows;
  for (DetailRowWidget* row : detailRows_->widgets()) rows.emplace_back(row->label(), row->value());
  return rows;
}

std::vector<RecordRowWidget*> MenuContentView::recordRows() const { return records_->widgets(); }

QLabel* MenuContentView::recordsSyncError() const { return recordsSyncError_->isHidden() ? nullptr : recordsSyncError_; }

}  // namespace wayferry
