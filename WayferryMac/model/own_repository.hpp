#pragma once
// The record store the app uses when none is injected and no fixture runs: the cloud repository
// over the cloud container the user has configured (PostgreSQL when its connection setting is
// present, else the SQLite file of the shared container identifier).

#include <memory>

#include <asio/any_io_executor.hpp>

#include "kit/records/repository.hpp"

namespace wayferry {

// A container that cannot be opened (a file that is not a store of ours, a newer schema, a key
// file that cannot be made) does not stop the app: the store it returns then fails every read and
// write with the reason, which the app shows as its sync error.
std::shared_ptr<DeviceServiceRepository> makeOwnRepository(asio::any_io_executor executor);

}  // namespace wayferry
