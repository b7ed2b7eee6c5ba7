#pragma once
// Our DNS Service Discovery layer: register a service, open a connection and register a record on
// it, bind a reference to an executor, release a reference.
//
// Contract shared by every backend:
// - The calls never block on the daemon; they may be made from any thread. A non-zero result is
//   the DNS-SD error number of a failure noticed at once; everything else arrives as a reply.
// - Replies are held until the reference is bound with `setDispatchQueue`, then posted to that
//   executor one at a time, in the order the backend produced them.
// - Releasing a reference (destroying it) on the executor it is bound to ends its registrations;
//   no reply runs after that, not even one already posted. Release it nowhere else once bound.
// - When the daemon goes away, every live reference gets one error reply `serviceNotRunning`
//   (a connection once per registered record) and produces nothing more.
// - Error numbers are the DNS-SD ones below, whatever the backend, so sentences built from them do
//   not depend on it.

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wayferry::dnssd {

using ErrorCode = std::int32_t;

namespace error {
inline constexpr ErrorCode noError = 0;
inline constexpr ErrorCode unknown = -65537;
inline constexpr ErrorCode noSuchName = -65538;
inline constexpr ErrorCode noMemory = -65539;
inline constexpr ErrorCode badParam = -65540;
inline constexpr ErrorCode badReference = -65541;
inline constexpr ErrorCode badState = -65542;
inline constexpr ErrorCode badFlags = -65543;
inline constexpr ErrorCode unsupported = -65544;
inline constexpr ErrorCode notInitialized = -65545;
inline constexpr ErrorCode alreadyRegistered = -65547;
inline constexpr ErrorCode nameConflict = -65548;
inline constexpr ErrorCode invalid = -65549;
inline constexpr ErrorCode incompatible = -65551;
inline constexpr ErrorCode badInterfaceIndex = -65552;
inline constexpr ErrorCode refused = -65553;
inline constexpr ErrorCode noSuchRecord = -65554;
inline constexpr ErrorCode noAuth = -65555;
inline constexpr ErrorCode transient = -65562;
inline constexpr ErrorCode serviceNotRunning = -65563;
inline constexpr ErrorCode timeout = -65568;
}  // namespace error

using Flags = std::uint32_t;
namespace flags {
inline constexpr Flags noAutoRename = 0x8;  // report a name conflict instead of renaming
inline constexpr Flags shared = 0x10;
inline constexpr Flags unique = 0x20;  // the record set belongs to this host alone (probed)
}  // namespace flags

inline constexpr std::uint32_t interfaceIndexAny = 0;
inline constexpr std::uint16_t recordTypeA = 1;
inline constexpr std::uint16_t recordClassIN = 1;

struct RegisterReply {
  Flags flags = 0;
  ErrorCode error = error::noError;
  std::string name;
  std::string type;
  std::string domain;
};
using RegisterReplyHandler = std::function<void(const RegisterReply&)>;
using RecordReplyHandler = std::function<void(Flags flags, ErrorCode error)>;

// A service registration or a connection. Destroying it releases it (see the contract above).
class Reference {
public:
  virtual ~Reference() = default;
  // Delivers this reference's replies on `executor` from now on, including those already produced.
  virtual ErrorCode setDispatchQueue(asio::any_io_executor executor) = 0;
};

// A result code and, on success, the new reference.
struct ReferenceResult {
  ErrorCode error = error::noError;
  std::unique_ptr<Reference> reference;
};

class Backend {
public:
  virtual ~Backend() = default;

  // Registers a service (SRV and TXT) under `name`.`type`.`domain` pointing at `host`:`port`
  // (port in host byte order). `txt` is TXT wire data, registered byte for byte.
  virtual ReferenceResult registerService(Flags flags, std::uint32_t interfaceIndex, std::string name, std::string type,
                                          std::string domain, std::string host, std::uint16_t port,
                                          std::vector<std::uint8_t> txt, RegisterReplyHandler reply) = 0;

  // A connection on which records are registered; they go when it is released.
  virtual ReferenceResult createConnection() = 0;

  // Registers one resource record on `connection` (a reference made by createConnection).
  virtual ErrorCode registerRecord(Reference& connection, Flags flags, std::uint32_t interfaceIndex,
                                   std::string fullName, std::uint16_t recordType, std::uint16_t recordClass,
                                   std::vector<std::uint8_t> data, std::uint32_t ttl, RecordReplyHandler reply) = 0;
};

}  // namespace wayferry::dnssd
