// wayferry-mac: the menu-bar app. Runs the kit on a background io_context, the model and every
// window on the Qt GUI thread, and quits through the panel's Quit (or SIGTERM, SIGINT or SIGHUP,
// which take the same road: the model stops first, within its bounds, then the event loop ends).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "WayferryMac/model/mac_app_model.hpp"
#include "WayferryMac/qt/app_shell.hpp"
#include "WayferryMac/qt/launch_arguments.hpp"
#include "WayferryMac/qt/qt_main_executor.hpp"
#include "WayferryMac/qt/qt_platform.hpp"
#include "WayferryMac/qt/reduce_motion.hpp"
#include "kit/probes/local_json_command.hpp"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// Quits on `signal`, unless the app was started with it ignored: nohup ignores the terminal's
// hangup, and a shell without job control starts a background job with INT ignored, so that a
// Ctrl+C meant for the program in the foreground does not reach it.
void quitOnUnlessIgnored(int signal) {
  struct sigaction inherited {};
  if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
  std::signal(signal, onSignal);
}

// Set while the event loop runs. Qt's X11 platform ends the process with exit(1) when its
// connection to the X server breaks (the session ended); the kit's thread is still at work then,
// and unwinding around it is no safer than after an abandoned quit. So that road ends like the
// abandoned quit: the tools in flight are ended and their folders removed, and the process ends
// with the status it was given, without the exit handlers and static destructors still to run.
std::atomic<bool> eventLoopRunning{false};

void onExitWhileRunning(int status, void*) {
  if (!eventLoopRunning.load()) return;
  wayferry::endRunningCommands();
  std::fflush(nullptr);
  std::_Exit(status);
}

// WAYFERRY_FORWARDING_THREADS: how many threads move forwarded bytes (1-64); unset or anything
// else means one per core, at most 8.
unsigned forwardingThreadsSetting() {
  const char* text = std::getenv("WAYFERRY_FORWARDING_THREADS");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && value >= 1 && value <= 64 ? static_cast<unsigned>(value) : 0;
}

// The kit's io_context, whose pending work can be destroyed before the context itself (see the end
// of main).
class KitContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  using asio::io_context::shutdown;
};

// Ends a start that Qt could not put on a display: `line` on standard error, status 1, and none
// of the exit handlers or destructors, which a half-started platform would not survive.
[[noreturn]] void endStart(const std::string& line) {
  std::fflush(stdout);
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
  std::_Exit(1);
}

// While QApplication starts, Qt's messages are held back. When none of Qt's platforms can start,
// Qt ends the start with a fatal message and would abort; the app prints one line that says which
// display could not be opened and exits with status 1 instead (when Qt's X11 platform itself could
// not start, Qt's messages, which say why, go first). Otherwise the held messages go on to the
// handler that was there before, as if they had never been held.
class PlatformStartGuard {
 public:
  explicit PlatformStartGuard(const std::vector<std::string>& arguments) {
    std::lock_guard lock(mutex_);
    arguments_ = &arguments;
    holding_ = true;
    previous_ = qInstallMessageHandler(&PlatformStartGuard::handle);
  }
  PlatformStartGuard(const PlatformStartGuard&) = delete;
  PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;

  // Qt has started: the earlier handler takes over and gets the held messages.
  ~PlatformStartGuard() {
    std::vector<Held> held;
    {
      std::lock_guard lock(mutex_);
      qInstallMessageHandler(previous_);
      holding_ = false;
      held.swap(held_);
    }
    for (const auto& message : held) {
      const QMessageLogContext context(message.file.c_str(), message.line, message.function.c_str(), message.category.c_str());
      qt_message_output(message.type, context, message.text);
    }
  }

 private:
  struct Held {
    QtMsgType type;
    std::string file;
    int line;
    std::string function;
    std::string category;
    QString text;
  };

