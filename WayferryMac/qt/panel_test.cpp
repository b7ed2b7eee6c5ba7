// The panel and the app's Qt seams on Qt's offscreen platform.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QAction>
#include <QContextMenuEvent>
#include <QFile>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "WayferryMac/model/testing/model_test_support.hpp"
#include "WayferryMac/qt/app_shell.hpp"
#include "WayferryMac/qt/design_widgets.hpp"
#include "WayferryMac/qt/launch_arguments.hpp"
#include "WayferryMac/qt/panel.hpp"
#include "WayferryMac/qt/qt_main_executor.hpp"
#include "WayferryMac/qt/qt_platform.hpp"
#include "WayferryMac/qt/record_row.hpp"
#include "WayferryMac/qt/reduce_motion.hpp"
#include "WayferryMac/qt/symbols.hpp"
#include "kit/core/time_source.hpp"
#include "kit/probes/tailscale_app_location.hpp"
#include "kit/records/contract.hpp"
#include "kit/records/in_memory_repository.hpp"

namespace wayferry {
namespace {

using testing::ModelHarness;

class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // Offscreen unless a run names its platform (the link and screen tests run again on Xvfb).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A runtime folder of this run, for the test and the apps it starts (without one, Qt makes
    // runtime-$USER in the temporary folder and leaves it there).
    runtime_ = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(runtime_->isValid()) << runtime_->errorString().toStdString();
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_->path()));
    static int argc = 1;
    static char name[] = "qt_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
    qunsetenv("XDG_RUNTIME_DIR");
    runtime_.reset();
  }

private:
  std::unique_ptr<QTemporaryDir> runtime_;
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

// An outside text as the panel shows it in a line: isolated from the parts around it.
QString isolated(const QString& text) { return QChar(0x2068) + text + QChar(0x2069); }

// The text itself of a label for outside texts, which draws it with marks and breaks of its own.
QString fullText(QLabel* label) { return dynamic_cast<WrappingLabel&>(*label).fullText(); }

QString accessibleText(QWidget* widget, QAccessible::Text kind) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(kind) : QString();
}

// The height a widget's content needs at its width.
int contentHeight(QWidget* widget) {
  return widget->hasHeightForWidth() ? widget->heightForWidth(widget->width()) : widget->sizeHint().height();
}

// The shown widgets of `panel` that stick out on the right of the room they are drawn in (the
// panel, or the scrolling middle's viewport), each named with its text.
std::vector<std::string> widerThanThePanel(MenuContentView& panel) {
  std::vector<std::string> found;
  QWidget* viewport = panel.middle()->viewport();
  const int viewportRight = viewport->mapTo(&panel, QPoint(viewport->width(), 0)).x();
  for (QWidget* widget : panel.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&panel) || widget->isWindow()) continue;
    const int right = widget->mapTo(&panel, QPoint(widget->width(), 0)).x();
    const int left = widget->mapTo(&panel, QPoint(0, 0)).x();
    const int limit = viewport->isAncestorOf(widget) ? viewportRight : panel.width();
    if (right > limit || left < 0) {
      auto* label = qobject_cast<QLabel*>(widget);
      auto* button = qobject_cast<QAbstractButton*>(widget);
      const QString text = label ? label->text() : button ? button->text() : QString::fromLatin1(widget->metaObject()->className());
      found.push_back(text.toStdString() + " " + std::to_string(left) + ".." + std::to_string(right) + " > " +
                      std::to_string(limit));
    }
  }
  return found;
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
      EXPECT_EQ(fullText(panel.headlineLine()).toStdString(), *report.line);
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
    // Details open on a screen with room for all of it: no scroll bar, and the content laid out at
    // the viewport's width fits the viewport.
    ASSERT_LT(panel.height(), panel.screen()->availableGeometry().height());
    QScrollArea* middle = panel.middle();
    EXPECT_FALSE(middle->verticalScrollBar()->isVisible());
    EXPECT_EQ(middle->widget()->width(), middle->viewport()->width());
    EXPECT_LE(contentHeight(middle->widget()), middle->viewport()->height())
        << "content " << middle->widget()->width() << " wide needs " << contentHeight(middle->widget()) << ", viewport "
        << middle->viewport()->width() << "x" << middle->viewport()->height();
    EXPECT_EQ(middle->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(widerThanThePanel(panel), std::vector<std::string>{});

    const QString path = QStringLiteral(WAYFERRY_SCREENSHOT_DIR "/%1.png").arg(QString::fromStdString(name));
    EXPECT_TRUE(panel.grab().save(path)) << path.toStdString();
    panel.setShowsDetails(false);
    pump(f.harness);
    const QString closed = QStringLiteral(WAYFERRY_SCREENSHOT_DIR "/%1-closed.png").arg(QString::fromStdString(name));
    EXPECT_TRUE(panel.grab().save(closed)) << closed.toStdString();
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

TEST(PanelFixtures, InProgressSymbolPulsesUnlessReduceMotionOrHidden) {
  PanelFixture moving({"Wayferry", "--mac-state", "starting"});
  EXPECT_TRUE(moving.open().symbolPulses());
  // Nothing animates while the panel is hidden.
  moving.panel->hide();
  EXPECT_FALSE(moving.panel->symbolPulses());
  moving.panel->show();
  pump(moving.harness);
  EXPECT_TRUE(moving.panel->symbolPulses());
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

// The real binary's command line. Help and the missing display answer at once, before any window
// or store exists; so do a display Qt cannot open and a platform with no screen, with one line that
// names it instead of Qt's abort, and Qt's X11 platform that cannot start, with Qt's messages and
// then a line that says so; a name after the first "--mac-state" that is no fixture starts the live
// app (it opens its store) after one line that names the fixtures; a fixture starts on canned state
// and opens no store, whatever follows "--open".
TEST(LaunchArguments, RealBinaryAnswersHelpAndNoDisplayAndStartsLiveOnUnknownFixture) {
  enum class Start { exits, live, fixture };
  using Environment = std::vector<std::pair<QString, QString>>;
  struct Case {
    std::vector<QString> arguments;
    Environment environment;  // on top of no display, no platform and no session type
    Start start;
    int exitCode;                // exits
    std::vector<QString> out;    // texts on standard output
    std::vector<QString> err;    // texts on standard error
    QString exactErr;            // when not empty, all of standard error
    QString lastLine;            // when not empty, the last line of standard error
    // DISPLAY names a running X server (a private Xvfb), and LD_LIBRARY_PATH a folder where a
    // library that Qt's X11 platform needs is an empty file.
    bool brokenX11 = false;
  };
  std::vector<QString> everyFixture;
  for (const auto fixture : MacReadinessFixture::allCases) everyFixture.push_back(QString::fromUtf8(MacReadinessFixture(fixture).rawValue().data()));
  std::vector<QString> usage{"Usage: wayferry-mac", "--mac-state FIXTURE", "--open details", "with_xvfb.sh 1280x800x24 wayferry-mac [options]"};
  usage.insert(usage.end(), everyFixture.begin(), everyFixture.end());
  std::vector<QString> badFixture{"wayferry-mac: no fixture is named \"redy\", so the live app starts; fixtures: "};
  badFixture.insert(badFixture.end(), everyFixture.begin(), everyFixture.end());
  const QString noDisplay = "No display found (DISPLAY and WAYLAND_DISPLAY are unset); run it under Xvfb: WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run";
  const QString xvfb = "; run it under Xvfb: WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run";
  const Environment offscreen{{"QT_QPA_PLATFORM", "offscreen"}};
  // No X server listens there: the other tests' servers take the lowest free numbers.
  const QString noServer = ":987";
  const Case cases[] = {
      {{"--help"}, {}, Start::exits, 0, usage, {}, {}},
      {{"-h"}, {}, Start::exits, 0, {"Usage: wayferry-mac"}, {}, {}},
      {{"--mac-state", "ready", "--help"}, {}, Start::exits, 0, {"Usage: wayferry-mac"}, {}, {}},
      {{}, {}, Start::exits, 1, {}, {}, noDisplay + "\n"},
      {{"--mac-state", "ready"}, {}, Start::exits, 1, {}, {}, noDisplay + " --mac-state ready\n"},
      {{"-platform", "offscreen", "--mac-state", "ready"}, {}, Start::fixture, 0, {}, {}, {}},
      {{"--mac-state", "redy"}, offscreen, Start::live, 0, {}, badFixture, {}},
      {{"--mac-state", "Stale", "--mac-state", "ready"}, offscreen, Start::live, 0, {}, {"no fixture is named \"Stale\""}, {}},
      {{"--mac-state"}, offscreen, Start::live, 0, {}, {"--mac-state has no fixture name, so the live app starts", "readyToTurnOn"}, {}},
      {{"--mac-state", "ready", "--open", "status", "details"}, offscreen, Start::fixture, 0, {}, {}, {}},
      {{"--mac-state", "ready", "--open", "details"}, offscreen, Start::fixture, 0, {}, {}, {}},
      // Displays Qt itself fails to open. This machine's Qt has no Wayland platform: it tries
      // Wayland first in a Wayland session or when WAYLAND_DISPLAY is set, then X11.
      {{}, {{"DISPLAY", noServer}}, Start::exits, 1, {}, {}, "No display found (the X display \"" + noServer + "\" could not be opened)" + xvfb + "\n"},
      {{"--mac-state", "ready"}, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", noServer}}, Start::exits, 1, {}, {},
       "No display found (the X display \"" + noServer + "\" could not be opened)" + xvfb + " --mac-state ready\n"},
      // Qt's "-display" and "-platform" are left out of the advice: they would fail the same way.
      {{"-display", noServer, "--mac-state", "ready"}, {}, Start::exits, 1, {}, {},
       "No display found (the X display \"" + noServer + "\" could not be opened)" + xvfb + " --mac-state ready\n"},
      {{"-platform", "bogus"}, {}, Start::exits, 1, {}, {},
       "No display found (Qt has no platform \"bogus\"); run it under Xvfb: QT_QPA_PLATFORM=xcb WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run\n"},
      // A running X server that Qt's X11 platform never reached: Qt's messages say why (with
      // QT_DEBUG_PLUGINS, the loader's), and no Xvfb would help.
      {{}, {{"QT_DEBUG_PLUGINS", "1"}}, Start::exits, 1, {}, {"Could not load the Qt platform plugin \"xcb\"", "libxcb-icccm.so.4: file too short"}, {},
       "wayferry-mac: Qt's X11 platform could not start; Qt's messages above say why", true},
      // A frame buffer platform without a frame buffer starts with no screen.
      {{"--open", "details"}, {{"QT_QPA_PLATFORM", "linuxfb:fb=/dev/wayferry-no-frame-buffer"}}, Start::exits, 1, {}, {},
       "No display found (Qt's platform \"linuxfb\" has no screen); run it under Xvfb: QT_QPA_PLATFORM=xcb WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run --open details\n"},
      {{}, {{"XDG_SESSION_TYPE", "wayland"}}, Start::exits, 1, {}, {},
       "No display found (Qt has no Wayland platform for the Wayland display, and DISPLAY is unset)" + xvfb + "\n"},
      {{}, {{"WAYLAND_DISPLAY", "nothing-here"}}, Start::exits, 1, {}, {},
       "No display found (Qt has no Wayland platform for the Wayland display \"nothing-here\", and DISPLAY is unset)" + xvfb + "\n"},
      // Xvfb alone would not help a start that asks for Wayland only.
      {{}, {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "nothing-here"}}, Start::exits, 1, {}, {},
       "No display found (Qt has no Wayland platform for the Wayland display \"nothing-here\"); run it under Xvfb: "
       "QT_QPA_PLATFORM=xcb WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run\n"},
  };
  for (const auto& c : cases) {
    QString line = QStringList(c.arguments.begin(), c.arguments.end()).join(' ');
    for (const auto& [name, value] : c.environment) line += "; " + name + "=" + value;
    SCOPED_TRACE(line.toStdString());
    QTemporaryDir root;  // home, settings and store of this run only
    ASSERT_TRUE(root.isValid());
    const QString data = root.filePath(QStringLiteral("data"));
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    environment.remove(QStringLiteral("WAYFERRY_CLOUD_DATABASE"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"}) environment.remove(QString::fromLatin1(name));
    for (const auto& [name, value] : c.environment) environment.insert(name, value);
    QProcess xServer;
    if (c.brokenX11) {
      ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("lib")));
      QFile library(root.filePath(QStringLiteral("lib/libxcb-icccm.so.4")));
      ASSERT_TRUE(library.open(QIODevice::WriteOnly));
      environment.insert(QStringLiteral("LD_LIBRARY_PATH"), root.filePath(QStringLiteral("lib")));
      // The server writes its display number once it accepts connections.
      xServer.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
      QByteArray number;
      while (!number.endsWith('\n') && xServer.waitForReadyRead(60000)) number += xServer.readAllStandardOutput();
      ASSERT_TRUE(number.endsWith('\n')) << "Xvfb did not start: " << xServer.readAllStandardError().toStdString();
      environment.insert(QStringLiteral("DISPLAY"), ":" + QString::fromLatin1(number.trimmed()));
    }
    app.setProcessEnvironment(environment);
    app.start(QStringLiteral(WAYFERRY_APP), QStringList(c.arguments.begin(), c.arguments.end()));
    ASSERT_TRUE(app.waitForStarted(5000));
    const auto storeFiles = [&] {
      QStringList files;
      for (QDirIterator it(data, {QStringLiteral("*.sqlite")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) files << it.next();
      return files;
    };
    if (c.start != Start::exits) {
      // The live app opens its store at once; a fixture never does, and has 1.5 s to show it. The
      // wait for the store ends as soon as it is made, so its bound fits a loaded machine, where the
      // sanitized app has taken over 10 s to make it.
      bool ended = false;
      for (int i = 0; i < (c.start == Start::live ? 600 : 15) && !ended; ++i) {
        if (c.start == Start::live && !storeFiles().isEmpty()) break;
        ended = app.waitForFinished(100);
      }
      EXPECT_FALSE(ended) << "the app ended: " << app.readAllStandardError().toStdString();
      EXPECT_EQ(storeFiles().isEmpty(), c.start == Start::fixture) << storeFiles().join(' ').toStdString();
      app.terminate();
      if (!app.waitForFinished(10000)) {
        app.kill();
        app.waitForFinished(5000);
      }
    } else {
      ASSERT_TRUE(app.waitForFinished(60000));
      EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(app.exitCode(), c.exitCode);
      // Neither the store's folder nor the settings are made.
      EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' ').toStdString(),
                c.brokenX11 ? "lib" : "");
    }
    if (c.brokenX11) {
      xServer.terminate();
      EXPECT_TRUE(xServer.waitForFinished(5000));
    }
    const QString out = QString::fromUtf8(app.readAllStandardOutput());
    const QString err = QString::fromUtf8(app.readAllStandardError());
    for (const auto& text : c.out) EXPECT_TRUE(out.contains(text)) << text.toStdString() << " not in: " << out.toStdString();
    for (const auto& text : c.err) EXPECT_TRUE(err.contains(text)) << text.toStdString() << " not in: " << err.toStdString();
    if (!c.exactErr.isEmpty()) {
      EXPECT_EQ(err.toStdString(), c.exactErr.toStdString());
    }
    if (!c.lastLine.isEmpty()) {
      EXPECT_TRUE(err.endsWith(c.lastLine + "\n")) << err.toStdString();
      EXPECT_FALSE(err.contains(QStringLiteral("with_xvfb.sh"))) << err.toStdString();
    }
    if (c.start != Start::live) {
      EXPECT_FALSE(err.contains(QStringLiteral("fixture"))) << err.toStdString();
    }
    if (c.start == Start::live) {
      EXPECT_EQ(err.count(QStringLiteral("fixtures: ")), 1) << err.toStdString();
    }
  }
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

// Where a label draws the baseline of its first line, in `panel` coordinates: from its box, its
// vertical alignment and the height its text needs.
int firstBaseline(QLabel* label, QWidget* panel) {
  const QRect box = label->contentsRect();
  const int text = contentHeight(label) - (label->height() - box.height());
  int top = box.top();
  if (label->alignment() & Qt::AlignBottom) {
    top += box.height() - text;
  } else if (!(label->alignment() & Qt::AlignTop)) {
    top += (box.height() - text) / 2;
  }
  return label->mapTo(panel, QPoint(0, top)).y() + label->fontMetrics().ascent();
}

// The scale the run was started at (the layout tests run again at 2 under QT_SCALE_FACTOR).
double runScale() { return qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qgetenv("QT_SCALE_FACTOR").toDouble() : 1.0; }

// A live panel with two records, three messages (one with a line break and a tab, as libpq and
// other outside tools write them) and the address field open.
struct BusyPanel : LivePanel {
  explicit BusyPanel(int messageRepeat = 1) {
    harness.model->setSelectedDeviceID("device-1");
    auto repeat = [messageRepeat](const std::string& text) {
      std::string result;
      for (int i = 0; i < messageRepeat; ++i) result += (i ? " " : "") + text;
      return result;
    };
    harness.model->setTailnetError(repeat("Tailscale is not running."));
    harness.model->setLastSyncError(repeat("could not connect to server:\n\tConnection refused\n\tIs the server running?"));
    harness.model->setInventoryError(repeat("xcrun devicectl failed (2)."));
  }
  MenuContentView& openAll() {
    MenuContentView& panel = open();
    panel.setShowsDetails(true);
    panel.setShowsAddressField(true);
    pump(harness);
    return panel;
  }
};

TEST(PanelLayout, RowsSitOnTheirBaselinesAndLinesAreThreeApart) {
  BusyPanel f;
  MenuContentView& panel = f.openAll();
  EXPECT_EQ(panel.devicePixelRatioF(), runScale());

  // Detail rows: label and value on one baseline, with no blank space around either.
  ASSERT_EQ(panel.detailRows().size(), 4u);
  for (const auto& [label, value] : panel.detailRows()) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_EQ(firstBaseline(label, &panel), firstBaseline(value, &panel));
    EXPECT_EQ(label->height(), contentHeight(label));
    EXPECT_EQ(value->height(), contentHeight(value));
  }

  // Messages: as tall as their lines, 4 apart, outside white space collapsed.
  const auto messages = panel.messageLabels();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(fullText(messages[0]), QStringLiteral("Tailscale is not running."));
  EXPECT_EQ(fullText(messages[1]), QStringLiteral("could not connect to server: Connection refused Is the server running?"));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]->height(), contentHeight(messages[i])) << i;
    if (i > 0) {
      EXPECT_EQ(messages[i]->y() - messages[i - 1]->geometry().bottom() - 1, 4) << i;
    }
  }

  // Record rows: every line as tall as its text, 3 apart.
  const auto rows = panel.recordRows();
  ASSERT_EQ(rows.size(), 2u);
  for (RecordRowWidget* row : rows) {
    const auto lines = row->lineWidgets();
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(row->lines().join('|').toStdString() + " line " + std::to_string(i));
      EXPECT_EQ(lines[i]->height(), contentHeight(lines[i]));
      if (i > 0) {
        EXPECT_EQ(lines[i]->y() - lines[i - 1]->geometry().bottom() - 1, 3);
      }
    }
  }

  // Footer: the buttons keep apart.
  const QPushButton* footer[] = {panel.checkNowButton(), panel.shareButton(), panel.quitButton()};
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(footer[i]->text().toStdString());
    EXPECT_GE(footer[i]->x() - footer[i - 1]->geometry().right() - 1, 6);
  }
}

