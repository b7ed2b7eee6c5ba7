#include "WayferryMac/qt/qt_main_executor.hpp"

namespace wayferry {

QtMainLoop::QtMainLoop() = default;

QtMainLoop::~QtMainLoop() {
  // Drop what is still queued for this object before the execution context goes away.
  discardPending();
}

void QtMainLoop::discardPending() { QCoreApplication::removePostedEvents(this, callType()); }

QEvent::Type QtMainLoop::callType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QtMainLoop::CallBase::CallBase() : QEvent(callType()) {}

bool QtMainLoop::event(QEvent* event) {
  if (event->type() != callType()) return QObject::event(event);
  static_cast<CallBase*>(event)->run();
  return true;
}

}  // namespace wayferry
