#pragma once
// MenuContentView: the panel under the menu-bar icon, and the content of the capture window in
// fixture mode. Top to bottom: the header (the panel title and the "Available to Xcode" switch),
// the status block (headline symbol, title, line and the one suggested action), the Details
// disclosure (messages, detail rows, pickers, manual address, service records) and the footer
// (Check Now, the app link, Quit).
//
// A thin view: everything shown is read from the model and the readiness report computed afresh
// from it on each redraw; controls write only through the model's setters and operations. The view
// keeps presentation state only: the disclosures, the headline-animation flag and the focus it
// gives when the panel opens. Redraws are coalesced on the Qt event loop after model changes.
// Names from outside (the device in the title, the items of the device, Tailscale and paired-device
// pickers) show as their one-line displayText; the pickers' values stay the elements' ids.
// Rows (messages, detail rows, service records) are kept by their key and updated in place; a row
// whose key goes is hidden and deleted later, never while an event of its own may be running.
// The panel fits the room it is given (its screen's available height unless the window that holds
// it says less): the Details disclosure between the status block and the footer scrolls when it
// must, and the footer always shows. The scrolling part keeps at least the height of the Details
// toggle, so when the rest of the panel (header, status block, notice and footer) leaves it less
// than that, the panel is taller than the room by the difference. Whether it scrolls is decided
// with the width its content has then, so a scroll bar shows only when the content does not fit,
// and never cuts it. A picker's open list closes when the rows above or around it change.
// GUI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "WayferryMac/model/mac_app_model.hpp"
#include "WayferryMac/qt/design_widgets.hpp"
#include "kit/core/main_executor.hpp"
#include "kit/design/motion.hpp"

class QAbstractButton;
class QComboBox;
class QScrollArea;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTimer;

namespace wayferry {

// The panel's width at scale 1, in device-independent pixels.
inline constexpr int kPanelWidth = 352;

// A widget that is one accessibility element with a name and a value; its children are hidden
// from assistive technology.
class AccessibleGroup : public QWidget {
public:
  explicit AccessibleGroup(QWidget* parent = nullptr);
  QString accessibleValue() const { return value_; }
  void setAccessibleValue(const QString& value) { value_ = value; }

private:
  QString value_;
};

// Makes QAccessible describe AccessibleGroup widgets (once per process).
void installAccessibleGroupFactory();

class RecordRowWidget;
class WrappingLabel;
class ToggleSwitch;
class ElidingComboBox;
template <typename Widget>
class KeyedColumn;
class DetailRowWidget;

class MenuContentView : public QWidget {
public:
  struct Options {
    // The process's arguments, program path first (read only with a fixture, for "--open").
    std::vector<std::string> arguments;
    // The desktop's Reduce Motion setting, read on each panel opening.
    std::function<bool()> reduceMotion;
  };

  MenuContentView(std::shared_ptr<MacAppModel> model, MainExecutor main, Options options, QWidget* parent = nullptr);
  ~MenuContentView() override;

  // Redraws from the model now (normally done on the event loop after a change).
  void refresh();
  // The panel task of each opening: disarm the headline animation, give the report's focus, and
  // verify the connection when a keep-alive is due. Runs on every show.
  void panelOpened();

  // The most height the panel may take, in device-independent pixels; 0: its screen's available
  // height.
  void setHeightLimit(int limit);
  int heightLimit() const { return heightLimit_; }

  // Presentation state.
  bool showsDetails() const { return showsDetails_; }
  void setShowsDetails(bool shows);
  bool showsAddressField() const { return showsAddressField_; }
  void setShowsAddressField(bool shows);
  bool hasSeenFirstChange() const { return hasSeenFirstChange_; }
  // The animation the last headline change was drawn with (none when it was drawn at once).
  std::optional<Animation> lastHeadlineAnimation() const { return lastHeadlineAnimation_; }
  bool symbolPulses() const;
  // Which of the three focus targets has keyboard focus in the panel's window.
  std::optional<MacPanelFocus> focus() const;

  // Shows a short confirmation or instruction above the footer for a few seconds and announces it
  // to assistive technology.
  void showNotice(const QString& text);
  // The notice while it shows, or null.
  QLabel* notice() const;