// Texts from the device in a record row: a host name that is one long word wraps within the row
// (nothing wider than the panel); a line break, a tab or a direction mark leaves the field one line
// long. What the user copies is the text itself, never the breaks the label shows.
TEST(PanelLayout, DeviceTextsWrapWithinThePanelAndShowOnOneLine) {
  struct Case {
    const char* name;
    std::string host;
    bool wraps;
    QString shown;  // the field's text itself, as shown
  };
  const std::string longHost(60, 'x');
  const Case cases[] = {
      {"60-character host", "pells-" + longHost.substr(6) + ".local.", true, QString()},
      {"line break", "pells-iphone\nsecond-line.local.", false, QStringLiteral("pells-iphone second-line.local.")},
      {"tab", "pells-iphone\tlocal.", false, QStringLiteral("pells-iphone local.")},
      {"right-to-left mark", "\u200Fpells-iphone.local.", false, QStringLiteral("pells-iphone.local.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusyPanel f;
    f.pairing.hostName = c.host;
    f.pairing.instanceName = "Pell" + std::string(c.wraps ? "s-iPhone-instance-" + longHost : "\u200Es iPhone");
    f.harness.model->setRecords({RecordDisplay::at(f.pairing, f.harness.now()), RecordDisplay::at(f.mobile, f.harness.now())});
    MenuContentView& panel = f.openAll();
    EXPECT_EQ(panel.width(), kPanelWidth);
    EXPECT_EQ(widerThanThePanel(panel), std::vector<std::string>{});
    ASSERT_EQ(panel.recordRows().size(), 2u);
    RecordRowWidget* row = panel.recordRows()[0];
    const auto lines = row->lineWidgets();
    ASSERT_GE(lines.size(), 4u);
    auto* instance = qobject_cast<QLabel*>(lines[1]);
    auto* host = qobject_cast<QLabel*>(lines[2]);
    ASSERT_TRUE(instance && host);
    // The lines of the row, each as tall as its text, 3 apart.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i]->height(), contentHeight(lines[i])) << i;
      EXPECT_EQ(lines[i]->y() - lines[i - 1]->geometry().bottom() - 1, 3) << i;
    }
    const int oneLine = QFontMetrics(host->font()).lineSpacing();
    if (c.wraps) {
      EXPECT_GT(host->height(), oneLine * 3 / 2) << "a long host name wraps";
      EXPECT_EQ(row->lines()[2], QString::fromStdString(c.host));
    } else {
      EXPECT_LT(host->height(), oneLine * 3 / 2) << "one line";
      EXPECT_LT(instance->height(), oneLine * 3 / 2) << "one line";
      EXPECT_EQ(row->lines()[2], c.shown);
      EXPECT_EQ(fullText(host), c.shown);
    }
    // Selecting all of the host name with the mouse and copying gives the text itself.
    host->setSelection(0, static_cast<int>(host->text().size()));
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
    QCoreApplication::sendEvent(host, &copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), c.wraps ? QString::fromStdString(c.host) : c.shown);
    EXPECT_EQ(accessibleText(host, QAccessible::Name), c.wraps ? QString::fromStdString(c.host) : c.shown);
    // "Copy hostname" copies the record's own host name.
    ASSERT_EQ(row->actions().size(), 2);
    row->actions()[1]->trigger();
    EXPECT_EQ(f.harness.clipboard->contents(), c.host);
    if (c.wraps) {
      panel.middle()->ensureWidgetVisible(host);
      pump(f.harness);
      const QString path = QStringLiteral(WAYFERRY_SCREENSHOT_DIR "/long-host%1.png").arg(runScale() == 1 ? QString() : QStringLiteral("@2x"));
      QDir().mkpath(QStringLiteral(WAYFERRY_SCREENSHOT_DIR));
      EXPECT_TRUE(panel.grab().save(path));
    }
  }
}

// A picker's open list closes when the rows around it change (a message comes, a record goes), so
// it never floats where its picker was; refreshes that change no row leave it open.
TEST(PanelControls, OpenPickerListClosesWhenTheRowsChange) {
  BusyPanel f;
  f.harness.model->setPairedDevices({PairedDevice{"core-1", "Pell's iPhone", std::nullopt}});
  MenuContentView& panel = f.openAll();
  QComboBox* paired = panel.pairedPicker();
  ASSERT_TRUE(paired->isVisibleTo(&panel));
  paired->showPopup();
  pump(f.harness);
  ASSERT_TRUE(paired->view()->isVisible());
  // The same rows again: it stays open.
  f.harness.model->setTailnetError(std::string("Tailscale is not running."));
  pump(f.harness);
  panel.refresh();
  EXPECT_TRUE(paired->view()->isVisible());
  // A new message above it: it closes.
  f.harness.model->setHostStatusError(std::string("A host status could not be saved."));
  pump(f.harness);
  EXPECT_FALSE(paired->view()->isVisible());
  // A record that goes: it closes too.
  paired->showPopup();
  pump(f.harness);
  ASSERT_TRUE(paired->view()->isVisible());
  f.harness.model->setRecords({RecordDisplay::at(f.pairing, f.harness.now())});
  pump(f.harness);
  EXPECT_FALSE(paired->view()->isVisible());
}

