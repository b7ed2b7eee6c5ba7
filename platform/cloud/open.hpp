#pragma once
// The app's cloud container: PostgreSQL when the connection setting WAYFERRY_CLOUD_DATABASE holds
// a libpq connection string (the Mac and the device side on different machines), else the SQLite
// file of the container identifier.

#include <memory>
#include <string>

#include "platform/cloud/cloud.hpp"

namespace wayferry::cloud {

// Throws CloudError when the store cannot be used (a file that is not ours, a newer schema). A key
// that is missing, wrong or unusable, and a server that cannot be reached, are reported by the
// calls, not here.
std::shared_ptr<Container> openContainer(const std::string& identifier);

}  // namespace wayferry::cloud
