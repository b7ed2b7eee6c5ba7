#include "platform/cloud/open.hpp"

#include <cstdlib>

#include "platform/cloud/postgres_engine.hpp"
#include "platform/cloud/sqlite_engine.hpp"

namespace wayferry::cloud {

std::shared_ptr<Container> openContainer(const std::string& identifier) {
  const char* connection = std::getenv(PostgresEngine::kSettingVariable);
  if (connection && connection[0]) {
    PostgresEngine::Options options;
    options.connection = connection;
    return PostgresEngine::open(identifier, std::move(options));
  }
  return SqliteEngine::open(identifier);
}

}  // namespace wayferry::cloud