TEST(PanelLayout, PanelFitsItsScreenAndKeepsItsFooter) {
  const int screenHeight = QGuiApplication::primaryScreen()->availableGeometry().height();
  // Long messages make the panel want more than the screen has: the middle scrolls.
  BusyPanel tall(30);
  MenuContentView& panel = tall.openAll();
  EXPECT_EQ(panel.devicePixelRatioF(), runScale());
  EXPECT_LE(panel.height(), screenHeight);
  EXPECT_GT(contentHeight(panel.middle()->widget()), panel.middle()->height());
  EXPECT_GT(panel.middle()->verticalScrollBar()->maximum(), 0);
  for (QPushButton* button : {panel.checkNowButton(), panel.shareButton(), panel.quitButton()}) {
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_TRUE(button->isVisibleTo(&panel));
    EXPECT_TRUE(panel.rect().contains(QRect(button->mapTo(&panel, QPoint(0, 0)), button->size())));
  }

  // Rows that arrive while the panel is open make it taller: all of them show, nothing to scroll.
  {
    PanelFixture growing;
    growing.harness.model->setSelectedDeviceID("device-1");
    MenuContentView& open = growing.open();
    open.setShowsDetails(true);
    pump(growing.harness);
    const int before = open.height();
    const Date now = growing.harness.now();
    growing.harness.model->setRecords(
        {RecordDisplay::at(testing::makeRecord("device-1", "Alpha", CoreDeviceServiceType::remotePairing, now), now),
         RecordDisplay::at(testing::makeRecord("device-1", "Alpha", CoreDeviceServiceType::mobileDevice2, now), now)});
    pump(growing.harness);
    ASSERT_EQ(open.recordRows().size(), 2u);
    if (before < screenHeight) {
      EXPECT_GT(open.height(), before);
    }
    if (open.height() < screenHeight) {
      EXPECT_EQ(open.middle()->height(), contentHeight(open.middle()->widget()));
      EXPECT_EQ(open.middle()->verticalScrollBar()->maximum(), 0);
    } else {
      EXPECT_EQ(open.height(), screenHeight);
    }
  }

  // A short panel (Details closed) takes just its content's height: nothing to scroll.
  PanelFixture f({"Wayferry", "--mac-state", "ready"});
  MenuContentView& shortPanel = f.open();
  EXPECT_LT(shortPanel.height(), screenHeight);
  EXPECT_EQ(shortPanel.middle()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(shortPanel.middle()->height(), contentHeight(shortPanel.middle()->widget()));
}

// The share of a widget's pixels within 40 of `color` in each channel.
double shareOfColor(QWidget* widget, const QColor& color) {
  const QImage image = widget->grab().toImage();
  int near = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      near += std::abs(pixel.red() - color.red()) < 40 && std::abs(pixel.green() - color.green()) < 40 &&
              std::abs(pixel.blue() - color.blue()) < 40;
    }
  }
  return double(near) / (image.width() * image.height());
}

QColor colorAt(QWidget* widget, QPoint point) {
  const QImage image = widget->grab().toImage();
  const qreal scale = image.devicePixelRatio();
  return image.pixelColor(int(point.x() * scale), int(point.y() * scale));
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40;
}

TEST(PanelLook, ProminentButtonSwitchFocusRingAndElidedPicker) {
  // The primary action is filled with the accent colour.
  {
    PanelFixture f({"Wayferry", "--mac-state", "peerOffline"});
    MenuContentView& panel = f.open();
    const QColor accent = panel.palette().color(QPalette::Active, QPalette::Highlight);
    EXPECT_GT(shareOfColor(panel.primaryButton(), accent), 0.5);
  }
  // The switch reads at a glance: on, an accent track with the knob right; off, a grey track
  // with the knob left.
  for (const char* fixture : {"ready", "readyToTurnOn"}) {
    SCOPED_TRACE(fixture);
    PanelFixture f({"Wayferry", "--mac-state", fixture});
    MenuContentView& panel = f.open();
    auto* toggle = panel.bridgeSwitch();
    const QColor accent = panel.palette().color(QPalette::Active, QPalette::Highlight);
    const QRect track = toggle->trackRect();
    const QPoint left(track.left() + track.height() / 2, track.center().y());
    const QPoint right(track.right() - track.height() / 2, track.center().y());
    if (toggle->isChecked()) {
      EXPECT_TRUE(near(colorAt(toggle, QPoint(track.left() + 3, track.center().y())), accent));
      EXPECT_TRUE(near(colorAt(toggle, right), Qt::white));
    } else {
      EXPECT_TRUE(near(colorAt(toggle, left), Qt::white));
      EXPECT_FALSE(near(colorAt(toggle, right), accent));
      EXPECT_FALSE(near(colorAt(toggle, right), Qt::white));
    }
  }
  // The control that gets focus when the panel opens shows its focus ring at once.
  for (const char* fixture : {"readyToTurnOn", "peerOffline", "chooseTailscale"}) {
    SCOPED_TRACE(fixture);
    PanelFixture f({"Wayferry", "--mac-state", fixture});
    MenuContentView& panel = f.open();
    QWidget* focused = panel.window()->focusWidget();
    ASSERT_NE(focused, nullptr);
    ASSERT_TRUE(panel.focus().has_value());
    const QImage withRing = focused->grab().toImage();
    focused->clearFocus();
    EXPECT_NE(focused->grab().toImage(), withRing) << "no focus ring was drawn";
  }
  // A long device name is cut with an ellipsis before the picker's arrow.
  PanelFixture f;
  const Date now = f.harness.now();
  const std::string longName = "Pell's iPhone 15 Pro Max with a name far longer than the picker is wide";
  f.harness.model->setRecords(
      {RecordDisplay::at(testing::makeRecord("device-1", longName, CoreDeviceServiceType::remotePairing, now), now),
       RecordDisplay::at(testing::makeRecord("device-2", "Beta", CoreDeviceServiceType::remotePairing, now), now)});
  f.harness.model->setSelectedDeviceID("device-1");
  MenuContentView& panel = f.open();
  panel.setShowsDetails(true);
  pump(f.harness);
  ASSERT_TRUE(panel.deviceSection()->isVisibleTo(&panel));
  ElidingComboBox* picker = panel.devicePicker();
  EXPECT_EQ(picker->currentText(), isolated(QString::fromStdString(longName)));
  // The ellipsis ends the name, within its isolate.
  EXPECT_TRUE(picker->shownText().endsWith(QStringLiteral("\u2026\u2069"))) << picker->shownText().toStdString();
  EXPECT_LE(picker->fontMetrics().horizontalAdvance(picker->shownText()), picker->textRect().width());
  EXPECT_LE(picker->textRect().right(), picker->width());
  // What is drawn is the cut text: the picker looks exactly like one whose item is that text.
  ElidingComboBox same;
  same.setFont(picker->font());
  same.addItem(picker->shownText());
  same.resize(picker->size());
  EXPECT_EQ(picker->grab().toImage().convertToFormat(QImage::Format_RGB32),
            same.grab().toImage().convertToFormat(QImage::Format_RGB32));
}

// "Send Mac app link" says so, on screen and to assistive technology (an alert, which screen
// readers speak when it appears); outside error texts and the address hint read as text, not as
// raw output or markup.
TEST(PanelTexts, LinkCopiedIsShownAndAnnouncedAndOutsideTextsRead) {
  BusyPanel f;
  MenuContentView& panel = f.openAll();
  EXPECT_EQ(panel.notice(), nullptr);
  panel.shareButton()->click();
  EXPECT_EQ(f.harness.clipboard->contents(), WayferryContract::downloadPageURL());
  ASSERT_NE(panel.notice(), nullptr);
  EXPECT_EQ(panel.notice()->text(), QStringLiteral("Link copied"));
  EXPECT_TRUE(panel.notice()->isVisibleTo(&panel));
  QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(panel.notice());
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
  EXPECT_EQ(alert->text(QAccessible::Name), QStringLiteral("Link copied"));

  // The sync error under the records and the peer error, collapsed like the messages.
  ASSERT_NE(panel.recordsSyncError(), nullptr);
  EXPECT_EQ(fullText(panel.recordsSyncError()), QStringLiteral("could not connect to server: Connection refused Is the server running?"));

  // The address hint names the command in the monospaced face, without backticks.
  f.harness.model->setRemoteHost("");
  pump(f.harness);
  QLabel* hint = panel.addressCaption();
  EXPECT_FALSE(hint->text().contains('`'));
  EXPECT_EQ(hint->accessibleName(), QStringLiteral("Find this in the Tailscale app on the device, or run tailscale status."));
  QTextDocument document;
  document.setHtml(hint->text());
  EXPECT_EQ(document.toPlainText(), hint->accessibleName());
  const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  bool commandIsFixed = false;
  bool proseIsFixed = false;
  for (auto fragment = document.begin().begin(); !fragment.atEnd(); ++fragment) {
    const QTextFragment piece = fragment.fragment();
    const bool isFixed = piece.charFormat().fontFamilies().toStringList().contains(fixed);
    if (piece.text() == QStringLiteral("tailscale status")) commandIsFixed = isFixed;
    if (piece.text().startsWith(QStringLiteral("Find this"))) proseIsFixed = isFixed;
  }
  EXPECT_TRUE(commandIsFixed);
  EXPECT_FALSE(proseIsFixed);
}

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
  EXPECT_GE(indexOf(peers, isolated(QStringLiteral("iphone-15-pro-max")) + QStringLiteral(" \u00B7 ") +
                                  isolated(QStringLiteral("100.100.42.7")) + QStringLiteral(" \u00B7 Offline")), 0);
  const int online = indexOf(peers, isolated(QStringLiteral("pell-iphone")) + QStringLiteral(" \u00B7 ") +
                                             isolated(QStringLiteral("100.100.42.8")));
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
  const int core = indexOf(paired, isolated(QStringLiteral("Pell's iPhone")));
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
  const int beta = indexOf(panel.inlinePicker(), isolated(QStringLiteral("Beta")));
  ASSERT_GE(beta, 0);
  panel.inlinePicker()->activated(beta);
  pump(f.harness);
  EXPECT_EQ(f.harness.model->selectedDeviceID(), "device-2");
  EXPECT_TRUE(panel.deviceSection()->isVisibleTo(&panel));
  EXPECT_EQ(panel.devicePicker()->currentText(), isolated(QStringLiteral("Beta")));
  f.harness.settle();
}

// Whether `text` shows on one line in the panel's direction: no tab, no line break and no mark
// that changes the direction of the text around it (an isolate changes none).
bool isOneLine(const QString& text) {
  return std::none_of(text.begin(), text.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return u == '\t' || u == '\n' || u == '\r' || u == 0x061C || u == 0x200E || u == 0x200F ||
           (u >= 0x202A && u <= 0x202E) || u == 0x2066 || u == 0x2067;
  });
}

// Whether `parts`, found in this order in `text`, show in this order from left to right when Qt
// lays `text` out on one line in `direction`: each cursor place within a part lies left of every
// cursor place within the next part.
bool partsShowInOrder(const QString& text, const QStringList& parts, const QFont& font, Qt::LayoutDirection direction) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setTextDirection(direction);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(10000);
  layout.endLayout();
  qreal previousRight = -1e9;
  qsizetype from = 0;
  for (const QString& part : parts) {
    const qsizetype start = text.indexOf(part, from);
    if (start < 0) return false;
    qreal left = 1e9, right = -1e9;
    for (qsizetype i = start; i <= start + part.size(); ++i) {
      const qreal x = line.cursorToX(static_cast<int>(i));
      left = std::min(left, x);
      right = std::max(right, x);
    }
    if (left < previousRight) return false;
    previousRight = right;
    from = start + part.size();
  }
  return true;
}

// The left edge of what `label` draws: the first column with a pixel far from the background.
int inkLeft(QLabel* label) {
  const QImage image = label->grab().toImage();
  const int background = qGray(label->palette().color(QPalette::Window).rgb());
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      if (std::abs(qGray(image.pixel(x, y)) - background) > 60) return static_cast<int>(x / image.devicePixelRatio());
    }
  }
  return -1;
}

