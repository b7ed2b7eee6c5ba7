#pragma once
// The executor the app model runs on: every model coroutine is spawned on it and resumes there
// after awaiting kit operations. In the app it posts to the GUI event loop; in tests it is a strand
// of the test io_context. Timers never belong to it (see TimeSource).

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace wayferry {

using MainExecutor = asio::any_io_executor;

// A main executor serialised on a strand of `executor` (tests and headless runs).
inline MainExecutor makeStrandMainExecutor(const asio::any_io_executor& executor) {
  return asio::make_strand(executor);
}

}  // namespace wayferry
