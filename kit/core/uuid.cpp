#include "kit/core/uuid.hpp"

#include <uuid/uuid.h>

namespace wayferry {

std::string newUUIDString() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text);
}

}  // namespace wayferry