// A device, a Tailscale peer and a paired device named with a tab, a line break and direction
// marks, or in a right-to-left script with direction marks: the header title stays one line as
// tall as a plain name's and starts where a plain name starts, and every picker, inline or in
// Details, lists the name and shows it in its closed box on one line, the word after the tab
// included, isolated from the parts around it: the peer's name, address and state show in that
// order from left to right, in the open list and in the closed box, whatever the name's
// direction. Choosing it saves the element's id. A failed row ends that row only.
TEST(PanelControls, OutsideNamesShowOnOneLineInTitleAndPickers) {
  struct Name {
    const char* label;
    std::string raw;
    QString shown;
    QString word;  // a word the closed box shows
  };
  const Name names[] = {
      {"tab, line break and marks", "\u200FMy\tiPhone\n\u202ETWO", QStringLiteral("My iPhone TWO"), QStringLiteral("iPhone")},
      {"right-to-left, with marks", "\u202B\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF\u202C\u200F",
       QStringLiteral("\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF"), QStringLiteral("\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF")},
  };

  // The header: the selected device's name on one line, as tall as a plain name and starting
  // where it starts.
  LivePanel plain("Pell's iPhone");
  plain.harness.model->setSelectedDeviceID("device-1");
  MenuContentView& plainPanel = plain.open();
  EXPECT_EQ(plainPanel.titleLabel()->text().toStdString(), isolated(QStringLiteral("Pell's iPhone")).toStdString());
  const int plainHeight = plainPanel.titleLabel()->height();
  const int plainLeft = inkLeft(plainPanel.titleLabel());
  EXPECT_GT(plainHeight, 0);
  EXPECT_GE(plainLeft, 0);
  for (const Name& name : names) {
    SCOPED_TRACE(name.label);
    LivePanel f(name.raw);
    f.harness.model->setSelectedDeviceID("device-1");
    MenuContentView& panel = f.open();
    EXPECT_EQ(panel.titleLabel()->text().toStdString(), isolated(name.shown).toStdString());
    EXPECT_EQ(panel.titleLabel()->height(), plainHeight);
    EXPECT_NEAR(inkLeft(panel.titleLabel()), plainLeft, 3) << "the title starts elsewhere than a plain one";
    EXPECT_EQ(accessibleText(panel.titleLabel(), QAccessible::Name).toStdString(), name.raw);
  }

  auto twoDevices = [](LivePanel& f, const std::string&) {
    const Date now = f.harness.now();
    f.harness.model->setRecords(
        {RecordDisplay::at(f.pairing, now), RecordDisplay::at(f.mobile, now),
         RecordDisplay::at(testing::makeRecord("device-2", "Beta", CoreDeviceServiceType::remotePairing, now), now)});
  };
  auto peers = [](LivePanel& f, const std::string& odd) {
    f.harness.model->setTailnetDevices({TailscalePeer{"peer-0", "pell-iphone", "100.100.42.8", true, "iOS"},
                                        TailscalePeer{"peer-1", odd, "100.100.42.7", false, "iOS"}});
    f.harness.model->setSelectedDeviceID("device-1");
  };
  auto peerChosen = [peers](LivePanel& f, const std::string& odd) {
    peers(f, odd);
    f.harness.model->setSelectedPeerID("peer-0");
    f.harness.model->setPairedDevices(
        {PairedDevice{"core-0", "Pell's iPad", std::nullopt}, PairedDevice{"core-1", odd, std::nullopt}});
  };
  struct Case {
    const char* name;
    std::function<void(LivePanel&, const std::string& odd)> setUp;
    QString picker;  // its accessible name
    std::function<QComboBox*(MenuContentView&)> inDetails;
    bool isInline;  // when the panel opens
    bool isPeer;  // its item: the peer's name, address and state; else the name alone
    std::string key, id;  // the setting that choosing the item saves
  };
  const auto devicePicker = [](MenuContentView& p) -> QComboBox* { return p.devicePicker(); };
  const auto peerPicker = [](MenuContentView& p) { return p.peerPicker(); };
  const auto pairedPicker = [](MenuContentView& p) { return p.pairedPicker(); };
  const Case cases[] = {
      {"device picker, inline", twoDevices, QStringLiteral("Device"), devicePicker, true, false,
       "Wayferry.selectedDevice", "device-1"},
      {"device picker, in Details",
       [&](LivePanel& f, const std::string& odd) {
         twoDevices(f, odd);
         f.harness.model->setSelectedDeviceID("device-2");
       },
       QStringLiteral("Device"), devicePicker, false, false, "Wayferry.selectedDevice", "device-1"},
      {"Tailscale peer picker, inline", peers, QStringLiteral("Tailscale device"), peerPicker, true, true,
       "Wayferry.tailnetPeer.device-1", "peer-1"},
      {"Tailscale peer picker, in Details", peerChosen, QStringLiteral("Tailscale device"), peerPicker, false, true,
       "Wayferry.tailnetPeer.device-1", "peer-1"},
      {"paired-device picker, in Details", peerChosen, QStringLiteral("Paired device"), pairedPicker, false, false,
       "Wayferry.pairedDevice.device-1", "core-1"},
      {"paired-device picker, inline",
       [&](LivePanel& f, const std::string& odd) {
         peerChosen(f, odd);
         f.harness.model->setBridgeEnabled(true);
         f.harness.settle();
         f.harness.model->setBridgeStatus(BridgeStatus{.isRunning = true});
       },
       QStringLiteral("Paired device"), pairedPicker, true, false, "Wayferry.pairedDevice.device-1", "core-1"},
  };
  for (const Name& name : names) for (const auto& c : cases) [&] {
    SCOPED_TRACE(std::string(name.label) + ", " + c.name);
    const QString address = QStringLiteral("100.100.42.7");
    const QString item = c.isPeer ? isolated(name.shown) + QStringLiteral(" \u00B7 ") + isolated(address) + QStringLiteral(" \u00B7 Offline")
                                  : isolated(name.shown);
    const QStringList parts{name.shown, address, QStringLiteral("Offline")};
    LivePanel f(name.raw);
    c.setUp(f, name.raw);
    MenuContentView& panel = f.open();
    panel.setShowsDetails(true);
    pump(f.harness);
    QComboBox* picker = c.isInline ? panel.inlinePicker() : c.inDetails(panel);
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->accessibleName(), c.picker);
    ASSERT_TRUE(picker->isVisibleTo(&panel));
    EXPECT_EQ(picker == panel.inlinePicker(), c.isInline);
    for (int i = 0; i < picker->count(); ++i) EXPECT_TRUE(isOneLine(picker->itemText(i))) << picker->itemText(i).toStdString();
    const int index = picker->findData(QString::fromStdString(c.id));
    ASSERT_GE(index, 0) << "no item for " << c.id;
    EXPECT_EQ(picker->itemText(index).toStdString(), item.toStdString());
    // The open list, like the closed box, lays its text out in the picker's direction.
    if (c.isPeer) {
      EXPECT_TRUE(partsShowInOrder(picker->itemText(index), parts, picker->font(), picker->layoutDirection()))
          << "in the list: " << picker->itemText(index).toStdString();
    }
    picker->activated(index);
    pump(f.harness);
    EXPECT_EQ(f.harness.settings->text(c.key), c.id);

    // The closed box where the chosen element now shows.
    auto* box = dynamic_cast<ElidingComboBox*>(shownPicker(panel, c.picker, c.inDetails(panel)));
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isVisibleTo(&panel));
    EXPECT_EQ(box->currentText().toStdString(), item.toStdString());
    EXPECT_TRUE(isOneLine(box->shownText()) && box->shownText().contains(name.word)) << box->shownText().toStdString();
    if (c.isPeer) {
      EXPECT_TRUE(partsShowInOrder(box->shownText(), parts, box->font(), box->layoutDirection()))
          << "in the closed box: " << box->shownText().toStdString();
    }
    f.harness.settle();
  }();
}

// The ink of each column of `image`: how far its pixels are from `background`, summed down the column.
std::vector<int> columnInk(const QImage& image, const QColor& background) {
  const int paper = qGray(background.rgb());
  std::vector<int> ink(static_cast<std::size_t>(image.width()), 0);
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) ink[static_cast<std::size_t>(x)] += std::abs(qGray(image.pixel(x, y)) - paper);
  }
  return ink;
}

// Where `part` shows in what `label` draws, in the picture's columns: the column from which the ink
// of `part`, drawn alone in the label's font and colour, best matches the label's ink.
int drawnAt(QLabel* label, const QString& part) {
  const QImage drawn = label->grab().toImage();
  const QColor background = label->palette().color(QPalette::Window);
  const qreal scale = drawn.devicePixelRatio();
  QImage alone((QSizeF(label->fontMetrics().horizontalAdvance(part) + 8, label->height()) * scale).toSize(), QImage::Format_RGB32);
  alone.setDevicePixelRatio(scale);
  alone.fill(background);
  {
    QPainter painter(&alone);
    painter.setFont(label->font());
    painter.setPen(label->palette().color(QPalette::WindowText));
    painter.drawText(QPointF(4, label->fontMetrics().ascent()), part);
  }
  const std::vector<int> line = columnInk(drawn, background);
  std::vector<int> piece = columnInk(alone, background);
  while (!piece.empty() && piece.back() == 0) piece.pop_back();
  piece.erase(piece.begin(), std::find_if(piece.begin(), piece.end(), [](int ink) { return ink > 0; }));
  int best = -1;
  long bestCost = std::numeric_limits<long>::max();
  for (std::size_t at = 0; !piece.empty() && at + piece.size() <= line.size(); ++at) {
    long cost = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) cost += std::abs(line[at + i] - piece[i]);
    if (cost < bestCost) {
      bestCost = cost;
      best = static_cast<int>(at);
    }
  }
  return best;
}

// Every line of the panel that shows an outside text, with a name in a right-to-left script: the
// line runs left to right and starts where the same line with a left-to-right name starts; in a
// line that kit composed around the name (the Details "Tailscale" value), the parts show in the
// order kit gave them and the name reads in its own direction, as it does alone on its line, in the
// title and in the pickers, a name of right-to-left and Latin words and digits included. Only
// the drawing changes: the line's text, what assistive technology reads, what the user copies from
// a selection and what the record's menu copies (the record's own bytes) stay as they were.
TEST(PanelTexts, OutsideTextsShowInLeftToRightLinesFromTheLeft) {
  struct Text {
    std::string raw;
    QString shown;
    QStringList alone;  // its parts from left to right when it is alone on its line
  };
  const QString hebrew = QStringLiteral("\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF");
  const Text plain{"pell-iphone", QStringLiteral("pell-iphone"), {}};
  const Text rtl{"\u202B\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF\u202C\u200F", hebrew, {}};
  const Text mixed{"\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF Pell", hebrew + QStringLiteral(" Pell"), {QStringLiteral("Pell"), hebrew}};
  // As device names often are: right-to-left words, digits and a Latin word, which read from the
  // right as one right-to-left paragraph, as the pickers show the name.
  const QString owner = QStringLiteral("\u05E9\u05DC \u05D3\u05E0\u05D4");
  const Text mixedWithDigits{"\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF 15 Pro \u05E9\u05DC \u05D3\u05E0\u05D4",
                             hebrew + QStringLiteral(" 15 Pro ") + owner, {owner, QStringLiteral("Pro"), QStringLiteral("15"), hebrew}};
  const auto records = [](LivePanel& f) {
    f.harness.model->setRecords({RecordDisplay::at(f.pairing, f.harness.now()), RecordDisplay::at(f.mobile, f.harness.now())});
  };
  const auto detail = [](MenuContentView& panel, const QString& key) -> QLabel* {
    for (const auto& [label, value] : panel.detailRows()) {
      if (label->text() == key) return value;
    }
    return nullptr;
  };
  // Where the outside text is in its line: alone on it, first in a value kit composed around it, or
  // kit's own line (which can be an outside error as it stands).
  enum class Place { alone, leading, kitLine };
  struct Line {
    const char* name;
    std::function<void(LivePanel&, const std::string& raw)> setUp;
    std::function<QLabel*(MenuContentView&)> label;
    Place place;
    QString after;  // what kit composed after the name
    int copyAction;  // the record menu's item that copies the text, or -1
  };
  const Line lines[] = {
      {"Details Tailscale value",
       [](LivePanel& f, const std::string& raw) {
         f.harness.model->setTailnetDevices({TailscalePeer{"peer-1", raw, "100.100.42.7", true, "iOS"}});
         f.harness.model->setSelectedPeerID("peer-1");
       },
       [&](MenuContentView& panel) { return detail(panel, QStringLiteral("Tailscale")); }, Place::leading,
       QStringLiteral(" \u00B7 online"), -1},
      {"record instance name",
       [&](LivePanel& f, const std::string& raw) {
         f.pairing.instanceName = raw;
         records(f);
       },
       [](MenuContentView& panel) -> QLabel* { return panel.recordRows().at(0)->instanceLabel(); }, Place::alone, QString(), 0},
      {"record host name",
       [&](LivePanel& f, const std::string& raw) {
         f.pairing.hostName = raw;
         records(f);
       },
       [](MenuContentView& panel) -> QLabel* { return panel.recordRows().at(0)->hostLabel(); }, Place::alone, QString(), 1},
      {"message", [](LivePanel& f, const std::string& raw) { f.harness.model->setInventoryError(raw); },
       [](MenuContentView& panel) { return panel.messageLabels().at(0); }, Place::alone, QString(), -1},
      {"sync error under the records", [](LivePanel& f, const std::string& raw) { f.harness.model->setLastSyncError(raw); },
       [](MenuContentView& panel) { return panel.recordsSyncError(); }, Place::alone, QString(), -1},
      {"Tailscale error", [](LivePanel& f, const std::string& raw) { f.harness.model->setTailnetError(raw); },
       [](MenuContentView& panel) -> QLabel* {
         for (QLabel* label : panel.tailscaleSection()->findChildren<QLabel*>()) {
           if (dynamic_cast<WrappingLabel*>(label)) return label;
         }
         return nullptr;
       },
       Place::alone, QString(), -1},
      {"headline line with the bridge error",
       [](LivePanel& f, const std::string& raw) { f.harness.model->setBridgeStatus(BridgeStatus{.lastError = raw}); },
       [](MenuContentView& panel) { return panel.headlineLine(); }, Place::kitLine, QString(), -1},
  };
  for (const Line& line : lines) [&] {
    SCOPED_TRACE(line.name);
    int plainLeft = -1;
    for (const Text* text : {&plain, &rtl, &mixed, &mixedWithDigits}) {
      // In kit's own line the text is not isolated: its letters take the line's direction.
      if (line.place == Place::kitLine && !text->alone.isEmpty()) continue;
      SCOPED_TRACE(text->raw);
      LivePanel f;
      f.harness.model->setSelectedDeviceID("device-1");
      line.setUp(f, text->raw);
      MenuContentView& panel = f.open();
      panel.setShowsDetails(true);
      pump(f.harness);
      auto* label = dynamic_cast<WrappingLabel*>(line.label(panel));
      ASSERT_NE(label, nullptr);
      ASSERT_TRUE(label->isVisibleTo(&panel));
      const QString full = text->shown + line.after;
      EXPECT_EQ(label->fullText().toStdString(), full.toStdString());
      EXPECT_EQ(accessibleText(label, QAccessible::Name).toStdString(), full.toStdString());
      const int left = inkLeft(label);
      if (text == &plain) {
        plainLeft = left;
        EXPECT_GE(plainLeft, 0);
      } else {
        EXPECT_NEAR(left, plainLeft, 3) << "the line starts elsewhere than with a left-to-right name";
      }
      if (text == &rtl) {
        QDir().mkpath(QStringLiteral(WAYFERRY_SCREENSHOT_DIR));
        const QString path = QStringLiteral(WAYFERRY_SCREENSHOT_DIR "/right-to-left-%1%2.png")
                                 .arg(QString::fromLatin1(line.name).replace(' ', '-'), runScale() == 1 ? QString() : QStringLiteral("@2x"));
        EXPECT_TRUE(panel.grab().save(path)) << path.toStdString();
      }
      QStringList inOrder = line.place == Place::kitLine ? QStringList() : text->alone;
      if (line.place == Place::leading) {
        if (inOrder.isEmpty()) inOrder.append(text->shown);
        inOrder.append(line.after.section(' ', -1));
      }
      for (qsizetype i = 1; i < inOrder.size(); ++i) {
        EXPECT_LT(drawnAt(label, inOrder[i - 1]), drawnAt(label, inOrder[i]))
            << inOrder[i - 1].toStdString() << " shows after " << inOrder[i].toStdString();
      }
      // Selected and copied, the text itself, without the marks that set the line's direction.
      if (label->textInteractionFlags() & Qt::TextSelectableByMouse) {
        label->setSelection(0, static_cast<int>(label->text().size()));
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
        QCoreApplication::sendEvent(label, &copy);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), full.toStdString());
      }
      if (line.copyAction >= 0) {
        panel.recordRows().at(0)->actions().at(line.copyAction)->trigger();
        EXPECT_EQ(f.harness.clipboard->contents(), text->raw);
      }
    }
  }();
}

