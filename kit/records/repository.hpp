#pragma once
// The store contract: every reader and writer of device service records and host status records
// goes through a DeviceServiceRepository, without knowing which store is behind it.
//
// Every store is an actor: its operations may be called from any executor, run one at a time on
// the store's own strand, and resume the caller on the caller's executor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/core/async_stream.hpp"
#include "kit/core/error.hpp"
#include "kit/records/device_service_record.hpp"
#include "kit/records/host_status_record.hpp"
#include "kit/records/revision.hpp"

namespace wayferry {

// One change a store made, as its change streams deliver it.
class RepositoryChange {
public:
  // Case numbers, in this order (they are also the hash's case numbers).
  enum class Kind : std::uint8_t { saved, deleted, hostSaved, invalidated };

  // A device service record was stored; the payload is the record as stored.
  static RepositoryChange saved(DeviceServiceRecord record) { return RepositoryChange(std::move(record)); }
  // A record was removed; the payload is its key (a record ID, or a host status record's id).
  static RepositoryChange deleted(std::string key) { return RepositoryChange(Payload(std::in_place_index<1>, std::move(key))); }
  // A host status record was stored; the payload is the record as stored.
  static RepositoryChange hostSaved(HostStatusRecord record) { return RepositoryChange(std::move(record)); }
  // The store dropped everything it held and will rebuild it.
  static RepositoryChange invalidated() { return RepositoryChange(std::monostate{}); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }

  // The payload of the matching case; nullptr for any other case.
  const DeviceServiceRecord* savedRecord() const noexcept { return std::get_if<0>(&payload_); }
  const std::string* deletedKey() const noexcept { return std::get_if<1>(&payload_); }
  const HostStatusRecord* savedHostStatus() const noexcept { return std::get_if<2>(&payload_); }

  friend bool operator==(const RepositoryChange&, const RepositoryChange&) = default;

private:
  using Payload = std::variant<DeviceServiceRecord, std::string, HostStatusRecord, std::monostate>;
  explicit RepositoryChange(Payload payload) : payload_(std::move(payload)) {}

  friend struct std::hash<RepositoryChange>;
  Payload payload_;
};

// The error of the stores, and the library's general error. Its description is the reason.
class RepositoryError : public Error {
public:
  enum class Kind : std::uint8_t { unavailable, rejected };

  // The store or service cannot be used now.
  static RepositoryError unavailable(std::string reason) { return RepositoryError(Kind::unavailable, std::move(reason)); }
  // The request or the data was refused.
  static RepositoryError rejected(std::string reason) { return RepositoryError(Kind::rejected, std::move(reason)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& reason() const noexcept { return description(); }

  friend bool operator==(const RepositoryError& a, const RepositoryError& b) {
    return a.kind_ == b.kind_ && a.reason() == b.reason();
  }

private:
  RepositoryError(Kind kind, std::string reason) : Error(std::move(reason)), kind_(kind) {}
  Kind kind_;
};

// Whether the user's cloud account can be used.
class AccountAvailability {
public:
  enum class Kind : std::uint8_t { available, unavailable, unknown };

  static AccountAvailability available() { return AccountAvailability(Kind::available, {}); }
  static AccountAvailability unavailable(std::string reason) { return AccountAvailability(Kind::unavailable, std::move(reason)); }
  static AccountAvailability unknown() { return AccountAvailability(Kind::unknown, {}); }

  Kind kind() const noexcept { return kind_; }
  // The reason of `unavailable`; empty for the other cases.
  const std::string& reason() const noexcept { return reason_; }

  friend bool operator==(const AccountAvailability&, const AccountAvailability&) = default;

private:
  AccountAvailability(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

class DeviceServiceRepository {
public:
  virtual ~DeviceServiceRepository() = default;

  // Stores `record` under its record ID by the save rule (settleSave below) and returns the
  // record the store holds for that ID afterwards. Publishes `saved` when it stored something.
  virtual asio::awaitable<DeviceServiceRecord> save(DeviceServiceRecord record) = 0;
  // Removes the record with that record ID and publishes `deleted`; an unknown ID is no error
  // and publishes nothing.
  virtual asio::awaitable<void> remove(std::string recordID) = 0;
  // Every device service record, ascending by record ID.
  virtual asio::awaitable<std::vector<DeviceServiceRecord>> records() = 0;
  // Brings the store up to date with its backing store and publishes what changed.
  virtual asio::awaitable<void> refresh() = 0;
  // A new stream of every change the store makes after this call, in order, buffered without
  // limit. It stays registered until its consumer drops or cancels it.
  virtual asio::awaitable<AsyncStream<RepositoryChange>> changes() = 0;

  // Never fails; a failure to learn the state is `unknown`. Default: `available`.
  virtual asio::awaitable<AccountAvailability> accountAvailability();
  // Stores a host status record under its id by the save rule and publishes `hostSaved`.
  // Default: fails with RepositoryError::unavailable("This repository cannot exchange Mac status.").
  virtual asio::awaitable<HostStatusRecord> saveHostStatus(HostStatusRecord record);
  // Every host status record, ascending by id. Default: none.
  virtual asio::awaitable<std::vector<HostStatusRecord>> hostStatuses();
  // Whether the store holds host status data it failed to read; contacts no service. Default: false.
  virtual asio::awaitable<bool> hasUnreadableHostStatus();
};

// The save rule of every store, for DeviceServiceRecord and HostStatusRecord alike. Returns the
// record to store, or std::nullopt when the stored copy stands (nothing is stored or published):
// 1. Without a stored copy, the incoming record is stored unchanged.
// 2. Otherwise the winner is Record::newer(stored, incoming) (later capturedAt, then larger
//    revision, and on a full tie the stored copy).
// 3. If the winner is not equal in every field to the incoming record, the stored copy stands.
// 4. Otherwise the incoming record is stored with its revision raised to the larger of the stored
//    revision plus one and its own revision (saturating at the largest 64-bit value).
template <typename Record>
std::optional<Record> settleSave(const Record* stored, const Record& incoming) {
  if (!stored) return incoming;
  if (!(Record::newer(*stored, incoming) == incoming)) return std::nullopt;
  Record result = incoming;
  result.revision = nextRevision(stored->revision, incoming.revision);
  return result;
}

}  // namespace wayferry

template <>
struct std::hash<wayferry::RepositoryChange> {
  size_t operator()(const wayferry::RepositoryChange& change) const noexcept;
};

template <>
struct std::hash<wayferry::AccountAvailability> {
  size_t operator()(const wayferry::AccountAvailability& availability) const noexcept;
};
