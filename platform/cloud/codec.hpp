#pragma once
// The stored forms the engines share: a record's values as one byte string (plain values as they
// are, each encrypted value sealed on its own) and change tokens.
//
// Fields:  u8 version (1) | u32 plain count | (key, value)... | u32 sealed count | (key, sealed)...
// Value:   u8 kind | payload (integers little-endian, texts and byte strings length-prefixed)
// Token:   "WFCT" | u8 version (1) | store ID | user | zone name | i64 incarnation | i64 position | i64 baseline

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/cloud.hpp"
#include "platform/cloud/encryption.hpp"

namespace wayferry::cloud::detail {

// The associated data that binds a sealed value to its record and key.
std::string associatedData(std::string_view owner, std::string_view zoneName, std::string_view recordName,
                           std::string_view key);

Bytes encodeFields(const Record& record, const ValueSealer& sealer, std::string_view owner);

// Fills `record`'s values from stored fields; an encrypted value that fails authentication goes to
// the record's unopened values. Throws CloudError (internalError) naming the record when the bytes
// are damaged.
void decodeFields(const Bytes& fields, Record& record, const ValueSealer& sealer, std::string_view owner);

Bytes encodeValue(const Value& value);

struct TokenContent {
  std::string storeID;
  std::string user;
  std::string zoneName;
  std::int64_t incarnation = 0;
  std::int64_t position = 0;
  std::int64_t baseline = 0;
  friend bool operator==(const TokenContent&, const TokenContent&) = default;
};

ChangeToken encodeToken(const TokenContent& content);
std::optional<TokenContent> decodeToken(const ChangeToken& token);

}  // namespace wayferry::cloud::detail