TEST(PanelDetails, MessagesAreDistinctAndSortedAndSyncErrorRepeatsUnderRecords) {
  LivePanel f;
  f.harness.model->setTailnetError(std::string("Tailscale is not running."));
  f.harness.model->setLastSyncError(std::string("A sync failed."));
  f.harness.model->setHostStatusError(std::string("Tailscale is not running."));
  MenuContentView& panel = f.open();
  EXPECT_EQ(panel.messages(), (std::vector<std::string>{"A sync failed.", "Tailscale is not running."}));
  ASSERT_NE(panel.recordsSyncError(), nullptr);
  EXPECT_EQ(fullText(panel.recordsSyncError()), QStringLiteral("A sync failed."));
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

// Runs Qt's events (and so the model, whose main executor posts to them) until `done()` holds or
// `limit` passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Real timers on the kit's thread, `factor` times faster than the wall clock: the model's 5-second
// clock loop ticks every 50 ms at 100, and keeps ticking whatever the test does meanwhile.
class FastTime final : public TimeSource {
public:
  FastTime(asio::any_io_executor executor, int factor) : real_(std::move(executor)), factor_(factor), start_(real_.now()) {}
  TimePoint now() const override { return start_ + (real_.now() - start_) * factor_; }
  TimerHandle schedule(Duration delay, std::function<void()> action) override {
    return real_.schedule(delay / factor_, std::move(action));
  }

private:
  RealTimeSource real_;
  int factor_;
  TimePoint start_;
};

// The app as it runs live: the model on the Qt event loop, its services on a kit thread of their
// own, a store holding two devices' records, the desktop clipboard, the model's background loops
// started, and the clock loop running fast. device-1 is selected, so its two records are listed.
struct LiveApp {
  asio::io_context kit{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(kit);
  std::thread kitThread{[this] { kit.run(); }};
  QtMainLoop mainLoop;
  std::shared_ptr<testing::InMemorySettingsStore> settings = std::make_shared<testing::InMemorySettingsStore>();
  std::shared_ptr<InMemoryDeviceServiceRepository> store;
  std::shared_ptr<MacAppModel> model;
  std::unique_ptr<MenuContentView> panel;
  std::unique_ptr<AppShell> shell;
  std::shared_ptr<testing::ScriptedTailscale> tailscale = std::make_shared<testing::ScriptedTailscale>();
  DeviceServiceRecord pairing;
  DeviceServiceRecord mobile;
  DeviceServiceRecord otherDevice;
  int clockTicks = 0;
  int observer = -1;

  LiveApp() {
    const Date now = systemClock()();
    pairing = testing::makeRecord("device-1", "Pell's iPhone", CoreDeviceServiceType::remotePairing, now - 90);
    mobile = testing::makeRecord("device-1", "Pell's iPhone", CoreDeviceServiceType::mobileDevice2, now);
    mobile.hostName = "pells-iphone-mobile.local.";
    otherDevice = testing::makeRecord("device-2", "Team iPad", CoreDeviceServiceType::remotePairing, now);
    store = InMemoryDeviceServiceRepository::create(kit.get_executor(), {pairing, mobile, otherDevice});
    settings->setText("Wayferry.selectedDevice", "device-1");

    MacAppModelEnvironment environment;
    environment.main = QtMainExecutor(mainLoop);
    environment.kit = kit.get_executor();
    environment.arguments = {"Wayferry"};
    environment.settings = settings;
    environment.workspace = std::make_shared<testing::RecordingWorkspace>();
    environment.clipboard = std::make_shared<QtClipboard>();
    environment.application = std::make_shared<testing::RecordingApplication>();
    environment.time = std::make_shared<FastTime>(kit.get_executor(), 100);
    environment.buildIdentity = "1.0 (7) sha256:test";
    environment.coreDevice = std::make_shared<testing::ScriptedCoreDevice>();
    environment.tailscale = tailscale;
    environment.makeAdvertiser = [](std::string) { return std::make_shared<testing::FakeServiceAdvertiser>(); };
    environment.forwarder = std::make_shared<testing::FakePortForwarder>();
    environment.localIPProvider = [] { return std::string("198.18.0.1"); };
    model = MacAppModel::create(std::move(environment), store);
    observer = model->addObserver([this](ModelField field) { clockTicks += field == ModelField::clock; });
  }

  MenuContentView& open() {
    panel = std::make_unique<MenuContentView>(model, QtMainExecutor(mainLoop),
                                              MenuContentView::Options{{"Wayferry"}, [] { return false; }});
    panel->setShowsDetails(true);
    panel->show();
    asio::co_spawn(QtMainExecutor(mainLoop), model->start(), asio::detached);
    EXPECT_TRUE(pumpUntil([&] { return panel->recordRows().size() == 2; })) << "the sync never listed the records";
    return *panel;
  }

  // Waits until the model's clock has ticked `ticks` more times, each tick a refresh of the panel.
  bool letRefreshesPass(int ticks) {
    const int until = clockTicks + ticks;
    return pumpUntil([&] { return clockTicks >= until; }) && pumpUntil([] { return true; }, std::chrono::milliseconds(0));
  }

  RecordRowWidget* row(const std::string& id) const {
    MenuContentView* shown = panel ? panel.get() : shell->panel();
    for (RecordRowWidget* row : shown->recordRows()) {
      if (row->recordID() == id) return row;
    }
    return nullptr;
  }

  ~LiveApp() {
    shell.reset();
    auto stopped = testing::TestLoop::spawn(QtMainExecutor(mainLoop), model->stop());
    EXPECT_TRUE(pumpUntil([&] { return stopped->isResumed(); })) << "the model did not stop";
    panel.reset();
    model->removeObserver(observer);
    pumpUntil([&] { return std::all_of(model->tasks().begin(), model->tasks().end(), [](const auto& task) { return task->isFinished(); }); },
              std::chrono::seconds(2));
    model.reset();
    store.reset();
    QCoreApplication::processEvents();
    work.reset();
    kit.stop();
    kitThread.join();
  }
};

// Right-clicking a record row while the clock loop refreshes the panel: the menu stays open over
// several refreshes (it and its row are never rebuilt under it), and "Copy hostname" then puts the
// host name on the desktop clipboard. A record that goes while its menu is open takes its row and
// menu away at the next refresh.
TEST(LivePanel, RecordMenuOutlastsRefreshesAndCopies) {
  LiveApp app;
  MenuContentView& panel = app.open();
  QPointer<RecordRowWidget> row = app.row(app.pairing.id());
  ASSERT_TRUE(row);
  // The picture once the events the new rows queued have run.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QDir().mkpath(QStringLiteral(WAYFERRY_SCREENSHOT_DIR));
  EXPECT_TRUE(panel.grab().save(QStringLiteral(WAYFERRY_SCREENSHOT_DIR "/live-records.png")));
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));

  // The user's side, run by a timer so that it works whether or not the menu runs a loop of its
  // own: once the menu shows, wait for three refreshes, then choose "Copy hostname" from the
  // keyboard as a user would.
  int ticksAtOpen = -1;
  bool chosen = false;
  bool openAcrossRefreshes = false;
  QTimer user;
  user.setInterval(5);
  QObject::connect(&user, &QTimer::timeout, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || chosen) return;
    if (ticksAtOpen < 0) ticksAtOpen = app.clockTicks;
    if (app.clockTicks < ticksAtOpen + 3) return;
    openAcrossRefreshes = row && menu->isVisible();
    QAction* copy = nullptr;
    for (QAction* action : menu->actions()) {
      if (action->text() == QStringLiteral("Copy hostname")) copy = action;
    }
    chosen = true;
    if (!copy) {
      menu->close();
      return;
    }
    menu->setActiveAction(copy);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &press);
  });
  user.start();
  const QPoint inside = row->instanceLabel()->geometry().center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, inside, row->mapToGlobal(inside));
  QCoreApplication::sendEvent(row, &event);
  ASSERT_TRUE(pumpUntil([&] { return chosen && QApplication::activePopupWidget() == nullptr; }));
  user.stop();
  EXPECT_TRUE(openAcrossRefreshes);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), app.pairing.hostName.value());
  EXPECT_EQ(app.row(app.pairing.id()), row.data()) << "the row was rebuilt";

  // The other record goes from the store while its menu is open.
  QPointer<RecordRowWidget> leaving = app.row(app.mobile.id());
  ASSERT_TRUE(leaving);
  QContextMenuEvent again(QContextMenuEvent::Mouse, QPoint(2, 2), leaving->mapToGlobal(QPoint(2, 2)));
  QCoreApplication::sendEvent(leaving, &again);
  ASSERT_NE(QApplication::activePopupWidget(), nullptr);
  auto removed = testing::TestLoop::spawn(app.kit.get_executor(), app.store->remove(app.mobile.id()));
  ASSERT_TRUE(pumpUntil([&] { return panel.recordRows().size() == 1 && !leaving; })) << "the row stayed";
  EXPECT_TRUE(removed->isResumed());
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(panel.recordRows()[0], row.data());
}

// A selection in a record row (instance and host names are selectable) stays while the clock loop
// refreshes the panel.
TEST(LivePanel, TextSelectionSurvivesRefreshes) {
  LiveApp app;
  app.open();
  RecordRowWidget* row = app.row(app.pairing.id());
  ASSERT_NE(row, nullptr);
  QPointer<WrappingLabel> instance = row->instanceLabel();
  instance->setSelection(0, static_cast<int>(instance->text().size()));
  const QString selected = instance->selectedFullText();
  ASSERT_EQ(selected, QString::fromStdString(app.pairing.instanceName));
  ASSERT_TRUE(app.letRefreshesPass(3));
  ASSERT_TRUE(instance) << "the row's label was rebuilt";
  EXPECT_EQ(app.row(app.pairing.id())->instanceLabel(), instance.data());
  EXPECT_EQ(instance->selectedFullText(), selected);
}

