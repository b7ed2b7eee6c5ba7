#pragma once
// The cloud database: a container with an account and a private database of record zones.
//
// Design
// - Callers (kit/sync) see only `Container` and `Database`. Every operation is an awaitable that
//   resumes on the caller's executor and either returns its result or throws `CloudError`.
// - Three engines implement them with the same semantics (engine.hpp for how):
//     SQLite      the embedded default: one file per container identifier in
//                 $XDG_DATA_HOME/wayferry/ (else ~/.local/share/wayferry/). Two processes on one
//                 file behave like two devices signed in to one account.
//     PostgreSQL  used when WAYFERRY_CLOUD_DATABASE holds a libpq connection string: one server
//                 shared by the Mac and the device-side processes across machines.
//     memory      tests; `ScriptedContainer` (scripted.hpp) wraps any engine to inject faults.
//   `openContainer()` (open.hpp) makes the right one.
// - System fields are real. Every save gives the record a new change tag. A save whose record
//   carries a change tag fails with serverRecordChanged (14) unless the stored record still has
//   that tag; a save without one fails with 14 when the name is taken. Deletions leave tombstones
//   that zone changes report. A zone has an incarnation: deleting and saving it again invalidates
//   every change token of its earlier life (21). A missing zone is zoneNotFound (26); a zone that
//   was deleted through `modifyRecordZones` and not saved again is userDeletedZone (28).
// - Change tokens are opaque bytes naming the store, the user, the zone incarnation and a
//   position in the store's change sequence; a token of another store, user or incarnation is
//   changeTokenExpired (21).
// - Encrypted values are sealed with AES-256-GCM before they reach a file or a server (random
//   nonce per value; record ID and key bound as associated data). The key is 32 random bytes in
//   a 0600 file in the user's config folder (encryption.hpp); the store records a check value of
//   the key (never the key), so a machine with another key, or none, is refused with advice
//   instead of sealing values that the others cannot open. A value that fails authentication
//   (damaged, or sealed under another key) is left out of the record's encrypted values and kept,
//   sealed, among its unopened values; the record itself still reads.
// - Engines whose work blocks (SQLite, libpq) run it on a thread of their own, never on the
//   caller's strand.
// - Nothing here logs.

#include <compare>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kit/core/date.hpp"
#include "kit/core/error.hpp"

namespace wayferry::cloud {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Errors

// Codes of failures a caller tells apart. Every other failure uses a general code and says in
// its sentence what went wrong (file, server, system text).
enum class ErrorCode : int {
  internalError = 1,        // the store itself failed (file, SQL, corrupt data, decryption)
  networkFailure = 4,       // the server could not be reached or dropped the connection
  unknownItem = 11,         // no record has that name
  serverRecordChanged = 14, // the stored record changed since it was fetched, or the name is taken
  invalidArguments = 12,    // the call itself is malformed (empty names, a value too large)
  changeTokenExpired = 21,  // the token belongs to another store, user or zone incarnation
  zoneNotFound = 26,        // the zone does not exist
  userDeletedZone = 28,     // the zone was deleted and not made again
};

class CloudError : public Error {
public:
  CloudError(ErrorCode code, std::string description) : Error(std::move(description)), code_(code) {}
  ErrorCode code() const noexcept { return code_; }
  int codeNumber() const noexcept { return static_cast<int>(code_); }

  // The standard sentence for one of the coded failures, e.g. "... (14)".
  static CloudError withCode(ErrorCode code, const std::string& subject = {});

private:
  ErrorCode code_;
};

// True when `error` holds a CloudError with `code`.
bool isCloudError(const std::exception_ptr& error, ErrorCode code);

// Either a value or the error that took its place. `value()` rethrows the error.
template <typename T>
class Result {
public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(std::exception_ptr error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  const T& value() const& {
    if (!ok()) std::rethrow_exception(std::get<1>(state_));
    return std::get<0>(state_);
  }
  T&& value() && {
    if (!ok()) std::rethrow_exception(std::get<1>(state_));
    return std::get<0>(std::move(state_));
  }
  std::exception_ptr error() const noexcept { return ok() ? nullptr : std::get<1>(state_); }

private:
  std::variant<T, std::exception_ptr> state_;
};

// ---------------------------------------------------------------------------------------------
// Values

// A reference to another record, one of the kinds a record value may hold.
struct Reference {
  std::string recordName;
  friend bool operator==(const Reference&, const Reference&) = default;
};

// One value under a key. The kinds are those a record can really hold, including ones that
// readers are expected to reject (fractional numbers, booleans, lists of texts, references).
class Value {
public:
  enum class Kind : std::uint8_t {
    string = 0,
    integer = 1,
    real = 2,
    boolean = 3,
    date = 4,
    bytes = 5,
    integerList = 6,
    realList = 7,
    stringList = 8,
    reference = 9,
  };

