#pragma once
// Strict access to JSON from outside the process (nlohmann::basic_json over an indexed,
// insertion-ordered object type underneath).
//
// Every accessor checks the JSON type before reading and reports a problem as a `DecodingError`
// naming the key; nothing here lets a nlohmann exception escape. Numbers must be finite; integers
// must fit in 64 bits (an integral floating-point value such as 3.0 is accepted as 3).
// "Optional" accessors treat an absent key and an explicit null alike and return nullopt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/core/date.hpp"
#include "kit/core/error.hpp"
#include "kit/core/json_object.hpp"

namespace wayferry {

// Objects keep their keys in insertion order, so encoders write fields in the order they add them,
// and find them through an index, so reading any document costs O(n log n) in its size.
using Json = nlohmann::basic_json<IndexedJsonObject>;

class DecodingError : public Error {
public:
  using Error::Error;
  static DecodingError missingKey(std::string_view key);
  static DecodingError wrongType(std::string_view key, std::string_view expected);
  static DecodingError corrupted(std::string_view detail);
};

class EncodingError : public Error {
public:
  using Error::Error;
};

// Arrays and objects may nest this many levels (the outermost counts as one), far deeper than any
// real document; deeper input would otherwise exhaust the stack of code that walks the value.
inline constexpr int kMaximumJSONNesting = 64;

// Parses a complete JSON text: one value and nothing after it but whitespace. Throws DecodingError
// when it is not valid JSON (a NUL byte anywhere included) or nests deeper than kMaximumJSONNesting.
Json parseJSON(std::string_view text);

// Compact serialisation without whitespace. Throws EncodingError for a non-finite number anywhere,
// a string or key that is not valid UTF-8, or nesting deeper than kMaximumJSONNesting.
std::string dumpJSON(const Json& value);

namespace json {

// The object itself; throws when `value` is not an object. `what` names it in the error.
const Json& requireObject(const Json& value, std::string_view what);

// The member or nullptr when absent or null. `object` must be an object.
const Json* member(const Json& object, std::string_view key);

const Json& require(const Json& object, std::string_view key);

// Conversions of a single value; `key` names it in errors.
std::string asString(const Json& value, std::string_view key);
std::int64_t asInt64(const Json& value, std::string_view key);
double asNumber(const Json& value, std::string_view key);
bool asBool(const Json& value, std::string_view key);
Date asDate(const Json& value, std::string_view key);

std::string requireString(const Json& object, std::string_view key);
std::int64_t requireInt64(const Json& object, std::string_view key);
double requireNumber(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
Date requireDate(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);

std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key);
std::optional<double> optionalNumber(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<Date> optionalDate(const Json& object, std::string_view key);

// Lenient reads for documents of outside tools whose optional parts may be missing or mistyped:
// the member when present with the named JSON type, else nothing. They never throw; `object` may
// be any value (a non-object has no members).
const Json* objectMember(const Json& object, std::string_view key);
const Json* arrayMember(const Json& object, std::string_view key);
std::optional<std::string> stringMember(const Json& object, std::string_view key);
std::optional<bool> boolMember(const Json& object, std::string_view key);

// A date as a JSON number of seconds since the reference date. Throws EncodingError when not finite.
Json fromDate(Date date);

}  // namespace json
}  // namespace wayferry
