#pragma once
// Our DNS Service Discovery layer: register a service, open a connection and register a record on
// it, browse for a service type, resolve one service instance, bind a reference to an executor,
// release a reference.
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
#include <optional>
#include <string>
#include <string_view>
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
inline constexpr ErrorCode policyDenied = -65570;  // the system refuses this app the local network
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

// One service instance a browser currently sees.
struct BrowseResult {
  std::string name;
  std::string type;    // as the backend reports it (it may end in ".local" or ".")
  std::string domain;  // as the backend reports it, not normalised
  // The TXT record's strings in wire order ("key=value" or "key"); nullopt while none is known.
  std::optional<std::vector<std::string>> txt;
  // The type of each interface the instance is seen on, in the backend's order, one per interface:
  // "loopback", "wifi" or "wiredEthernet".
  std::vector<std::string> interfaceTypes;

  friend bool operator==(const BrowseResult&, const BrowseResult&) = default;
};

enum class BrowserState { setup, ready, waiting, failed, cancelled };

// What a browser reports: a new state (with an error number for waiting and failed), or its complete
// current result list after a change.
struct BrowseReply {
  enum class Kind { state, results };
  Kind kind = Kind::state;
  BrowserState state = BrowserState::setup;
  ErrorCode error = error::noError;
  std::vector<BrowseResult> results;
};
using BrowseReplyHandler = std::function<void(const BrowseReply&)>;

// The first answer of a resolve: on success the SRV target (a host name, possibly ending in ".")
// and port (host byte order); on failure only the error.
struct ResolveReply {
  ErrorCode error = error::noError;
  std::optional<std::string> hostTarget;
  std::uint16_t port = 0;
};
using ResolveReplyHandler = std::function<void(const ResolveReply&)>;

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

  // Browses `type` in `domain` (empty: the default browse domains), TXT records included. Replies:
  // a state change to ready once browsing runs, results after every change of the result list, and
  // failed (with the error) when the daemon goes away, after which the browser produces nothing.
  virtual ReferenceResult browse(std::string type, std::string domain, BrowseReplyHandler reply);

  // Resolves one service instance to its SRV target and port. Replies once: the first answer or an
  // error; nothing after that.
  virtual ReferenceResult resolve(std::uint32_t interfaceIndex, std::string name, std::string type,
                                  std::string domain, ResolveReplyHandler reply);
};

// Backends without browsing or resolving answer `unsupported`.
inline ReferenceResult Backend::browse(std::string, std::string, BrowseReplyHandler) {
  return {error::unsupported, nullptr};
}
inline ReferenceResult Backend::resolve(std::uint32_t, std::string, std::string, std::string, ResolveReplyHandler) {
  return {error::unsupported, nullptr};
}

// A short name of an error number ("ServiceNotRunning"), "Unknown" for numbers not listed above.
inline std::string_view errorName(ErrorCode code) noexcept {
  switch (code) {
    case error::noError: return "NoError";
    case error::noSuchName: return "NoSuchName";
    case error::noMemory: return "NoMemory";
    case error::badParam: return "BadParam";
    case error::badReference: return "BadReference";
    case error::badState: return "BadState";
    case error::badFlags: return "BadFlags";
    case error::unsupported: return "Unsupported";
    case error::notInitialized: return "NotInitialized";
    case error::alreadyRegistered: return "AlreadyRegistered";
    case error::nameConflict: return "NameConflict";
    case error::invalid: return "Invalid";
    case error::incompatible: return "Incompatible";
    case error::badInterfaceIndex: return "BadInterfaceIndex";
    case error::refused: return "Refused";
    case error::noSuchRecord: return "NoSuchRecord";
    case error::noAuth: return "NoAuth";
    case error::transient: return "Transient";
    case error::serviceNotRunning: return "ServiceNotRunning";
    case error::timeout: return "Timeout";
    case error::policyDenied: return "PolicyDenied";
    default: return "Unknown";
  }
}

}  // namespace wayferry::dnssd