// "Copy hostname" chosen from the menu that a right-click on the host name opened: the host name
// is copied and no text cursor shows in the label afterwards (the label is selectable with the
// mouse, not edited).
TEST(LivePanel, CopyHostnameLeavesNoTextCursor) {
  LiveApp app;
  MenuContentView& panel = app.open();
  RecordRowWidget* row = app.row(app.pairing.id());
  ASSERT_NE(row, nullptr);
  auto* host = qobject_cast<QLabel*>(row->lineWidgets()[2]);
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(fullText(host).toStdString(), app.pairing.hostName.value());
  const QPoint inside = host->rect().center();
  panel.activateWindow();
  ASSERT_TRUE(pumpUntil([&] { return panel.isActiveWindow(); }));
  // The right button as the desktop delivers it: the press gives the label focus (a click does).
  QTest::mousePress(host, Qt::RightButton, Qt::NoModifier, inside);
  QTest::mouseRelease(host, Qt::RightButton, Qt::NoModifier, inside);
  QContextMenuEvent open(QContextMenuEvent::Mouse, host->mapTo(row, inside), host->mapToGlobal(inside));
  QCoreApplication::sendEvent(row, &open);
  QMenu* menu = row->openMenu();
  ASSERT_NE(menu, nullptr);
  QAction* copy = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->text() == QStringLiteral("Copy hostname")) copy = action;
  }
  ASSERT_NE(copy, nullptr);
  copy->trigger();
  menu->close();
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
  // The panel's window is active again, as the desktop makes it once the menu is gone.
  panel.activateWindow();
  ASSERT_TRUE(pumpUntil([&] { return panel.isActiveWindow(); }));
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), app.pairing.hostName.value());
  // The label looks as it does without focus, now and after a left click into it: no text cursor
  // is drawn in it, steady or blinking. Each picture waits for the label to have the height its
  // line needs: the model's refreshes lay the panel out again, and between two passes of that the
  // label can have no height at all.
  auto picture = [&] {
    EXPECT_TRUE(pumpUntil([&] { return host->height() > 0 && host->height() == host->heightForWidth(host->width()); }))
        << "the host name never had the height of its line";
    return host->grab().toImage();
  };
  auto pictures = [&] {
    std::vector<QImage> shown;
    for (int i = 0; i < 4; ++i) {
      pumpUntil([] { return false; }, std::chrono::milliseconds(std::max(QApplication::cursorFlashTime(), 400) / 4));
      shown.push_back(picture());
      EXPECT_FALSE(shown.back().isNull());
    }
    return shown;
  };
  const std::vector<QImage> afterCopy = pictures();
  QTest::mouseClick(host, Qt::LeftButton, Qt::NoModifier, inside);
  EXPECT_TRUE(host->hasFocus());
  const std::vector<QImage> afterClick = pictures();
  host->clearFocus();
  const QImage unfocused = picture();
  for (std::size_t i = 0; i < afterCopy.size(); ++i) {
    EXPECT_TRUE(afterCopy[i] == unfocused) << "a text cursor shows in the host name after the copy (picture " << i << ")";
    EXPECT_TRUE(afterClick[i] == unfocused) << "a text cursor shows in the host name after a click (picture " << i << ")";
  }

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

// The app's own windows on the screen the test runs on (the test runs again under Xvfb on a
// 1366x768 screen with the desktop's window system): the panel opened from the icon's stand-in,
// with Details and Manual address open, while the device's records in the store grow. All of the
// panel stays within the screen's available area, under the stand-in without covering it, with
// the footer's controls on screen; once the records want more room than that, the middle scrolls.
TEST(PanelScreen, PanelStaysOnTheScreenWhileLiveRecordsGrow) {
  LiveApp app;
  app.shell = std::make_unique<AppShell>(app.model, QtMainExecutor(app.mainLoop),
                                         MenuContentView::Options{{"Wayferry"}, [] { return false; }});
  AppShell& shell = *app.shell;
  if (shell.usesTray()) GTEST_SKIP() << "the desktop has a tray; the stand-in places nothing";
  // Tailscale fails on this Mac, so the Tailscale section with its address field is in Details,
  // with the tool's error above it and under the peer picker.
  app.tailscale->fail(std::make_exception_ptr(std::runtime_error("tailscale status failed: the Tailscale service is not running")));
  shell.show();
  ASSERT_TRUE(pumpUntil([&] { return shell.standIn()->isVisible(); }));
  auto* icon = shell.standIn()->findChild<QToolButton*>();
  ASSERT_NE(icon, nullptr);
  icon->click();
  ASSERT_TRUE(pumpUntil([&] { return shell.panelWindow()->isVisible(); }));
  MenuContentView& panel = *shell.panel();
  ASSERT_TRUE(pumpUntil([&] { return panel.recordRows().size() == 2; })) << "the sync never listed the records";
  panel.setShowsDetails(true);
  panel.setShowsAddressField(true);
  ASSERT_TRUE(pumpUntil([&] { return panel.addressField()->isVisible(); })) << "no Manual address in Details";

  const QRect area = shell.panelWindow()->screen()->availableGeometry();
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // Until the window's geometry has stayed the same for a while.
    QRect last;
    int same = 0;
    pumpUntil([&] {
      const QRect now = shell.panelWindow()->geometry();
      same = now == last ? same + 1 : 0;
      last = now;
      return same >= 10;
    }, std::chrono::seconds(5));
    const QRect window = shell.panelWindow()->geometry();
    const QRect standIn = shell.standIn()->frameGeometry();
    std::printf("[ screen  ] %s: screen %dx%d, panel %dx%d at %d,%d (bottom %d), middle %s\n", step.c_str(), area.width(),
                area.height(), window.width(), window.height(), window.x(), window.y(), window.bottom(),
                panel.middle()->verticalScrollBar()->isVisible() ? "scrolls" : "does not scroll");
    EXPECT_TRUE(area.contains(window)) << "panel " << window.x() << "," << window.y() << " " << window.width() << "x"
                                       << window.height() << " leaves the area " << area.height() << " high";
    EXPECT_FALSE(window.intersects(standIn)) << "the panel covers the stand-in";
    for (QPushButton* button : {panel.checkNowButton(), panel.shareButton(), panel.quitButton()}) {
      EXPECT_TRUE(button->isVisible()) << button->text().toStdString();
      EXPECT_TRUE(area.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()))) << button->text().toStdString();
    }
  };
  check("two records, Details and Manual address open");

  // The device's record grows while the panel is open: more tunnel candidates each time.
  for (int step = 1; step <= 4; ++step) {
    DeviceServiceRecord grown = app.pairing;
    for (int port = 0; port < 40 * step; ++port) grown.observedTunnelPorts.push_back(50000 + port);
    grown.capturedAt = app.pairing.capturedAt + step;
    const auto saved = testing::TestLoop::spawn(app.kit.get_executor(), app.store->save(grown));
    const QString last = QString::number(grown.observedTunnelPorts.back());
    ASSERT_TRUE(pumpUntil([&] {
      RecordRowWidget* row = app.row(app.pairing.id());
      return row && row->lines().join('|').contains(last);
    })) << "the grown record never showed";
    check("record grown to " + std::to_string(grown.observedTunnelPorts.size()) + " tunnel candidates");
  }
  EXPECT_TRUE(panel.middle()->verticalScrollBar()->isVisible()) << "the records never filled the screen";
  QDir().mkpath(QStringLiteral(WAYFERRY_SCREENSHOT_DIR));
  EXPECT_TRUE(shell.panelWindow()->grab().save(QStringLiteral(WAYFERRY_SCREENSHOT_DIR "/screen-grown.png")));
}

// Escape with a picker's list open in the panel opened from the stand-in, each key as the X server
// delivers it (to the panel's window; Qt hands it to the open popup): the first closes the list
// and leaves the panel open, the second closes the panel.
TEST(PanelScreen, EscapeClosesAnOpenPickerListBeforeThePanel) {
  LiveApp app;
  app.shell = std::make_unique<AppShell>(app.model, QtMainExecutor(app.mainLoop),
                                         MenuContentView::Options{{"Wayferry"}, [] { return false; }});
  AppShell& shell = *app.shell;
  if (shell.usesTray()) GTEST_SKIP() << "the desktop has a tray; the stand-in opens nothing";
  shell.show();
  ASSERT_TRUE(pumpUntil([&] { return shell.standIn()->isVisible(); }));
  shell.standIn()->findChild<QToolButton*>()->click();
  ASSERT_TRUE(pumpUntil([&] { return shell.panelWindow()->isVisible(); }));
  MenuContentView& panel = *shell.panel();
  panel.setShowsDetails(true);
  QComboBox* picker = panel.pairedPicker();
  ASSERT_TRUE(pumpUntil([&] { return picker->isVisible(); })) << "no paired-device picker in Details";
  picker->setFocus(Qt::OtherFocusReason);
  picker->showPopup();
  ASSERT_TRUE(pumpUntil([&] { return QApplication::activePopupWidget() == picker->view()->window(); }))
      << "the list never opened over the panel";

  auto escape = [&] {
    QTest::keyClick(shell.panelWindow()->windowHandle(), Qt::Key_Escape);
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  };
  escape();
  EXPECT_FALSE(picker->view()->isVisible()) << "the list stayed open";
  EXPECT_TRUE(shell.panelWindow()->isVisible()) << "the first Escape closed the panel";
  escape();
  EXPECT_FALSE(shell.panelWindow()->isVisible()) << "the second Escape left the panel open";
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

// What another client of the X server reads from `selection` ("primary", what a middle click
// pastes, or "clipboard"), through xclip; Qt's events run meanwhile, so that this process can hand
// it over.
std::string clipboardAsRead(const char* selection = "primary") {
  QProcess xclip;
  xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QString::fromLatin1(selection)});
  if (!xclip.waitForStarted()) return "(xclip did not start: " + xclip.errorString().toStdString() + ")";
  if (!pumpUntil([&] { return xclip.state() == QProcess::NotRunning; }, std::chrono::seconds(60))) {
    xclip.kill();
    xclip.waitForFinished();
    return "(xclip did not answer)";
  }
  return xclip.readAllStandardOutput().toStdString();
}

// The selectable lines that are drawn with marks and breaks added to their text: a message, one
// with a word too long for its line, and a record's instance and host names, left to right and
// right to left.
struct SelectableLine {
  const char* name;
  std::string text;
  std::function<void(LivePanel&, const std::string&)> setUp;
  std::function<WrappingLabel*(MenuContentView&)> label;
};

void showRecords(LivePanel& f) {
  f.harness.model->setRecords({RecordDisplay::at(f.pairing, f.harness.now()), RecordDisplay::at(f.mobile, f.harness.now())});
}

SelectableLine instanceLine(const char* name, std::string text) {
  return {name, std::move(text),
          [](LivePanel& f, const std::string& text) {
            f.pairing.instanceName = text;
            showRecords(f);
          },
          [](MenuContentView& panel) { return panel.recordRows().at(0)->instanceLabel(); }};
}

std::vector<SelectableLine> selectableLines() {
  const auto message = [](MenuContentView& panel) { return dynamic_cast<WrappingLabel*>(panel.messageLabels().at(0)); };
  const auto setError = [](LivePanel& f, const std::string& text) { f.harness.model->setInventoryError(text); };
  const auto setHost = [](LivePanel& f, const std::string& text) {
    f.pairing.hostName = text;
    showRecords(f);
  };
  const auto host = [](MenuContentView& panel) { return panel.recordRows().at(0)->hostLabel(); };
  return {
      {"message", "Could not start /usr/bin/xcrun (errno 2: No such file or directory)", setError, message},
      {"message with a word too long for its line", "Unreadable: " + std::string(120, 'x'), setError, message},
      instanceLine("record instance name", "Pell's iPhone"),
      instanceLine("right-to-left instance name", "אייפון של דנה"),
      {"record host name", "pells-iphone.local", setHost, host},
      {"host name of 60 characters", "pells-iphone-" + std::string(41, 'x') + ".local", setHost, host},
  };
}

// The live panel with Details open and `line` showing its text; its label.
WrappingLabel* showLine(LivePanel& f, const SelectableLine& line) {
  f.harness.model->setSelectedDeviceID("device-1");
  line.setUp(f, line.text);
  MenuContentView& panel = f.open();
  panel.setShowsDetails(true);
  pump(f.harness);
  WrappingLabel* label = line.label(panel);
  EXPECT_TRUE(label != nullptr && label->isVisibleTo(&panel)) << "the line does not show";
  if (label != nullptr) {
    EXPECT_NE(label->text(), label->fullText()) << "the line is drawn as its text is";
  }
  return label;
}

// A click into a selectable line and Ctrl+A there put the text itself on the X server's selection
// clipboard, without the marks and breaks the line is drawn with. Runs where the platform has a
// selection clipboard (on Xvfb).
TEST(X11Selection, SelectAllPutsTheTextItselfOnTheSelectionClipboard) {
  if (!QGuiApplication::clipboard()->supportsSelection()) GTEST_SKIP() << "the platform has no selection clipboard";
  for (const auto& line : selectableLines()) [&] {
    SCOPED_TRACE(line.name);
    LivePanel f;
    WrappingLabel* label = showLine(f, line);
    ASSERT_NE(label, nullptr);
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(2, label->height() / 2));
    QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(label->selectedText(), label->text()) << "Ctrl+A did not select the line";
    EXPECT_EQ(clipboardAsRead(), line.text);
  }();
}

// While it lives, no press is taken for the second click of the one before: the X server's
// presses of one test case after another come at the same place, sooner than a double click's
// interval on a fast machine.
class NoDoubleClicks {
public:
  NoDoubleClicks() : interval_(QGuiApplication::styleHints()->mouseDoubleClickInterval()) {
    QGuiApplication::styleHints()->setMouseDoubleClickInterval(0);
  }
  ~NoDoubleClicks() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(interval_); }
  NoDoubleClicks(const NoDoubleClicks&) = delete;
  NoDoubleClicks& operator=(const NoDoubleClicks&) = delete;

private:
  int interval_;
};

