#include "kit/records/txt_record.hpp"

#include <string>

#include "kit/core/unicode.hpp"
#include "kit/records/hashing.hpp"

namespace wayferry {

TXTRecord::ParseError::ParseError(Case errorCase, std::int64_t offset)
    : Error(std::string(errorCase == Case::truncatedEntry ? "truncatedEntry" : "emptyKey") +
            "(offset: " + std::to_string(offset) + ")"),
      case_(errorCase),
      offset_(offset) {}

TXTRecord::ParseError TXTRecord::ParseError::truncatedEntry(std::int64_t offset) {
  return ParseError(Case::truncatedEntry, offset);
}

TXTRecord::ParseError TXTRecord::ParseError::emptyKey(std::int64_t offset) {
  return ParseError(Case::emptyKey, offset);
}

TXTRecord::EncodeError::EncodeError(std::string key, std::int64_t length)
    : Error("The TXT entry \"" + key + "\" is " + std::to_string(length) +
            " bytes long; a TXT entry can hold at most 255 bytes."),
      key_(std::move(key)),
      length_(length) {}

TXTRecord::EncodeError TXTRecord::EncodeError::entryTooLong(std::string key, std::int64_t length) {
  return EncodeError(std::move(key), length);
}

std::vector<std::uint8_t> TXTRecord::wireData() const {
  // 1. A record without entries is one empty string.
  if (entries.empty()) return {0x00};
  std::vector<std::uint8_t> buffer;
  for (const Entry& entry : entries) {
    // 2. The entry's string: key, or key "=" value.
    std::string text = entry.key;
    if (entry.value) {
      text += '=';
      text += *entry.value;
    }
    // 3. One length byte limits a string to 255 bytes.
    if (text.size() > 255) {
      throw EncodeError::entryTooLong(entry.key, static_cast<std::int64_t>(text.size()));
    }
    // 4. Length byte, then the bytes.
    buffer.push_back(static_cast<std::uint8_t>(text.size()));
    buffer.insert(buffer.end(), text.begin(), text.end());
  }
  return buffer;
}

TXTRecord TXTRecord::fromWireData(std::span<const std::uint8_t> wireData) {
  TXTRecord record;
  std::size_t position = 0;
  while (position < wireData.size()) {
    const std::size_t length = wireData[position];
    // Empty strings (including the lone 0x00 of an empty record) carry no entry.
    if (length == 0) {
      position += 1;
      continue;
    }
    if (wireData.size() - position - 1 < length) {
      throw ParseError::truncatedEntry(static_cast<std::int64_t>(position));
    }
    const auto* bytes = reinterpret_cast<const char*>(wireData.data() + position + 1);
    std::string text = unicode::decodeUTF8Lossy(std::string_view(bytes, length));
    // The separator is the first "=" that stands as a character of its own.
    const auto separator = unicode::findGrapheme(text, "=");
    if (!separator) {
      record.entries.push_back(Entry{std::move(text), std::nullopt});
    } else {
      if (*separator == 0) throw ParseError::emptyKey(static_cast<std::int64_t>(position));
      record.entries.push_back(Entry{text.substr(0, *separator), text.substr(*separator + 1)});
    }
    position += 1 + length;
  }
  return record;
}

std::vector<std::string> TXTRecord::displayLines() const {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const Entry& entry : entries) {
    lines.push_back(entry.value ? entry.key + "=" + *entry.value : entry.key);
  }
  return lines;
}

std::optional<std::string> TXTRecord::value(std::string_view key) const {
  const std::string wanted = unicode::lowercased(key);
  for (const Entry& entry : entries) {
    if (unicode::lowercased(entry.key) == wanted) return entry.value;
  }
  return std::nullopt;
}

bool TXTRecord::contains(std::string_view key) const {
  const std::string wanted = unicode::lowercased(key);
  for (const Entry& entry : entries) {
    if (unicode::lowercased(entry.key) == wanted) return true;
  }
  return false;
}

void TXTRecord::append(std::string key, std::optional<std::string> value) {
  entries.push_back(Entry{std::move(key), std::move(value)});
}

Json TXTRecord::toJSON() const {
  Json list = Json::array();
  for (const Entry& entry : entries) {
    Json object = Json::object();
    object["key"] = entry.key;
    if (entry.value) object["value"] = *entry.value;
    list.push_back(std::move(object));
  }
  Json result = Json::object();
  result["entries"] = std::move(list);
  return result;
}

TXTRecord TXTRecord::fromJSON(const Json& json) {
  json::requireObject(json, "txt");
  TXTRecord record;
  for (const Json& element : json::requireArray(json, "entries")) {
    json::requireObject(element, "entries");
    record.entries.push_back(Entry{json::requireString(element, "key"), json::optionalString(element, "value")});
  }
  return record;
}

}  // namespace wayferry

size_t std::hash<wayferry::TXTRecord::Entry>::operator()(const wayferry::TXTRecord::Entry& entry) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, entry.key);
  wayferry::hashCombineValue(seed, entry.value.has_value());
  if (entry.value) wayferry::hashCombineValue(seed, *entry.value);
  return seed;
}

size_t std::hash<wayferry::TXTRecord>::operator()(const wayferry::TXTRecord& record) const noexcept {
  size_t seed = 0;
  wayferry::hashCombineValue(seed, record.entries.size());
  for (const auto& entry : record.entries) wayferry::hashCombineValue(seed, entry);
  return seed;
}