  static Value string(std::string v) { return Value(Payload(std::in_place_index<0>, std::move(v))); }
  static Value integer(std::int64_t v) { return Value(Payload(std::in_place_index<1>, v)); }
  static Value real(double v) { return Value(Payload(std::in_place_index<2>, v)); }
  static Value boolean(bool v) { return Value(Payload(std::in_place_index<3>, v)); }
  static Value date(Date v) { return Value(Payload(std::in_place_index<4>, v)); }
  static Value bytes(Bytes v) { return Value(Payload(std::in_place_index<5>, std::move(v))); }
  static Value integerList(std::vector<std::int64_t> v) { return Value(Payload(std::in_place_index<6>, std::move(v))); }
  static Value realList(std::vector<double> v) { return Value(Payload(std::in_place_index<7>, std::move(v))); }
  static Value stringList(std::vector<std::string> v) { return Value(Payload(std::in_place_index<8>, std::move(v))); }
  static Value reference(Reference v) { return Value(Payload(std::in_place_index<9>, std::move(v))); }

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }

  // The payload when the value is of that kind, else nullptr.
  const std::string* asString() const { return std::get_if<0>(&payload_); }
  const std::int64_t* asInteger() const { return std::get_if<1>(&payload_); }
  const double* asReal() const { return std::get_if<2>(&payload_); }
  const bool* asBoolean() const { return std::get_if<3>(&payload_); }
  const Date* asDate() const { return std::get_if<4>(&payload_); }
  const Bytes* asBytes() const { return std::get_if<5>(&payload_); }
  const std::vector<std::int64_t>* asIntegerList() const { return std::get_if<6>(&payload_); }
  const std::vector<double>* asRealList() const { return std::get_if<7>(&payload_); }
  const std::vector<std::string>* asStringList() const { return std::get_if<8>(&payload_); }
  const Reference* asReference() const { return std::get_if<9>(&payload_); }

  friend bool operator==(const Value&, const Value&) = default;

private:
  using Payload = std::variant<std::string, std::int64_t, double, bool, Date, Bytes, std::vector<std::int64_t>,
                               std::vector<double>, std::vector<std::string>, Reference>;
  explicit Value(Payload payload) : payload_(std::move(payload)) {}
  Payload payload_;
};

using Values = std::map<std::string, Value, std::less<>>;

// ---------------------------------------------------------------------------------------------
// Identities

// Owner name that stands for the signed-in user in a zone ID.
inline constexpr const char* kCurrentUserDefaultName = "__defaultOwner__";

struct ZoneID {
  std::string zoneName;
  std::string ownerName = kCurrentUserDefaultName;
  friend auto operator<=>(const ZoneID&, const ZoneID&) = default;
};

struct RecordID {
  std::string recordName;
  ZoneID zoneID;
  friend auto operator<=>(const RecordID&, const RecordID&) = default;
};

// A position in one zone's changes; opaque to callers. Comparable so tests can tell tokens apart.
struct ChangeToken {
  Bytes bytes;
  friend auto operator<=>(const ChangeToken&, const ChangeToken&) = default;
};

// ---------------------------------------------------------------------------------------------
// Records

// A record: its type, ID, the store's change tag, and two maps of values. Values in
// `encryptedValues` are encrypted at rest and read back in plain.
//
// A record made here has no change tag: saving it creates a new record. A fetched record carries
// the tag of the stored version; saving it succeeds only while the store still holds that version.
// Setting a key to no value removes it; keys a caller never touches survive a fetch then save.
class Record {
public:
  Record() = default;  // an empty placeholder
  Record(std::string recordType, RecordID recordID)
      : recordType_(std::move(recordType)), recordID_(std::move(recordID)) {}

  const std::string& recordType() const noexcept { return recordType_; }
  const RecordID& recordID() const noexcept { return recordID_; }