// Runs `script` in bash, with `arguments`, while Qt's events run, until it ends; its output and
// errors, or why it did not end.
std::string runWhilePumping(const QString& script, const QStringList& arguments, std::chrono::seconds limit) {
  QProcess bash;
  bash.setProcessChannelMode(QProcess::MergedChannels);
  bash.start(QStringLiteral("bash"), QStringList{QStringLiteral("-euc"), script, QStringLiteral("bash")} + arguments);
  if (!bash.waitForStarted()) return "bash did not start: " + bash.errorString().toStdString();
  if (!pumpUntil([&] { return bash.state() == QProcess::NotRunning; }, limit)) {
    bash.kill();
    bash.waitForFinished();
    return "it did not end within " + std::to_string(limit.count()) + " s: " + bash.readAll().toStdString();
  }
  const std::string said = bash.readAll().toStdString();
  if (bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0) return "it failed: " + said;
  return {};
}

// Counts the mouse releases `widget` gets.
class ReleaseCounter : public QObject {
public:
  explicit ReleaseCounter(QWidget* widget) { widget->installEventFilter(this); }
  int count = 0;

protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonRelease) ++count;
    return false;
  }
};

// A drag of the left button from `from` to `to` (points of `widget`, which shows on the X server),
// with the X server's own pointer (xdotool), through a point halfway; waits until `widget` has had
// the release. An empty text, or what went wrong.
std::string dragWithPointer(QWidget* widget, QPoint from, QPoint to) {
  ReleaseCounter releases(widget);
  const QPoint a = widget->mapToGlobal(from), b = widget->mapToGlobal(to), half = (a + b) / 2;
  const QString drag = QStringLiteral(
      "xdotool mousemove --sync $1 $2 mousedown 1 mousemove --sync $3 $4 mousemove --sync $5 $6 mouseup 1");
  const std::string failed = runWhilePumping(drag,
                                             {QString::number(a.x()), QString::number(a.y()), QString::number(half.x()),
                                              QString::number(half.y()), QString::number(b.x()), QString::number(b.y())},
                                             std::chrono::seconds(60));
  if (!failed.empty()) return "xdotool: " + failed;
  if (!pumpUntil([&] { return releases.count > 0; }, std::chrono::seconds(60))) return "the line never had the release";
  return {};
}

// A drag with the mouse over a record's instance name selects what the pointer passed over, the
// ends of the name included when it goes past them, and puts the text itself on the X server's
// selection clipboard; a drag that passed over none of it selects nothing and leaves the clipboard
// as it was. A Ctrl+C with a selection of nothing but the marks the line is drawn with leaves the
// clipboard as it was too.
TEST(X11Selection, DragsOverANameSelectWhatThePointerPassedOver) {
  if (!QGuiApplication::clipboard()->supportsSelection()) GTEST_SKIP() << "the platform has no selection clipboard";
  const NoDoubleClicks noDoubleClicks;
  // Where a drag starts and ends, across the name as it is drawn: 1 px inside either end, 15 px
  // past either end, the left end of the name's first word as drawn, or below the line.
  enum class At { leftEnd, rightEnd, pastLeft, pastRight, firstWordsLeft, below };
  const char* const atNames[] = {"its left end", "its right end", "past its left end", "past its right end",
                                 "the left end of its first word", "below it"};
  struct Case {
    std::string name;
    At from, to;
    std::string selected;  // empty: nothing
  };
  const std::string hebrew = "אייפון של דנה";
  const std::string mixed = "אייפון 15 Pro של דנה";
  const std::string latin = "Pell's iPhone";
  const Case cases[] = {
      {hebrew, At::leftEnd, At::pastRight, hebrew},
      {hebrew, At::rightEnd, At::pastLeft, hebrew},
      {hebrew, At::pastRight, At::pastLeft, hebrew},
      {hebrew, At::leftEnd, At::rightEnd, hebrew},
      // A right-to-left name starts at its right: past the right end is before its first word.
      {hebrew, At::firstWordsLeft, At::pastRight, "אייפון"},
      {hebrew, At::leftEnd, At::pastLeft, ""},
      {hebrew, At::leftEnd, At::below, ""},
      {mixed, At::leftEnd, At::pastRight, mixed},
      {mixed, At::rightEnd, At::pastLeft, mixed},
      {latin, At::leftEnd, At::pastRight, latin},
      {latin, At::rightEnd, At::pastLeft, latin},
      {latin, At::leftEnd, At::rightEnd, latin},
      {latin, At::rightEnd, At::pastRight, ""},
  };
  const std::string kept = "what the clipboard held";
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.name + " from " + atNames[int(c.from)] + " to " + atNames[int(c.to)]);
    LivePanel f;
    WrappingLabel* label = showLine(f, instanceLine("instance name", c.name));
    ASSERT_NE(label, nullptr);
    const QString name = QString::fromStdString(c.name);
    const int width = label->fontMetrics().horizontalAdvance(name);
    ASSERT_LT(width + 20, label->width()) << "the name does not fit on one line with room past its end";
    const int left = label->contentsRect().left();
    const int y = label->contentsRect().top() + label->fontMetrics().height() / 2;
    const auto point = [&](At at) {
      switch (at) {
        case At::leftEnd: return QPoint(left + 1, y);
        case At::rightEnd: return QPoint(left + width - 1, y);
        case At::pastLeft: return QPoint(left - 15, y);
        case At::pastRight: return QPoint(left + width + 15, y);
        case At::firstWordsLeft: return QPoint(left + label->fontMetrics().horizontalAdvance(name.section(QLatin1Char(' '), 1) + QLatin1Char(' ')), y);
        case At::below: return QPoint(left + width / 2, label->height() + 15);
      }
      return QPoint();
    };
    QGuiApplication::clipboard()->setText(QString::fromStdString(kept), QClipboard::Selection);
    const std::string failed = dragWithPointer(label, point(c.from), point(c.to));
    ASSERT_EQ(failed, "");
    EXPECT_EQ(label->selectedFullText().toStdString(), c.selected);
    EXPECT_EQ(label->hasSelectedText(), !c.selected.empty()) << "selected as drawn: " << label->selectedText().toStdString();
    EXPECT_EQ(clipboardAsRead(), c.selected.empty() ? kept : c.selected);
  }();

  // A selection of the marks alone, as a drag below the end of the line made one: Ctrl+C there
  // copies nothing.
  LivePanel f;
  WrappingLabel* label = showLine(f, instanceLine("instance name", hebrew));
  ASSERT_NE(label, nullptr);
  ASSERT_EQ(label->text().back(), QChar(0x2069)) << "the line no longer ends with a mark";
  label->setSelection(static_cast<int>(label->text().size()) - 1, 1);
  ASSERT_TRUE(label->hasSelectedText());
  QGuiApplication::clipboard()->setText(QString::fromStdString(kept), QClipboard::Clipboard);
  QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clipboardAsRead("clipboard"), kept);
}

// What a drop target of the test's own, another client of the X server, read of a drop: each type
// the drag offered and its bytes, or what went wrong.
struct Drop {
  std::string failed;
  std::vector<std::pair<std::string, std::string>> data;
};

// Drags from `from` (a point of `widget`, which shows on the X server) onto a drop target of the
// test's own, with the X server's own pointer (xdotool), and drops there once the target has
// answered that it takes the drop.
Drop dragOntoDropTarget(QWidget* widget, QPoint from) {
  Drop drop;
  QTemporaryDir dir;
  const QString said = dir.filePath(QStringLiteral("target.out"));
  const QRect window = widget->window()->frameGeometry();
  const QRect place(window.right() + 100, window.top() + 50, 200, 200);
  QProcess target;
  target.setStandardOutputFile(said);
  target.start(QStringLiteral(WAYFERRY_DROP_TARGET), {QString::number(place.x()), QString::number(place.y()),
                                                      QString::number(place.width()), QString::number(place.height())});
  const auto lines = [&] {
    QFile file(said);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')) : QStringList();
  };
  if (!pumpUntil([&] { return lines().contains(QStringLiteral("ready")) || target.state() == QProcess::NotRunning; },
                 std::chrono::seconds(60)) ||
      !lines().contains(QStringLiteral("ready"))) {
    drop.failed = "the drop target did not start: " + target.readAllStandardError().toStdString();
    target.kill();
    target.waitForFinished();
    return drop;
  }
  // Press on the selection and move past the distance that starts a drag; over the target, keep
  // moving until it has said that it takes the drop, then release.
  const QPoint a = widget->mapToGlobal(from), over = place.center();
  const QString drag = QStringLiteral(
      "xdotool mousemove --sync $1 $2 mousedown 1 mousemove --sync $(($1 + 30)) $2\n"
      "for _ in $(seq 1 600); do\n"
      "  grep -qx over \"$5\" && break\n"
      "  xdotool mousemove --sync $3 $4 mousemove --sync $(($3 + 5)) $(($4 + 5))\n"
      "  sleep 0.1\n"
      "done\n"
      "grep -qx over \"$5\" || { echo 'the target never had the drag over it'; xdotool mouseup 1; exit 1; }\n"
      "xdotool mousemove --sync $3 $4 mouseup 1\n");
  const std::string failed = runWhilePumping(
      drag, {QString::number(a.x()), QString::number(a.y()), QString::number(over.x()), QString::number(over.y()), said},
      std::chrono::seconds(90));
  if (!pumpUntil([&] { return target.state() == QProcess::NotRunning; }, std::chrono::seconds(60))) {
    target.kill();
    target.waitForFinished();
  }
  if (!failed.empty() || target.exitStatus() != QProcess::NormalExit || target.exitCode() != 0) {
    drop.failed = "the drag: " + (failed.empty() ? "done" : failed) + "; the target: " + target.readAllStandardError().toStdString() +
                  lines().join(QLatin1Char('|')).toStdString();
    return drop;
  }
  for (const QString& line : lines()) {
    const QStringList parts = line.split(QLatin1Char(' '));
    if (parts.size() == 3 && parts[0] == QStringLiteral("data")) {
      drop.data.emplace_back(parts[1].toStdString(), QByteArray::fromHex(parts[2].toLatin1()).toStdString());
    }
  }
  return drop;
}

// A selection dragged onto another program carries the text itself, in every type it is offered
// in: the drop is read by a drop target of the test's own, another client of the X server.
TEST(X11Selection, ADraggedSelectionCarriesTheTextItself) {
  if (!QGuiApplication::clipboard()->supportsSelection()) GTEST_SKIP() << "the platform has no selection clipboard";
  const NoDoubleClicks noDoubleClicks;
  for (const auto& line : selectableLines()) [&] {
    SCOPED_TRACE(line.name);
    LivePanel f;
    WrappingLabel* label = showLine(f, line);
    ASSERT_NE(label, nullptr);
    QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(label->selectedText(), label->text()) << "Ctrl+A did not select the line";
    const Drop drop = dragOntoDropTarget(label, QPoint(label->contentsRect().left() + 5, label->fontMetrics().height() / 2));
    ASSERT_EQ(drop.failed, "");
    const QString text = QString::fromStdString(line.text);
    std::vector<std::string> types;
    for (const auto& [type, bytes] : drop.data) {
      types.push_back(type);
      if (type == "UTF8_STRING" || type.starts_with("text/plain")) {
        EXPECT_EQ(bytes, line.text) << "as " << type;
      } else if (type == "STRING" || type == "TEXT") {
        EXPECT_EQ(bytes, text.toLatin1().toStdString()) << "as " << type << " (Latin-1)";
      } else {
        ADD_FAILURE() << "the drag offers " << type << ": " << bytes;
      }
    }
    EXPECT_THAT(types, ::testing::IsSupersetOf({"UTF8_STRING", "text/plain"}));
  }();
}

