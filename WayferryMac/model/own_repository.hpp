#pragma once
// The record store the app uses when none is injected and no fixture runs: the cloud repository,
// on the cloud layer the user has configured. Until the cloud repository is part of the build, the
// store answers every read and write with "iCloud sync is not available in this build.", so the
// app shows that as its sync error instead of pretending to sync.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "kit/records/repository.hpp"

namespace wayferry {

std::shared_ptr<DeviceServiceRepository> makeOwnRepository(asio::any_io_executor executor);

}  // namespace wayferry
