#pragma once
// A DNS-SD TXT record: ordered key/value entries and their wire form (RFC 6763 section 6).
//
// Entries keep their order, their case and their duplicates everywhere. On the wire every entry is
// one length byte followed by the key, or by the key, "=" and the value; a record without entries
// is the single byte 0x00. The encoder writes keys as they are (empty keys, keys holding "=",
// repeated keys); the parser refuses an entry whose text starts with "=".

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.hpp"
#include "kit/core/json.hpp"

namespace wayferry {

class TXTRecord {
public:
  struct Entry {
    std::string key;
    // nullopt: the key stands alone; "": the key followed by "=" and nothing else.
    std::optional<std::string> value;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Thrown by fromWireData. `what()` is the plain form, e.g. "truncatedEntry(offset: 12)".
  class ParseError : public Error {
  public:
    enum class Case { truncatedEntry, emptyKey };

    static ParseError truncatedEntry(std::int64_t offset);
    static ParseError emptyKey(std::int64_t offset);

    Case errorCase() const noexcept { return case_; }
    // Offset of the offending entry's length byte, counted from the first byte of the data.
    std::int64_t offset() const noexcept { return offset_; }

    friend bool operator==(const ParseError& a, const ParseError& b) noexcept {
      return a.case_ == b.case_ && a.offset_ == b.offset_;
    }

  private:
    ParseError(Case errorCase, std::int64_t offset);
    Case case_;
    std::int64_t offset_;
  };

  // Thrown by wireData when one entry does not fit in 255 bytes. `what()` is a short sentence.
  class EncodeError : public Error {
  public:
    enum class Case { entryTooLong };

    static EncodeError entryTooLong(std::string key, std::int64_t length);

    Case errorCase() const noexcept { return Case::entryTooLong; }
    const std::string& key() const noexcept { return key_; }
    // The length the entry's string would have had: key, "=" and value bytes together.
    std::int64_t length() const noexcept { return length_; }

    friend bool operator==(const EncodeError& a, const EncodeError& b) noexcept {
      return a.key_ == b.key_ && a.length_ == b.length_;
    }

  private:
    EncodeError(std::string key, std::int64_t length);
    std::string key_;
    std::int64_t length_;
  };

  std::vector<Entry> entries;

  TXTRecord() = default;
  // Entries in the given order, without validation.
  explicit TXTRecord(std::vector<Entry> entries) : entries(std::move(entries)) {}
  // From (key, optional value) pairs in order: TXTRecord{{"ver", "2"}, {"flag", std::nullopt}}.
  TXTRecord(std::initializer_list<Entry> entries) : entries(entries) {}

  // Parses wire data (which may be a slice of a larger buffer; offsets count from its first byte).
  // Empty strings are skipped; malformed UTF-8 becomes U+FFFD. Throws ParseError.
  static TXTRecord fromWireData(std::span<const std::uint8_t> wireData);

  // The wire form. Throws EncodeError when an entry is longer than 255 bytes.
  std::vector<std::uint8_t> wireData() const;

  // One text per entry: "key=value", or "key" when the value is nil.
  std::vector<std::string> displayLines() const;

  // The value of the first entry whose key equals `key` after both are lower-cased; nullopt when
  // no key matches or that first entry has no value.
  std::optional<std::string> value(std::string_view key) const;
  bool contains(std::string_view key) const;
  bool isEmpty() const noexcept { return entries.empty(); }
  void append(std::string key, std::optional<std::string> value);

  // Keyed form: {"entries": [{"key": ..., "value": ...}, ...]}, "value" left out when nil.
  Json toJSON() const;
  static TXTRecord fromJSON(const Json& json);  // throws DecodingError

  friend bool operator==(const TXTRecord&, const TXTRecord&) = default;
};

}  // namespace wayferry

template <>
struct std::hash<wayferry::TXTRecord::Entry> {
  size_t operator()(const wayferry::TXTRecord::Entry& entry) const noexcept;
};

template <>
struct std::hash<wayferry::TXTRecord> {
  size_t operator()(const wayferry::TXTRecord& record) const noexcept;
};
