#pragma once
// The DNS-SD layer on the Avahi daemon, reached through libavahi-client over the system D-Bus
// (DBUS_SYSTEM_BUS_ADDRESS is honoured).
//
// One thread of its own runs the Avahi client: every call that talks to the daemon (each is a
// blocking D-Bus round trip) runs there, so the calls of `dnssd::Backend` only queue work and return.
// A service registration is one entry group (SRV and TXT for the given host, the TXT bytes exactly
// as given, no cookie added); each record registered on a connection is one entry group of its own.
// Nothing is ever renamed: a conflict is reported as `nameConflict`. When the daemon goes away every
// live reference gets `serviceNotRunning`; the client then waits for the daemon to come back and
// later registrations work again. Without a system bus at all the client is tried again after
// 0.5 s, then after waits that double up to 32 s; it is tried at once when the bus's socket file
// appears (for an address with a socket path) and when new work arrives.
// Browsing is an Avahi service browser plus one TXT record browser per instance it finds; it is
// ready as soon as the browser exists, and fails with `serviceNotRunning` when the daemon goes away
// (a new browser is needed once the daemon is back). A resolve is one service resolver without
// address lookup, freed at its first answer.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/dnssd/dnssd.hpp"

namespace wayferry::avahi {

class AvahiBackend final : public dnssd::Backend {
public:
  AvahiBackend();
  ~AvahiBackend() override;  // ends every registration and stops the thread
  AvahiBackend(const AvahiBackend&) = delete;
  AvahiBackend& operator=(const AvahiBackend&) = delete;

  // True while the client is connected to a running daemon.
  bool isConnected() const;
  // Waits at most `limit` for isConnected() to become true; returns it.
  bool waitUntilConnected(std::chrono::milliseconds limit) const;
  // How many times a client was made or tried so far.
  int connectionAttempts() const;

  dnssd::ReferenceResult registerService(dnssd::Flags flags, std::uint32_t interfaceIndex, std::string name,
                                         std::string type, std::string domain, std::string host, std::uint16_t port,
                                         std::vector<std::uint8_t> txt, dnssd::RegisterReplyHandler reply) override;
  dnssd::ReferenceResult createConnection() override;
  dnssd::ErrorCode registerRecord(dnssd::Reference& connection, dnssd::Flags flags, std::uint32_t interfaceIndex,
                                  std::string fullName, std::uint16_t recordType, std::uint16_t recordClass,
                                  std::vector<std::uint8_t> data, std::uint32_t ttl,
                                  dnssd::RecordReplyHandler reply) override;
  dnssd::ReferenceResult browse(std::string type, std::string domain, dnssd::BrowseReplyHandler reply) override;
  dnssd::ReferenceResult resolve(std::uint32_t interfaceIndex, std::string name, std::string type,
                                 std::string domain, dnssd::ResolveReplyHandler reply) override;

  struct Core;

private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// The socket file of the system bus for a DBUS_SYSTEM_BUS_ADDRESS value (null: unset): the path of
// its first "unix:" entry that has one, the libdbus default without an address, none for an
// address without a socket file (an abstract socket, TCP).
std::optional<std::filesystem::path> systemBusSocketPath(const char* address);

// The DNS-SD error number for an Avahi error number.
dnssd::ErrorCode dnssdError(int avahiError) noexcept;

// The type of a network interface as browse results name it: "loopback" for a loopback interface,
// "wifi" for a wireless one (it has a `wireless` folder under `sysClassNet`), else "wiredEthernet".
std::string interfaceTypeName(const std::string& interfaceName,
                              const std::filesystem::path& sysClassNet = "/sys/class/net");

}  // namespace wayferry::avahi
