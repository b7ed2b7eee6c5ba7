// The panel and the app's Qt seams on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QAction>
#include <QFile>
#include <QThread>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "WayferryMac/model/testing/model_test_support.hpp"
#include "WayferryMac/qt/app_shell.hpp"
#include "WayferryMac/qt/design_widgets.hpp"
#include "WayferryMac/qt/panel.hpp"
#include "WayferryMac/qt/qt_main_executor.hpp"
#include "WayferryMac/qt/qt_platform.hpp"
#include "WayferryMac/qt/record_row.hpp"
#include "WayferryMac/qt/reduce_motion.hpp"
#include "WayferryMac/qt/symbols.hpp"
#include "kit/records/contract.hpp"

namespace wayferry {
namespace {

using testing::ModelHarness;

class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "qt_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Lets the model's main strand and the Qt event loop both run until neither has work left.
void pump(ModelHarness& harness) {
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents();
    harness.loop.context().poll();
  }
}

struct PanelFixture {
  ModelHarness harness;
  std::unique_ptr<MenuContentView> panel;
  bool reduceMotion = false;

  explicit PanelFixture(std::vector<std::string> arguments = {"Wayferry"}) {
    harness.arguments = std::move(arguments);
    harness.make();
  }
  MenuContentView& open() {
    panel = std::make_unique<MenuContentView>(
        harness.model, harness.main, MenuContentView::Options{harness.arguments, [this] { return reduceMotion; }});
    panel->show();
    pump(harness);
    return *panel;
  }
  ~PanelFixture() {
    panel.reset();
    pump(harness);
  }
};

QString accessibleText(QWidget* widget, QAccessible::Text kind) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(kind) : QString();
}

// Every fixture: title, line, action and enabled states as the report says, the report's focus,
// the accessibility of the status row, and a picture for a person to look at.
TEST(PanelFixtures, EachFixtureShowsItsReport) {
  QDir().mkpath(QStringLiteral(WAYFERRY_SCREENSHOT_DIR));
  for (const auto fixture : MacReadinessFixture::allCases) {
    const std::string name(MacReadinessFixture(fixture).rawValue());
    SCOPED_TRACE(name);
    PanelFixture f({"Wayferry", "--mac-state", name, "--open", "details"});
    MenuContentView& panel = f.open();
    const MacReadinessReport report = f.harness.model->readinessReport();
    EXPECT_EQ(report.headline, MacReadinessFixture(fixture).expectedHeadline());

    EXPECT_EQ(panel.headlineTitle()->text().toStdString(), report.title);
    EXPECT_EQ(panel.headlineLine()->isVisibleTo(&panel), report.line.has_value());
    if (report.line) {
      EXPECT_EQ(panel.headlineLine()->text().toStdString(), *report.line);
    }
    EXPECT_EQ(accessibleText(panel.statusRow(), QAccessible::Name).toStdString(), report.title);
    EXPECT_EQ(accessibleText(panel.statusRow(), QAccessible::Value).toStdString(), report.line.value_or(""));

    const bool button = report.action && !report.action->isInline();
    EXPECT_EQ(panel.primaryButton()->isVisibleTo(&panel), button);
    if (button) {
      EXPECT_EQ(panel.primaryButton()->text().toStdString(), report.action->title());
      EXPECT_TRUE(panel.primaryButton()->isEnabled());
    }
    EXPECT_EQ(panel.inlinePicker() != nullptr, report.action && report.action->isInline());
    // The footer never repeats the action area's Check Now.
    EXPECT_EQ(panel.checkNowButton()->isVisibleTo(&panel), report.action != MacReadinessAction::checkNow);
    // With a fixture the switch shows the canned state and is always usable.
    EXPECT_EQ(panel.bridgeSwitch()->isChecked(), f.harness.model->readinessInput().bridgeEnabled);
    EXPECT_TRUE(panel.bridgeSwitch()->isEnabled());
    EXPECT_EQ(accessibleText(panel.bridgeSwitch(), QAccessible::Name), QStringLiteral("Available to Xcode"));
    EXPECT_TRUE(panel.showsDetails());
    EXPECT_EQ(panel.focus(), report.preferredFocus());
    EXPECT_EQ(panel.width(), kPanelWidth);

    const QString path = QStringLiteral(WAYFERRY_SCREENSHOT_DIR "/%1.png").arg(QString::fromStdString(name));
    EXPECT_TRUE(panel.grab().save(path)) << path.toStdString();
  }
}

