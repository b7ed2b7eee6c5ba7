#pragma once
// The shape every reader of the CoreDevice device list relies on (internal to the probes).

#include "kit/core/json.hpp"

namespace wayferry::device_list {

// Parses a device-list document and returns its "result" / "devices" array. Throws the JSON
// reader's DecodingError for bytes that are not JSON, and RepositoryError::rejected("CoreDevice
// returned an invalid device list.") unless the top level and "result" are objects and "devices"
// is an array of objects only.
Json entries(std::string_view deviceListJSON);

}  // namespace wayferry::device_list