  // The state is static: a message another thread logs while the guard ends finds it still there.
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    std::unique_lock lock(mutex_);
    if (!holding_) {
      lock.unlock();
      qt_message_output(type, context, text);
      return;
    }
    const auto string = [](const char* text) { return std::string(text == nullptr ? "" : text); };
    if (type != QtFatalMsg) {
      held_.push_back({type, string(context.file), context.line, string(context.function), string(context.category), text});
      return;
    }
    // Qt aborts when this returns. Nothing of the app has started yet (no thread, no store, no
    // child), so the process ends here without running destructors or exit handlers, which
    // QApplication's half-built state would not survive.
    std::vector<wayferry::QtLogMessage> messages;
    for (const auto& message : held_) messages.push_back({message.category, message.text.toStdString()});
    const wayferry::DisplayFailure failure =
        wayferry::displayFailure(*arguments_, messages, {string(context.category), text.toStdString()});
    if (failure.showQtMessages) {
      // Qt's messages as Qt would have printed them, the fatal one last (the handler prints; only
      // Qt's own output function aborts).
      for (const auto& message : held_) {
        const QMessageLogContext heldContext(message.file.c_str(), message.line, message.function.c_str(), message.category.c_str());
        previous_(message.type, heldContext, message.text);
      }
      previous_(type, context, text);
    }
    endStart(failure.line);
  }

  static inline std::mutex mutex_;
  static inline QtMessageHandler previous_ = nullptr;
  static inline bool holding_ = false;
  static inline const std::vector<std::string>* arguments_ = nullptr;
  static inline std::vector<Held> held_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace wayferry;
  std::vector<std::string> arguments(argv, argv + argc);

  // The command line first: help and a display that is plainly missing are answered before Qt looks
  // for a display, and start nothing.
  const LaunchCheck check = checkLaunchArguments(arguments);
  switch (check.outcome) {
    case LaunchCheck::Outcome::help:
      std::fputs(check.text.c_str(), stdout);
      return 0;
    case LaunchCheck::Outcome::noDisplay:
      std::fprintf(stderr, "%s\n", check.text.c_str());
      return 1;
    case LaunchCheck::Outcome::run:
      if (!check.text.empty()) std::fprintf(stderr, "%s\n", check.text.c_str());
      break;
  }

  std::optional<PlatformStartGuard> platformStart(std::in_place, arguments);
  QApplication app(argc, argv);
  // A platform may start without any screen (a frame buffer platform on a machine without a frame
  // buffer), and the first window would abort the process. Before anything of the app starts, it
  // ends the way it does when no platform starts: one line, Qt's held messages dropped, status 1,
  // and no teardown of the platform.
  if (QGuiApplication::primaryScreen() == nullptr) {
    endStart(noScreenLine(arguments, QGuiApplication::platformName().toStdString()));
  }
  platformStart.reset();
  QApplication::setOrganizationName(QStringLiteral("Wayferry"));
  QApplication::setApplicationName(QStringLiteral("Wayferry"));
  QApplication::setQuitOnLastWindowClosed(false);

  QtMainLoop mainLoop;
  KitContext kit(1);
  auto work = asio::make_work_guard(kit);
  std::thread kitThread([&kit] { kit.run(); });

  MacAppModelEnvironment environment;
  environment.main = QtMainExecutor(mainLoop);
  environment.kit = kit.get_executor();
  environment.arguments = arguments;
  environment.forwardingThreads = forwardingThreadsSetting();
  auto settings = std::make_shared<QtSettingsStore>();
  environment.settings = settings;
  const auto workspace = std::make_shared<QtWorkspace>();
  environment.workspace = workspace;
  environment.clipboard = std::make_shared<QtClipboard>();
  environment.application = std::make_shared<QtApplicationControl>();
  std::shared_ptr<MacAppModel> model = MacAppModel::create(std::move(environment));

  int exitCode = 0;
  {
    MenuContentView::Options options{arguments, [] { return desktopReducesMotion(); }};
    AppShell shell(model, QtMainExecutor(mainLoop), options);
    // What a Linux stand-in has to say (no settings app to open, say) shows in the panel.
    workspace->setNoticeHandler([&shell](std::string text) { shell.showNotice(QString::fromStdString(text)); });

    // A termination request, an interrupt, or the terminal that started the app closing, quits
    // like the panel's Quit (an interrupt or hangup ignored at the start stays ignored).
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
      std::signal(SIGTERM, onSignal);
      quitOnUnlessIgnored(SIGINT);
      quitOnUnlessIgnored(SIGHUP);
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
      char byte = 0;
      [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
      notifier.setEnabled(false);
      asio::co_spawn(QtMainExecutor(mainLoop), model->quit(), asio::detached);
    });

    shell.show();
    eventLoopRunning = true;
    ::on_exit(&onExitWhileRunning, nullptr);  // last, so it runs before the exit handlers registered so far
    exitCode = QApplication::exec();
    eventLoopRunning = false;
    workspace->setNoticeHandler({});

    // The model's stop gave up on something: a store call (or the bridge's stop behind one) is
    // still out, and the thread that runs it may sit in the store's client library for minutes (a
    // server that never answers). Nothing can interrupt that call, and waiting for it is what the
    // bound forbids. Tearing down around it is not safe either: when the call returns, the thread
    // hands its result to the kit's io_context, which teardown destroys, and the libraries' exit
    // handlers would run while it is inside them. So the process ends here, all threads at once,
    // without running destructors: the store is as safe as after a crash (the server rolls back an
    // open transaction when its connection drops; SQLite has its journal), the kernel closes the
    // sockets and files, and the settings are written first.
    const std::vector<std::string> abandoned = model->abandonedAtStop();
    if (!abandoned.empty()) {
      for (const auto& what : abandoned) std::fprintf(stderr, "wayferry-mac: quit without waiting for %s\n", what.c_str());
      settings->sync();
      endRunningCommands();  // no runner unwinds to end its tool or remove its folder
      std::fflush(nullptr);
      std::_Exit(exitCode);
    }
  }

  work.reset();
  kit.stop();
  kitThread.join();
  // The kit's strands, timers and sockets belong to services of its io_context, so whatever holds
  // them (the model, and a model coroutine still waiting on the kit) must go while that io_context
  // exists. Its pending work goes first: a model coroutine that waited there (on a tool run, say)
  // is handed to the main loop to unwind. Then the main loop's pending calls and the model go,
  // while the kit's services are still there; the io_context and then the main loop are destroyed
  // with nothing left that refers to them.
  kit.shutdown();
  model.reset();
  mainLoop.discardPending();
  return exitCode;
}