TEST(PanelFixtures, FocusAndActionAreaOfNamedHeadlines) {
  struct Case {
    const char* fixture;
    std::optional<MacPanelFocus> focus;
    const char* button;  // nullptr: no primary button
  };
  const Case cases[] = {
      {"readyToTurnOn", MacPanelFocus::bridgeSwitch, nullptr},
      {"peerOffline", MacPanelFocus::primaryAction, "Check Now"},
      {"chooseTailscale", MacPanelFocus::inlineControl, nullptr},
      {"waitingForDevice", std::nullopt, nullptr},
      {"iCloudUnavailable", MacPanelFocus::primaryAction, "Open System Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    PanelFixture f({"Wayferry", "--mac-state", c.fixture});
    MenuContentView& panel = f.open();
    EXPECT_EQ(panel.focus(), c.focus);
    EXPECT_EQ(panel.primaryButton()->isVisibleTo(&panel), c.button != nullptr);
    if (c.button) {
      EXPECT_EQ(panel.primaryButton()->text(), QString::fromUtf8(c.button));
    }
  }
  // The inline peer picker leaves the Tailscale section out of Details.
  PanelFixture f({"Wayferry", "--mac-state", "chooseTailscale"});
  MenuContentView& panel = f.open();
  EXPECT_EQ(panel.inlinePicker()->accessibleName(), QStringLiteral("Tailscale device"));
  EXPECT_FALSE(panel.tailscaleSection()->isVisibleTo(&panel));
}

TEST(PanelFixtures, InProgressSymbolPulsesUnlessReduceMotion) {
  PanelFixture moving({"Wayferry", "--mac-state", "starting"});
  EXPECT_TRUE(moving.open().symbolPulses());
  PanelFixture still({"Wayferry", "--mac-state", "starting"});
  still.reduceMotion = true;
  EXPECT_FALSE(still.open().symbolPulses());
  PanelFixture ready({"Wayferry", "--mac-state", "ready"});
  EXPECT_FALSE(ready.open().symbolPulses());
}

TEST(PanelOpenArgument, DetailsOpenOnlyWithFixtureAndDetailsAfterFirstOpen) {
  struct Case {
    bool fixture;
    std::vector<std::string> arguments;
    bool opens;
  };
  const Case cases[] = {
      {true, {"app", "--mac-state", "ready", "--open", "details"}, true},
      {false, {"app", "--open", "details"}, false},
      {true, {"app", "--mac-state", "ready", "--open"}, false},
      {true, {"app", "--open", "status", "details"}, false},
      {true, {"app", "--open", "status", "--open", "details"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(opensDetails(c.fixture, c.arguments), c.opens) << c.arguments.size();
}

// A live (not fixture) model with one device whose records the store holds.
struct LivePanel : PanelFixture {
  DeviceServiceRecord pairing;
  DeviceServiceRecord mobile;

  explicit LivePanel(std::string deviceName = "Pell's iPhone") {
    const Date now = harness.now();
    pairing = testing::makeRecord("device-1", deviceName, CoreDeviceServiceType::remotePairing, now - 90);
    pairing.observedTunnelPorts = {49594, 32498};
    mobile = testing::makeRecord("device-1", deviceName, CoreDeviceServiceType::mobileDevice2, now);
    mobile.hostName.reset();
    mobile.port.reset();
    mobile.observedTunnelPorts.clear();
    harness.model->setRecords({RecordDisplay::at(pairing, now), RecordDisplay::at(mobile, now)});
  }
};

TEST(PanelControls, SwitchFollowsCanEnableAndReachesTheModel) {
  LivePanel f("Team IPAD Pro");
  MenuContentView& panel = f.open();
  // No device selected: off and disabled; the hint names the device kind (none selected: iPhone).
  EXPECT_FALSE(panel.bridgeSwitch()->isChecked());
  EXPECT_FALSE(panel.bridgeSwitch()->isEnabled());
  EXPECT_EQ(panel.bridgeSwitch()->toolTip(), QStringLiteral("Makes this iPhone available to Xcode on this Mac"));

  f.harness.model->setSelectedDeviceID("device-1");
  f.harness.model->setRemoteHost("100.100.42.7");
  pump(f.harness);
  EXPECT_EQ(panel.bridgeSwitch()->toolTip(), QStringLiteral("Makes this iPad available to Xcode on this Mac"));
  EXPECT_EQ(accessibleText(panel.bridgeSwitch(), QAccessible::Description), panel.bridgeSwitch()->toolTip());
  ASSERT_TRUE(panel.bridgeSwitch()->isEnabled());
  panel.bridgeSwitch()->click();
  pump(f.harness);
  EXPECT_TRUE(f.harness.model->bridgeEnabled());
  EXPECT_TRUE(panel.bridgeSwitch()->isChecked());

  // Once on it stays usable even when the address turns unusable, so it can be turned off.
  f.harness.model->setRemoteHost("");
  f.harness.model->setBridgeEnabled(true);
  pump(f.harness);
  EXPECT_FALSE(f.harness.model->canEnableBridge());
  EXPECT_TRUE(panel.bridgeSwitch()->isEnabled());
  panel.bridgeSwitch()->click();
  pump(f.harness);
  EXPECT_FALSE(f.harness.model->bridgeEnabled());
  EXPECT_FALSE(panel.bridgeSwitch()->isEnabled());
  f.harness.settle();
}

int indexOf(QComboBox* combo, const QString& title) { return combo->findText(title); }

// The picker named `name` where it is shown: inline in the action area, else in Details.
QComboBox* shownPicker(MenuContentView& panel, const QString& name, QComboBox* inDetails) {
  QComboBox* inlined = panel.inlinePicker();
  return inlined && inlined->accessibleName() == name ? inlined : inDetails;
}

TEST(PanelControls, PickersAndAddressFieldReachTheModel) {
  LivePanel f;
  f.harness.model->setTailnetDevices(
      {TailscalePeer{"peer-a", "iphone-15-pro-max", "100.100.42.7", false, "iOS"},
       TailscalePeer{"peer-b", "pell-iphone", "100.100.42.8", true, "iOS"}});
  f.harness.model->setPairedDevices({PairedDevice{"core-1", "Pell's iPhone", std::nullopt}});
  MenuContentView& panel = f.open();
  panel.setShowsDetails(true);
  panel.setShowsAddressField(true);
  pump(f.harness);

  // No selected device: the peer picker is disabled.
  EXPECT_FALSE(panel.peerPicker()->isEnabled());
  f.harness.model->setSelectedDeviceID("device-1");
  pump(f.harness);
  QComboBox* peers = shownPicker(panel, QStringLiteral("Tailscale device"), panel.peerPicker());
  ASSERT_TRUE(peers->isEnabled());
  EXPECT_EQ(peers->itemText(0), QStringLiteral("Select the same phone or iPad"));
  EXPECT_GE(indexOf(peers, QStringLiteral("iphone-15-pro-max \u00B7 100.100.42.7 \u00B7 Offline")), 0);
  const int online = indexOf(peers, QStringLiteral("pell-iphone \u00B7 100.100.42.8"));
  ASSERT_GE(online, 0);
  peers->activated(online);
  pump(f.harness);
  EXPECT_EQ(f.harness.model->selectedPeerID(), "peer-b");
  EXPECT_EQ(f.harness.model->remoteHost(), "100.100.42.8");
  // A chosen peer supplies the address.
  EXPECT_FALSE(panel.addressField()->isEnabled());
  EXPECT_EQ(panel.addressCaption()->text(), QStringLiteral("Clear the Tailscale selection to use a manual address."));

  // A saved peer missing from the list stays visible and selected.
  f.harness.model->setTailnetDevices({});
  pump(f.harness);
  peers = shownPicker(panel, QStringLiteral("Tailscale device"), panel.peerPicker());
  EXPECT_EQ(peers->currentText(), QStringLiteral("Saved device unavailable"));
  peers->activated(0);
  pump(f.harness);
  EXPECT_EQ(f.harness.model->selectedPeerID(), "");

  // The manual address, typed by the user, reaches the model and is classified.
  ASSERT_TRUE(panel.addressField()->isEnabled());
  panel.addressField()->clear();
  panel.addressField()->insert(QStringLiteral("100.100.42.7"));
  pump(f.harness);
  EXPECT_EQ(f.harness.model->remoteHost(), "100.100.42.7");
  EXPECT_EQ(panel.addressCaption()->text(), QStringLiteral("Looks like a tailnet address."));
  EXPECT_EQ(panel.addressCaption()->palette().color(QPalette::WindowText), toneQColor(ToneColor::green, panel.palette()));
  panel.addressField()->clear();
  panel.addressField()->insert(QStringLiteral("pell.local"));
  pump(f.harness);
  EXPECT_EQ(panel.addressCaption()->palette().color(QPalette::WindowText), toneQColor(ToneColor::orange, panel.palette()));

  // The paired-device picker.
  QComboBox* paired = shownPicker(panel, QStringLiteral("Paired device"), panel.pairedPicker());
  const int core = indexOf(paired, QStringLiteral("Pell's iPhone"));
  ASSERT_GE(core, 0);
  paired->activated(core);
  pump(f.harness);
  EXPECT_EQ(f.harness.model->pairedDeviceID(), "core-1");
  f.harness.settle();
}

TEST(PanelControls, DevicePickerInlineUntilChosenThenInDetails) {
  PanelFixture f;
  const Date now = f.harness.now();
  f.harness.model->setRecords(
      {RecordDisplay::at(testing::makeRecord("device-1", "Alpha", CoreDeviceServiceType::remotePairing, now), now),
       RecordDisplay::at(testing::makeRecord("device-2", "Beta", CoreDeviceServiceType::remotePairing, now), now)});
  MenuContentView& panel = f.open();
  panel.setShowsDetails(true);
  pump(f.harness);
  ASSERT_NE(panel.inlinePicker(), nullptr);
  EXPECT_EQ(panel.inlinePicker()->accessibleName(), QStringLiteral("Device"));
  EXPECT_EQ(panel.focus(), MacPanelFocus::inlineControl);
  EXPECT_FALSE(panel.deviceSection()->isVisibleTo(&panel));
  const int beta = indexOf(panel.inlinePicker(), QStringLiteral("Beta"));
  ASSERT_GE(beta, 0);
  panel.inlinePicker()->activated(beta);
  pump(f.harness);
  EXPECT_EQ(f.harness.model->selectedDeviceID(), "device-2");
  EXPECT_TRUE(panel.deviceSection()->isVisibleTo(&panel));
  EXPECT_EQ(panel.devicePicker()->currentText(), QStringLiteral("Beta"));
  f.harness.settle();
}

TEST(PanelDetails, MessagesAreDistinctAndSortedAndSyncErrorRepeatsUnderRecords) {
  LivePanel f;
  f.harness.model->setTailnetError(std::string("Tailscale is not running."));
  f.harness.model->setLastSyncError(std::string("A sync failed."));
  f.harness.model->setHostStatusError(std::string("Tailscale is not running."));
  MenuContentView& panel = f.open();
  EXPECT_EQ(panel.messages(), (std::vector<std::string>{"A sync failed.", "Tailscale is not running."}));
  ASSERT_NE(panel.recordsSyncError(), nullptr);
  EXPECT_EQ(panel.recordsSyncError()->text(), QStringLiteral("A sync failed."));
}

TEST(PanelDetails, RecordRowsWordTheRecordAndCopyItsNames) {
  LivePanel f;
  f.harness.model->setSelectedDeviceID("device-1");
  MenuContentView& panel = f.open();
  const auto rows = panel.recordRows();
  ASSERT_EQ(rows.size(), 2u);
  const QStringList pairing = rows[0]->lines();
  EXPECT_EQ(pairing.first(), QStringLiteral("RemotePairing Current"));
  EXPECT_TRUE(pairing.contains(QStringLiteral("Tunnel candidates: 49594, 32498"))) << pairing.join('|').toStdString();
  EXPECT_TRUE(pairing.contains(QStringLiteral("Port 49152")));
  EXPECT_TRUE(pairing.contains(QStringLiteral("Captured 1 min ago")));
  // No host name, port or tunnel ports: three lines, and only "Copy instance name".
  const QStringList mobile = rows[1]->lines();
  EXPECT_EQ(mobile.size(), 3);
  EXPECT_EQ(mobile.last(), QStringLiteral("Captured just now"));
  ASSERT_EQ(rows[1]->actions().size(), 1);
  EXPECT_EQ(rows[1]->actions()[0]->text(), QStringLiteral("Copy instance name"));

  ASSERT_EQ(rows[0]->actions().size(), 2);
  EXPECT_EQ(rows[0]->actions()[1]->text(), QStringLiteral("Copy hostname"));
  rows[0]->actions()[1]->trigger();
  EXPECT_EQ(f.harness.clipboard->contents(), f.pairing.hostName);
  rows[0]->actions()[0]->trigger();
  EXPECT_EQ(f.harness.clipboard->contents(), f.pairing.instanceName);

  // Staleness: orange dot and word.
  f.harness.model->setRecords({RecordDisplay{f.pairing, Freshness::stale}});
  pump(f.harness);
  ASSERT_EQ(panel.recordRows().size(), 1u);
  EXPECT_EQ(panel.recordRows()[0]->freshnessLabel()->text(), QStringLiteral("Getting stale"));
  EXPECT_EQ(panel.recordRows()[0]->dot()->tone(), StatusTone::caution);
}

TEST(PanelStatus, FirstHeadlineChangeIsImmediateLaterOnesAnimate) {
  for (const bool reduceMotion : {false, true}) {
    SCOPED_TRACE(reduceMotion);
    PanelFixture f;
    f.reduceMotion = reduceMotion;
    MenuContentView& panel = f.open();
    EXPECT_FALSE(panel.hasSeenFirstChange());
    const Date now = f.harness.now();
    const std::vector<RecordDisplay> two{
        RecordDisplay::at(testing::makeRecord("d1", "Alpha", CoreDeviceServiceType::remotePairing, now), now),
        RecordDisplay::at(testing::makeRecord("d2", "Beta", CoreDeviceServiceType::remotePairing, now), now)};
    f.harness.model->setRecords(two);  // waitingForDevice -> chooseDevice
    pump(f.harness);
    EXPECT_EQ(panel.lastHeadlineAnimation(), std::nullopt);
    EXPECT_TRUE(panel.hasSeenFirstChange());
    f.harness.model->setRecords({});  // back to waitingForDevice
    pump(f.harness);
    if (reduceMotion) {
      EXPECT_EQ(panel.lastHeadlineAnimation(), std::nullopt);
    } else {
      EXPECT_EQ(panel.lastHeadlineAnimation(), WayferryMotion::emphasis);
    }
    // Opening again disarms the animation.
    panel.hide();
    panel.show();
    pump(f.harness);
    EXPECT_FALSE(panel.hasSeenFirstChange());
  }
}

TEST(PanelFooter, CheckNowIsBusyWhileCheckingAndLinkIsCopied) {
  LivePanel f;
  MenuContentView& panel = f.open();
  ASSERT_TRUE(panel.checkNowButton()->isVisibleTo(&panel));
  f.harness.model->setIsCheckingNow(true);
  pump(f.harness);
  EXPECT_EQ(panel.checkNowButton()->text(), QStringLiteral("Checking\u2026"));
  EXPECT_FALSE(panel.checkNowButton()->isEnabled());
  f.harness.model->setIsCheckingNow(false);
  pump(f.harness);
  EXPECT_EQ(panel.checkNowButton()->text(), QStringLiteral("Check Now"));

  panel.shareButton()->click();
  EXPECT_EQ(f.harness.clipboard->contents(), WayferryContract::downloadPageURL());
  EXPECT_EQ(panel.quitButton()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

TEST(PanelFooter, QuitStopsTheModelBeforeTerminating) {
  LivePanel f;
  MenuContentView& panel = f.open();
  f.harness.run(f.harness.model->start());
  panel.quitButton()->click();
  f.harness.loop.waitFor([&] {
    QCoreApplication::processEvents();
    return f.harness.application->terminations() == 1;
  }, std::chrono::seconds(10));
  EXPECT_FALSE(f.harness.model->started());
  ASSERT_FALSE(f.harness.published().empty());
  EXPECT_FALSE(f.harness.published().back().isRunning);
}

TEST(Symbols, EveryReportSymbolHasAShippedIcon) {
  for (const auto headline : MacReadinessHeadline::allCases) {
    for (const auto symbol : {MacReadinessHeadline(headline).symbolName(), MacReadinessHeadline(headline).menuBarSymbolName()}) {
      const auto table = symbolTable();
      EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const SymbolIcon& entry) { return entry.symbolName == symbol; }))
          << symbol;
      EXPECT_FALSE(QPixmap(QString::fromLatin1(symbolResource(symbol))).isNull()) << symbol;
    }
  }
  // The tint keeps the icon's shape and takes the colour.
  const QImage image = tintedSymbol("iphone.gen3", QColor(Qt::red), 32).toImage();
  bool red = false;
  for (int y = 0; y < image.height() && !red; ++y) {
    for (int x = 0; x < image.width() && !red; ++x) {
      const QColor pixel = image.pixelColor(x, y);
      red = pixel.alpha() > 200 && pixel.red() > 200 && pixel.green() < 40;
    }
  }
  EXPECT_TRUE(red);
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
}

TEST(QtSeams, SettingsClipboardReduceMotionAndMainExecutor) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  {
    QtSettingsStore settings(dir.filePath(QStringLiteral("settings.ini")));
    EXPECT_EQ(settings.text("Wayferry.selectedDevice"), std::nullopt);
    settings.setText("Wayferry.selectedDevice", "device-1");
    EXPECT_EQ(settings.text("Wayferry.selectedDevice"), "device-1");
  }
  EXPECT_EQ(QtSettingsStore(dir.filePath(QStringLiteral("settings.ini"))).text("Wayferry.selectedDevice"), "device-1");

  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  QtClipboard().copy("pell.local.");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("pell.local."));
  QtClipboard().copy("");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());

  const QString gtk = dir.filePath(QStringLiteral("gtk.ini"));
  EXPECT_FALSE(reduceMotionFromGtkSettings(gtk));
  for (const auto& [text, reduces] : std::vector<std::pair<QByteArray, bool>>{
           {"[Settings]\ngtk-enable-animations=false\n", true},
           {"[Settings]\ngtk-enable-animations=0\n", true},
           {"[Settings]\ngtk-enable-animations=true\n", false},
           {"[Settings]\ngtk-theme-name=Adwaita\n", false}}) {
    QFile file(gtk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    EXPECT_EQ(reduceMotionFromGtkSettings(gtk), reduces) << text.toStdString();
  }

  // Work posted from another thread runs on the GUI thread, in order, never inline.
  QtMainLoop loop;
  const QtMainExecutor executor(loop);
  std::vector<int> order;
  std::thread poster([&] {
    asio::post(executor, [&] { order.push_back(QThread::currentThread() == qApp->thread() ? 1 : -1); });
    asio::post(executor, [&] { order.push_back(2); });
  });
  poster.join();
  EXPECT_TRUE(order.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(AppShellTest, IconFollowsTheReportAndCaptureWindowOpensWithAFixture) {
  ModelHarness harness;
  harness.arguments = {"Wayferry", "--mac-state", "ready"};
  harness.make();
  {
    AppShell shell(harness.model, harness.main, MenuContentView::Options{harness.arguments, [] { return false; }});
    shell.show();
    pump(harness);
    EXPECT_EQ(shell.iconSymbol(), harness.model->readinessReport().menuBarSymbol);
    ASSERT_NE(shell.captureWindow(), nullptr);
    EXPECT_TRUE(shell.captureWindow()->isVisible());
    EXPECT_EQ(shell.captureWindow()->windowTitle(), QStringLiteral("Wayferry panel"));
    EXPECT_EQ(shell.captureWindow()->width(), kPanelWidth);
    // No tray on the offscreen platform: the stand-in window carries the icon.
    EXPECT_EQ(shell.usesTray(), shell.standIn() == nullptr);
    shell.togglePanel(QRect(100, 0, 20, 20));
    EXPECT_TRUE(shell.panelWindow()->isVisible());
    shell.togglePanel(QRect(100, 0, 20, 20));
    EXPECT_FALSE(shell.panelWindow()->isVisible());
  }
  pump(harness);

  ModelHarness live;
  live.make();
  {
    AppShell shell(live.model, live.main, MenuContentView::Options{live.arguments, [] { return false; }});
    EXPECT_EQ(shell.iconSymbol(), "iphone.slash");
    live.model->setICloudAccountAvailable(false);
    live.model->setBridgeEnabled(true);
    pump(live);
    EXPECT_EQ(shell.iconSymbol(), "iphone.gen3.badge.exclamationmark");
    live.model->setBridgeEnabled(false);
    live.settle();
    // Without a fixture the icon's first appearance starts the model's loops and opens no window.
    shell.show();
    pump(live);
    EXPECT_TRUE(live.model->started());
    EXPECT_FALSE(live.model->tasks().empty());
    EXPECT_FALSE(shell.captureWindow()->isVisible());
    live.run(live.model->stop());
  }
  pump(live);
}

}  // namespace
}  // namespace wayferry
