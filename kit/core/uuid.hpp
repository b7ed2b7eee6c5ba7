#pragma once
// Random (version 4) UUIDs in their upper-case text form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".

#include <string>

namespace wayferry {

std::string newUUIDString();

}  // namespace wayferry