// The links only a Mac understands, on this desktop.
TEST(LinuxStandIns, MacOnlyLinksBecomeTheirLinuxCounterparts) {
  struct Case {
    std::string url;
    std::vector<std::string> installed;
    LinkStandIn::Kind kind;
    std::vector<std::string> command;
    std::string text;  // the url opened or the notice shown
  };
  const std::string settings = MacAppModel::accountSettingsLink;
  const Case cases[] = {
      {TailscaleAppLocation::downloadPageURL(), {}, LinkStandIn::Kind::open, {}, std::string(kLinuxTailscaleDownloadPage)},
      {settings, {"gnome-control-center", "systemsettings"}, LinkStandIn::Kind::run,
       {"/usr/bin/gnome-control-center", "online-accounts"}, ""},
      {settings, {"systemsettings"}, LinkStandIn::Kind::run, {"/usr/bin/systemsettings", "kcm_kaccounts"}, ""},
      {settings, {}, LinkStandIn::Kind::notice, {}, std::string(kNoSettingsAppNotice)},
      {WayferryContract::downloadPageURL(), {"gnome-control-center"}, LinkStandIn::Kind::open, {},
       WayferryContract::downloadPageURL()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with " + std::to_string(c.installed.size()) + " programs");
    const auto find = [&](std::string_view program) {
      const bool has = std::find(c.installed.begin(), c.installed.end(), program) != c.installed.end();
      return has ? "/usr/bin/" + std::string(program) : std::string();
    };
    const LinkStandIn standIn = linkStandIn(c.url, find);
    EXPECT_EQ(standIn.kind, c.kind);
    EXPECT_EQ(standIn.command, c.command);
    EXPECT_EQ(c.kind == LinkStandIn::Kind::notice ? standIn.notice : standIn.url, c.text);
  }
  EXPECT_NE(std::string(kLinuxTailscaleDownloadPage), TailscaleAppLocation::downloadPageURL());

  // Without a settings app, "Open System Settings" says what to do in the panel.
  LivePanel f;
  MenuContentView& panel = f.open();
  QtWorkspace workspace([](std::string_view) { return std::string(); });
  workspace.setNoticeHandler([&panel](std::string text) { panel.showNotice(QString::fromStdString(text)); });
  workspace.open(settings);
  ASSERT_NE(panel.notice(), nullptr);
  EXPECT_EQ(panel.notice()->text().toStdString(), kNoSettingsAppNotice);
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

// What the command line and the environment decide before Qt starts: a missing display, judged for
// the platform Qt would use (an argument over QT_QPA_PLATFORM over the session's own), and the line
// that precedes the live app when the first "--mac-state" names no fixture.
TEST(LaunchArguments, DisplayIsJudgedForQtsPlatformAndOnlyTheFirstMacStateCounts) {
  using Environment = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    LaunchCheck::Outcome outcome;
    std::string text;  // noDisplay: all of it; run: a part of it, empty for no line at all
  };
  const std::string sentence = "No display found (DISPLAY and WAYLAND_DISPLAY are unset); run it under Xvfb: WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run";
  const std::string onX11 =
      "No display found (DISPLAY and WAYLAND_DISPLAY are unset); run it under Xvfb: QT_QPA_PLATFORM=xcb WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run";
  const Environment x11{{"DISPLAY", ":5"}};
  using enum LaunchCheck::Outcome;
  const Case cases[] = {
      {{"app"}, {}, noDisplay, sentence},
      {{"app", "--mac-state", "ready", "--open", "details"}, {}, noDisplay, sentence + " --mac-state ready --open details"},
      {{"app"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, noDisplay, sentence},
      {{"app"}, {{"XDG_SESSION_TYPE", "x11"}}, noDisplay, sentence},
      {{"app"}, {{"QT_QPA_PLATFORM", "xcb"}}, noDisplay, sentence},
      {{"app"}, {{"QT_QPA_PLATFORM", "xcb:nograb;xcb"}}, noDisplay, sentence},
      // The advice leaves Qt's "-platform" out and names the platform it chose in the environment.
      {{"app", "-platform"}, {}, noDisplay, onX11},
      {{"app", "-platform", "offscreen", "--mac-state", "ready", "--platform", "xcb"}, {{"QT_QPA_PLATFORM", "offscreen"}}, noDisplay,
       onX11 + " --mac-state ready"},
      {{"app"}, x11, run, ""},
      {{"app"}, {{"WAYLAND_DISPLAY", "wayland-1"}}, run, ""},
      {{"app"}, {{"XDG_SESSION_TYPE", "wayland"}}, run, ""},
      {{"app"}, {{"QT_QPA_PLATFORM", "offscreen"}}, run, ""},
      {{"app"}, {{"QT_QPA_PLATFORM", "xcb;offscreen"}}, run, ""},
      {{"app", "-platform", "minimal"}, {}, run, ""},
      {{"app", "--platform", "offscreen"}, {{"QT_QPA_PLATFORM", "xcb"}}, run, ""},
      {{"app", "-display", ":3"}, {}, run, ""},
      {{"app", "--help"}, {}, help, ""},
      {{"app", "--mac-state", "stale"}, x11, run, ""},
      {{"app", "--mac-state", "Stale"}, x11, run, "app: no fixture is named \"Stale\", so the live app starts; fixtures: "},
      {{"app", "--mac-state"}, x11, run, "app: --mac-state has no fixture name, so the live app starts; fixtures: "},
      {{"app", "--mac-state", "Stale", "--mac-state", "ready"}, x11, run, "no fixture is named \"Stale\""},
      {{"app", "--mac-state", "--open", "details"}, x11, run, "no fixture is named \"--open\""},
      {{"app", "--mac-state", "ready", "--mac-state", "redy"}, x11, run, ""},
      {{"app", "--open", "status"}, x11, run, ""},
      {{"app", "--mac-state", "ready", "--open"}, x11, run, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& argument : c.arguments) line += argument + " ";
    for (const auto& [name, value] : c.environment) line += "; " + name + "=" + value;
    SCOPED_TRACE(line);
    const LaunchCheck check = checkLaunchArguments(c.arguments, [&](const char* name) {
      for (const auto& [key, value] : c.environment) {
        if (key == name) return value;
      }
      return std::string();
    });
    EXPECT_EQ(check.outcome, c.outcome);
    if (c.outcome == noDisplay) {
      EXPECT_EQ(check.text, c.text);
    }
    if (c.outcome == help) {
      EXPECT_TRUE(check.text.starts_with("Usage: app")) << check.text;
    }
    if (c.outcome != run) continue;
    // A line exactly when the app starts live although a "--mac-state" was given.
    const bool live = !MacReadinessFixture::fromArguments(c.arguments) &&
                      std::find(c.arguments.begin(), c.arguments.end(), "--mac-state") != c.arguments.end();
    EXPECT_EQ(!check.text.empty(), live) << check.text;
    EXPECT_EQ(check.text.empty(), c.text.empty()) << check.text;
    if (c.text.empty()) continue;
    EXPECT_NE(check.text.find(c.text), std::string::npos) << check.text;
    EXPECT_EQ(check.text.find('\n'), std::string::npos) << check.text;
    for (const auto fixture : MacReadinessFixture::allCases) {
      EXPECT_NE(check.text.find(MacReadinessFixture(fixture).rawValue()), std::string::npos) << check.text;
    }
  }
}

// The line for a start Qt ended, from what Qt logged on the way: the cases this machine's Qt does not
// show (a Wayland platform that is installed, a platform that ends the start itself, texts a later Qt
// may word differently, no X11 platform at all). Only where Qt's X11 platform could not start do
// Qt's own messages go first.
TEST(LaunchArguments, DisplayFailureLineNamesWhatEachTriedPlatformCouldNotOpen) {
  using Environment = std::vector<std::pair<std::string, std::string>>;
  const QtLogMessage noPlugin{"default", "This application failed to start because no Qt platform plugin could be initialized. "
                                         "Reinstalling the application may fix this problem.\n\nAvailable platform plugins are: xcb."};
  const auto found = [](const char* platform) {
    return QtLogMessage{"qt.qpa.plugin", std::string("Could not load the Qt platform plugin \"") + platform +
                                             "\" in \"\" even though it was found."};
  };
  const QtLogMessage waylandFailed{"qt.qpa.wayland", "Failed to create wl_display (No such file or directory)"};
  struct Case {
    std::vector<std::string> arguments;
    Environment environment;
    std::vector<QtLogMessage> messages;
    QtLogMessage fatal;
    std::string line;
    bool showQtMessages = false;
  };
  const std::string xvfb = "; run it under Xvfb: WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run";
  const std::string xvfbOnX11 = "; run it under Xvfb: QT_QPA_PLATFORM=xcb WayferryMac/qt/with_xvfb.sh 1280x800x24 scripts/run";
  const Case cases[] = {
      {{"app"}, {{"WAYLAND_DISPLAY", "wayland-7"}}, {waylandFailed, found("wayland")}, noPlugin,
       "No display found (the Wayland display \"wayland-7\" could not be opened)" + xvfbOnX11},
      {{"app", "--mac-state", "ready"}, {}, {waylandFailed, found("wayland"), {"qt.qpa.xcb", "could not connect to display "}, found("xcb")},
       noPlugin, "No display found (the Wayland display \"wayland-0\" could not be opened, and DISPLAY is unset)" + xvfb + " --mac-state ready"},
      // The display a reworded X11 message leaves out is the one it was given; a platform listed
      // twice is said once; the advice leaves "-display" and "-platform" out, and names X11 itself.
      {{"app", "-display", ":4", "--open", "details", "--platform", "xcb"}, {{"DISPLAY", ":1"}},
       {{"qt.qpa.xcb", "cannot reach :4"}, found("xcb"), found("xcb")}, noPlugin,
       "No display found (the X display \":4\" could not be opened)" + xvfbOnX11 + " --open details"},
      // Qt's X11 platform missing, or not reaching a display after a Wayland display failed.
      {{"app", "--mac-state", "ready"}, {}, {{"qt.qpa.plugin", "Could not find the Qt platform plugin \"xcb\" in \"\""}}, noPlugin,
       "app: Qt has no platform \"xcb\"; Qt's messages above say why", true},
      {{"app"}, {{"WAYLAND_DISPLAY", "wayland-7"}}, {waylandFailed, found("wayland"), found("xcb")}, noPlugin,
       "app: the Wayland display \"wayland-7\" could not be opened, and Qt's X11 platform could not start; Qt's messages above say why",
       true},
      {{"app"}, {{"QT_QPA_PLATFORM", "bogus"}}, {{"qt.qpa.plugin", "Could not find the Qt platform plugin \"bogus\" in \"\""}}, noPlugin,
       "No display found (Qt has no platform \"bogus\")" + xvfbOnX11},
      {{"app"}, {}, {{"default", "QStandardPaths: XDG_RUNTIME_DIR not set"}}, {"default", "Could not find DRM device!"},
       "No display found (Qt could not start its platform: Could not find DRM device!)" + xvfbOnX11},
      {{"app"}, {}, {}, noPlugin, "No display found (Qt could not start any of its platforms)" + xvfbOnX11},
      {{"app", "--mac-state", "two\nlines"}, {{"DISPLAY", ":9"}}, {{"qt.qpa.xcb", "could not connect to display :9"}, found("xcb")}, noPlugin,
       "No display found (the X display \":9\" could not be opened)" + xvfb + " --mac-state two lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const DisplayFailure failure = displayFailure(c.arguments, c.messages, c.fatal, [&](const char* name) {
      for (const auto& [key, value] : c.environment) {
        if (key == name) return value;
      }
      return std::string();
    });
    EXPECT_EQ(failure.line, c.line);
    EXPECT_EQ(failure.showQtMessages, c.showQtMessages);
  }
}

// "Open Tailscale" on a desktop where no browser can open its download page says so in the panel;
// where a URL opener is installed, the page goes to it and nothing is said. Qt's offscreen platform
// opens no links at all, so the second half runs on X11 (under Xvfb) only.
TEST(LinuxStandIns, OpenTailscaleWithoutABrowserSaysSoInThePanel) {
  // No browser and no URL opener on PATH, none named by the environment.
  QTemporaryDir bin;
  ASSERT_TRUE(bin.isValid());
  const QByteArray path = qgetenv("PATH");
  const QByteArray browser = qgetenv("BROWSER");
  const QByteArray defaultBrowser = qgetenv("DEFAULT_BROWSER");
  qputenv("PATH", QFile::encodeName(bin.path()));
  qunsetenv("BROWSER");
  qunsetenv("DEFAULT_BROWSER");
  const auto restore = [&] {
    qputenv("PATH", path);
    if (!browser.isNull()) qputenv("BROWSER", browser);
    if (!defaultBrowser.isNull()) qputenv("DEFAULT_BROWSER", defaultBrowser);
  };

  LivePanel f;
  MenuContentView& panel = f.open();
  QtWorkspace workspace;
  workspace.setNoticeHandler([&panel](std::string text) { panel.showNotice(QString::fromStdString(text)); });
  workspace.open(TailscaleAppLocation::downloadPageURL());
  const bool noticeShown = panel.notice() != nullptr;
  const QString notice = noticeShown ? panel.notice()->text() : QString();
  const bool noticeVisible = noticeShown && panel.notice()->isVisibleTo(&panel);

  bool opened = false;
  QString openedURL;
  bool noticeAfterOpen = true;
  const bool x11 = QGuiApplication::platformName() == QStringLiteral("xcb");
  if (x11) {
    // A URL opener that writes down what it was asked to open.
    const QString record = bin.filePath(QStringLiteral("opened"));
    QFile opener(bin.filePath(QStringLiteral("xdg-open")));
    if (opener.open(QIODevice::WriteOnly)) {
      opener.write(QStringLiteral("#!/bin/sh\necho \"$1\" > '%1'\n").arg(record).toUtf8());
      opener.close();
      opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    if (panel.notice() != nullptr) panel.notice()->hide();
    workspace.open(TailscaleAppLocation::downloadPageURL());
    noticeAfterOpen = panel.notice() != nullptr;
    for (int i = 0; i < 100 && !opened; ++i) {
      QThread::msleep(50);
      QFile written(record);
      if (written.open(QIODevice::ReadOnly)) openedURL = QString::fromUtf8(written.readAll());
      opened = openedURL.endsWith('\n');
    }
  }
  restore();

  ASSERT_TRUE(noticeShown);
  EXPECT_EQ(notice.toStdString(), kNoBrowserForTailscaleNotice);
  EXPECT_TRUE(noticeVisible);
  if (x11) {
    EXPECT_FALSE(noticeAfterOpen);
    EXPECT_TRUE(opened);
    EXPECT_EQ(openedURL.trimmed().toStdString(), kLinuxTailscaleDownloadPage);
  }
}

}  // namespace
}  // namespace wayferry
