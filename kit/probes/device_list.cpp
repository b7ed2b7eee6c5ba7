#include "kit/probes/device_list.hpp"

#include <algorithm>

#include "kit/records/repository.hpp"

namespace wayferry::device_list {

Json entries(std::string_view deviceListJSON) {
  Json document = parseJSON(deviceListJSON);
  const Json* result = json::objectMember(document, "result");
  const Json* devices = result ? json::arrayMember(*result, "devices") : nullptr;
  const bool valid = devices && std::all_of(devices->begin(), devices->end(),
                                            [](const Json& element) { return element.is_object(); });
  if (!valid) throw RepositoryError::rejected("CoreDevice returned an invalid device list.");
  return std::move(document["result"]["devices"]);  // the array just checked, moved rather than copied
}

}  // namespace wayferry::device_list
