#include "kit/bridge/dnssd_command_builder.hpp"

#include "kit/records/device_service_record.hpp"

namespace wayferry {

DNSSDCommandBuilder::BuildError::BuildError(Case errorCase, std::string recordID, std::string description)
    : Error(std::move(description)), case_(errorCase), recordID_(std::move(recordID)) {}

DNSSDCommandBuilder::BuildError DNSSDCommandBuilder::BuildError::missingPort(std::string recordID) {
  std::string description = "The service record " + recordID + " has no port to advertise.";
  return BuildError(Case::missingPort, std::move(recordID), std::move(description));
}

DNSSDCommandBuilder::BuildError DNSSDCommandBuilder::BuildError::missingHostName(std::string recordID) {
  std::string description = "The service record " + recordID + " has no host name to advertise.";
  return BuildError(Case::missingHostName, std::move(recordID), std::move(description));
}

std::string DNSSDCommandBuilder::tokenItem(std::string_view token) {
  return "wayferryToken=" + std::string(token);
}

std::vector<std::string> DNSSDCommandBuilder::arguments(const DeviceServiceRecord& record, std::string_view localIP,
                                                        std::optional<std::string_view> token) {
  // 1-2. The port is tested before the host name.
  if (!record.port) throw BuildError::missingPort(record.id());
  if (!record.hostName || record.hostName->empty()) throw BuildError::missingHostName(record.id());

  // 3. The proxy registration, then the TXT items and the ownership token.
  std::vector<std::string> list{
      "-P",
      record.instanceName,
      std::string(record.serviceType.rawValue()),
      "local",
      std::to_string(*record.port),
      *record.hostName,
      std::string(localIP),
  };
  for (auto& line : record.txt.displayLines()) list.push_back(std::move(line));
  if (token) list.push_back(tokenItem(*token));
  return list;
}

}  // namespace wayferry
