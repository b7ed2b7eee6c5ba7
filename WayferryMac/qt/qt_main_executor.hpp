#pragma once
// The app model's main executor in the app: an asio executor whose execute() posts the function to
// the Qt event loop of the thread that made the QtMainLoop (the GUI thread). Model coroutines
// spawned on it run there and resume there after awaiting kit operations. It never blocks and
// never runs a function inline; it owns no timers.

#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

namespace wayferry {

class QtMainLoop final : public QObject {
public:
  QtMainLoop();
  ~QtMainLoop() override;

  asio::execution_context& context() noexcept { return context_; }

  // Queues `f` to run on this object's thread. Functions still queued when the loop is destroyed
  // are destroyed without running.
  template <typename F>
  void post(F f) {
    QCoreApplication::postEvent(this, new Call<F>(std::move(f)));
  }

  // Destroys the queued functions without running them.
  void discardPending();

protected:
  bool event(QEvent* event) override;

private:
  struct CallBase : QEvent {
    CallBase();
    virtual void run() = 0;
  };
  template <typename F>
  struct Call final : CallBase {
    explicit Call(F f) : function(std::move(f)) {}
    void run() override { std::move(function)(); }
    F function;
  };

  static QEvent::Type callType();

  asio::execution_context context_;
};

class QtMainExecutor {
public:
  explicit QtMainExecutor(QtMainLoop& loop) noexcept : loop_(&loop) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return loop_->context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  QtMainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename F>
  void execute(F f) const {
    loop_->post(std::move(f));
  }

  friend bool operator==(const QtMainExecutor& a, const QtMainExecutor& b) noexcept { return a.loop_ == b.loop_; }
  friend bool operator!=(const QtMainExecutor& a, const QtMainExecutor& b) noexcept { return a.loop_ != b.loop_; }

private:
  QtMainLoop* loop_;
};

}  // namespace wayferry
