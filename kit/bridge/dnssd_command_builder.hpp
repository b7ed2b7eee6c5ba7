#pragma once
// Turns a device service record into the argument list of the `dns-sd` tool's proxy registration
// (-P). Nothing runs the list: the advertiser calls `arguments` as its validator and discards the
// result, so a record without a port or host name never reaches DNS-SD.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.hpp"

namespace wayferry {

struct DeviceServiceRecord;

struct DNSSDCommandBuilder {
  // The tool the list is meant for.
  static constexpr std::string_view executablePath = "/usr/bin/dns-sd";

  class BuildError : public Error {
  public:
    enum class Case { missingPort, missingHostName };

    static BuildError missingPort(std::string recordID);
    static BuildError missingHostName(std::string recordID);

    Case errorCase() const noexcept { return case_; }
    const std::string& recordID() const noexcept { return recordID_; }

    friend bool operator==(const BuildError& a, const BuildError& b) noexcept {
      return a.case_ == b.case_ && a.recordID_ == b.recordID_;
    }

  private:
    BuildError(Case errorCase, std::string recordID, std::string description);
    Case case_;
    std::string recordID_;
  };

  // "wayferryToken=" followed by the token: the TXT item that marks the advertising instance.
  static std::string tokenItem(std::string_view token);

  // "-P", instance name, service type, "local", port, host name, localIP, the TXT display lines in
  // order, then the token item when a token is given. Throws BuildError when the port is missing
  // (tested first) or the host name is absent or empty. Nothing else is checked.
  static std::vector<std::string> arguments(const DeviceServiceRecord& record, std::string_view localIP,
                                            std::optional<std::string_view> token);
};

}  // namespace wayferry