  // The controls, for the app's windows and for tests.
  ToggleSwitch* bridgeSwitch() const { return bridgeSwitch_; }
  QPushButton* primaryButton() const { return primaryButton_; }
  // The picker shown inline in the action area, or null when none is.
  QComboBox* inlinePicker() const;
  QToolButton* detailsToggle() const { return detailsToggle_; }
  ElidingComboBox* devicePicker() const { return devicePicker_; }
  QComboBox* peerPicker() const { return peerPicker_; }
  QComboBox* pairedPicker() const { return pairedPicker_; }
  QLineEdit* addressField() const { return addressField_; }
  QLabel* addressCaption() const { return addressCaption_; }
  QPushButton* checkNowButton() const { return checkNowButton_; }
  QPushButton* shareButton() const { return shareButton_; }
  QPushButton* quitButton() const { return quitButton_; }
  AccessibleGroup* statusRow() const { return statusRow_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* headlineTitle() const { return headlineTitle_; }
  QLabel* headlineLine() const { return headlineLine_; }
  // Visible sections of the Details disclosure.
  QWidget* deviceSection() const { return deviceSection_; }
  QWidget* tailscaleSection() const { return tailscaleSection_; }
  QWidget* pairedSection() const { return pairedSection_; }
  // The scrolling part between the status block and the footer (the Details disclosure).
  QScrollArea* middle() const { return middle_; }
  // Texts shown among the messages, top to bottom, and their labels.
  std::vector<std::string> messages() const;
  std::vector<QLabel*> messageLabels() const;
  // Label and value of each detail row, top to bottom.
  std::vector<std::pair<QLabel*, QLabel*>> detailRows() const;
  std::vector<RecordRowWidget*> recordRows() const;
  // The sync error under the records, or null when it is not shown.
  QLabel* recordsSyncError() const;

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

private:
  void build();
  void scheduleRefresh();
  void refreshHeader(const MacReadinessReport& report);
  void refreshStatus(const MacReadinessReport& report);
  void refreshDetails(const MacReadinessReport& report);
  void refreshFooter(const MacReadinessReport& report);
  void fillDevicePicker(QComboBox* picker);
  void fillPeerPicker(QComboBox* picker);
  void fillPairedPicker(QComboBox* picker);
  void fitHeight();
  // The rows and sections shown, to tell when the layout changes under an open picker list.
  std::vector<std::string> shape() const;
  void closePickerLists();
  void launch(asio::awaitable<void> task);
  void animateIn(QWidget* widget, const Animation& animation);
  void updatePulse();

  std::shared_ptr<MacAppModel> model_;
  MainExecutor main_;
  Options options_;
  int observer_ = -1;
  bool refreshQueued_ = false;
  bool fitting_ = false;
  int heightLimit_ = 0;

  bool showsDetails_ = false;
  bool showsAddressField_ = false;
  bool hasSeenFirstChange_ = false;
  bool reduceMotion_ = false;
  bool opened_ = false;
  std::optional<MacReadinessHeadline> drawnHeadline_;
  std::optional<Animation> lastHeadlineAnimation_;
  std::optional<MacReadinessAction> drawnAction_;

  QLabel* titleLabel_ = nullptr;
  ToggleSwitch* bridgeSwitch_ = nullptr;
  AccessibleGroup* statusRow_ = nullptr;
  QLabel* headlineSymbol_ = nullptr;
  QGraphicsOpacityEffect* symbolEffect_ = nullptr;
  QPropertyAnimation* pulse_ = nullptr;
  QLabel* headlineTitle_ = nullptr;
  WrappingLabel* headlineLine_ = nullptr;
  QWidget* actionArea_ = nullptr;
  QPushButton* primaryButton_ = nullptr;
  QComboBox* inlineDevicePicker_ = nullptr;
  QWidget* inlinePeerBox_ = nullptr;
  QComboBox* inlinePeerPicker_ = nullptr;
  WrappingLabel* inlinePeerError_ = nullptr;
  QComboBox* inlinePairedPicker_ = nullptr;
  QScrollArea* middle_ = nullptr;
  QToolButton* detailsToggle_ = nullptr;
  QWidget* detailsContent_ = nullptr;
  std::unique_ptr<KeyedColumn<QLabel>> messages_;
  std::unique_ptr<KeyedColumn<DetailRowWidget>> detailRows_;
  QWidget* deviceSection_ = nullptr;
  ElidingComboBox* devicePicker_ = nullptr;
  QWidget* tailscaleSection_ = nullptr;
  QComboBox* peerPicker_ = nullptr;
  WrappingLabel* peerError_ = nullptr;
  QToolButton* addressToggle_ = nullptr;
  QWidget* addressContent_ = nullptr;
  QLineEdit* addressField_ = nullptr;
  QLabel* addressCaption_ = nullptr;
  QWidget* pairedSection_ = nullptr;
  QComboBox* pairedPicker_ = nullptr;
  QLabel* recordsEmpty_ = nullptr;
  std::unique_ptr<KeyedColumn<RecordRowWidget>> records_;
  WrappingLabel* recordsSyncError_ = nullptr;
  QLabel* notice_ = nullptr;
  QTimer* noticeTimer_ = nullptr;
  QPushButton* checkNowButton_ = nullptr;
  QPushButton* shareButton_ = nullptr;
  QPushButton* quitButton_ = nullptr;
};

// Whether the Details disclosure starts expanded: with a fixture, when the first "--open" is
// followed by "details".
bool opensDetails(bool hasFixture, const std::vector<std::string>& arguments);

}  // namespace wayferry