  // The stored version this copy was read from; absent for a record not yet saved. Engines set it.
  const std::optional<std::string>& changeTag() const noexcept { return changeTag_; }
  void setChangeTag(std::optional<std::string> tag) { changeTag_ = std::move(tag); }

  const Value* value(std::string_view key) const;
  void setValue(const std::string& key, std::optional<Value> value);
  const Values& values() const noexcept { return values_; }

  const Value* encryptedValue(std::string_view key) const;
  // Setting a key also drops an unopened value under it.
  void setEncryptedValue(const std::string& key, std::optional<Value> value);
  const Values& encryptedValues() const noexcept { return encrypted_; }

  // Encrypted values that are stored but did not open (damaged, or sealed under another key), in
  // their sealed form, by key. They are not among `encryptedValues`; a save keeps each one as it is
  // unless its key was set. Engines fill this.
  const std::map<std::string, Bytes, std::less<>>& unopenedValues() const noexcept { return unopened_; }
  void setUnopenedValue(const std::string& key, Bytes sealed);

  friend bool operator==(const Record&, const Record&) = default;

private:
  std::string recordType_;
  RecordID recordID_;
  std::optional<std::string> changeTag_;
  Values values_;
  Values encrypted_;
  std::map<std::string, Bytes, std::less<>> unopened_;
};

// ---------------------------------------------------------------------------------------------
// Zone operations

struct RecordZone {
  ZoneID zoneID;
  friend bool operator==(const RecordZone&, const RecordZone&) = default;
};

// The outcome of `modifyRecordZones`: one entry per zone ID, in the order passed.
struct ZoneModifyResult {
  std::vector<std::pair<ZoneID, Result<RecordZone>>> saved;
  std::vector<std::pair<ZoneID, Result<ZoneID>>> deleted;
};

// One page of a zone's changes since a token.
struct ZoneChangesPage {
  // The changed records in change order; an entry may be an error instead (a record whose stored
  // form is damaged). A value that does not open is not an error: see Record::unopenedValues.
  std::vector<std::pair<RecordID, Result<Record>>> modifications;
  std::vector<RecordID> deletions;  // with record type lost: names only
  ChangeToken changeToken;          // the position after this page
  bool moreComing = false;          // fetch again from `changeToken` for the rest
};

// ---------------------------------------------------------------------------------------------
// Database and container

// The signed-in user's private database. Thread-safe; each call completes on the caller's
// executor.
class Database {
public:
  virtual ~Database() = default;

  // Saves (creates if missing; an existing zone succeeds) and deletes zones. Per-zone failures are
  // entries of the result; the call throws only when nothing could be done at all.
  virtual asio::awaitable<ZoneModifyResult> modifyRecordZones(std::vector<ZoneID> saving,
                                                              std::vector<ZoneID> deleting) = 0;

  // The next page of changes in `zone` after `since` (none: the whole zone, without deletions).
  // Throws 21, 26 or 28 as the header comment says.
  virtual asio::awaitable<ZoneChangesPage> recordZoneChanges(ZoneID zone, std::optional<ChangeToken> since) = 0;

  // The stored record; unknownItem (11) when no record has that name.
  virtual asio::awaitable<Record> fetchRecord(RecordID id) = 0;

  // Saves and returns the record as now stored, with its new change tag; 14 on a conflict.
  virtual asio::awaitable<Record> saveRecord(Record record) = 0;

  // Deletes the record; unknownItem (11) when no record has that name.
  virtual asio::awaitable<void> deleteRecord(RecordID id) = 0;
};

// The signed-in user's account status as its number: 0 could not determine, 1 available,
// 2 restricted, 3 no account, 4 temporarily unavailable. Other numbers may come and are kept.
enum class AccountStatus : int {
  couldNotDetermine = 0,
  available = 1,
  restricted = 2,
  noAccount = 3,
  temporarilyUnavailable = 4,
};

class Container {
public:
  virtual ~Container() = default;

  virtual const std::string& identifier() const = 0;
  virtual asio::awaitable<AccountStatus> accountStatus() = 0;
  // The signed-in user's record ID (zone: the default zone of the user); compare by value.
  virtual asio::awaitable<RecordID> userRecordID() = 0;
  // The private database; it follows the container's signed-in user.
  virtual std::shared_ptr<Database> privateCloudDatabase() = 0;
};

}  // namespace wayferry::cloud
