#include "kit/core/json.hpp"

#include <cmath>
#include <limits>

namespace wayferry {

DecodingError DecodingError::missingKey(std::string_view key) {
  return DecodingError("The data couldn't be read because the value for \"" + std::string(key) + "\" is missing.");
}

DecodingError DecodingError::wrongType(std::string_view key, std::string_view expected) {
  return DecodingError("The data couldn't be read because the value for \"" + std::string(key) + "\" is not " +
                       std::string(expected) + ".");
}

DecodingError DecodingError::corrupted(std::string_view detail) {
  return DecodingError("The data couldn't be read because it isn't in the correct format (" + std::string(detail) +
                       ").");
}

namespace {

// True when arrays and objects open more than kMaximumJSONNesting levels deep anywhere in `text`.
// Runs before the parser, so a deep document is never built. Brackets inside strings do not count;
// malformed text the parser refuses anyway.
bool nestsTooDeeply(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaximumJSONNesting) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Json parseJSON(std::string_view text) {
  // The parser takes a NUL byte for the end of the input; valid JSON never holds one (a raw control
  // character inside a string is invalid too), so refuse it rather than read only up to it.
  if (text.find('\0') != std::string_view::npos) throw DecodingError::corrupted("invalid JSON");
  if (nestsTooDeeply(text)) throw DecodingError::corrupted("nested too deeply");
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw DecodingError::corrupted("invalid JSON");
  return value;
}

namespace {

// Refuses what cannot be written: numbers that are not finite and nesting deeper than the limit
// (checked before the serializer, which recurses, walks the value).
void checkWritable(const Json& value, int depth) {
  switch (value.type()) {
    case Json::value_t::number_float:
      if (!std::isfinite(value.get_ref<const Json::number_float_t&>())) {
        throw EncodingError("A number that is not finite cannot be written as JSON.");
      }
      break;
    case Json::value_t::array:
    case Json::value_t::object:
      if (depth >= kMaximumJSONNesting) throw EncodingError("A value nested this deeply cannot be written as JSON.");
      for (const auto& element : value) checkWritable(element, depth + 1);
      break;
    default:
      break;
  }
}

}  // namespace

std::string dumpJSON(const Json& value) {
  checkWritable(value, 0);
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    // The only type error of a strict dump: a string or key that is not valid UTF-8.
    throw EncodingError("A text that is not valid UTF-8 cannot be written as JSON.");
  }
}

namespace json {

const Json& requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) throw DecodingError::wrongType(what, "an object");
  return value;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const Json& require(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value) throw DecodingError::missingKey(key);
  return *value;
}

std::string asString(const Json& value, std::string_view key) {
  if (!value.is_string()) throw DecodingError::wrongType(key, "a string");
  return value.get_ref<const Json::string_t&>();
}

std::int64_t asInt64(const Json& value, std::string_view key) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get_ref<const Json::number_integer_t&>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get_ref<const Json::number_unsigned_t&>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get_ref<const Json::number_float_t&>();
      // 2^63 is exactly representable; anything at or above it does not fit.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
      break;
    }
    default:
      break;
  }
  throw DecodingError::wrongType(key, "a 64-bit integer");
}

double asNumber(const Json& value, std::string_view key) {
  double d = 0;
  switch (value.type()) {
    case Json::value_t::number_integer:
      d = static_cast<double>(value.get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_unsigned:
      d = static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
      break;
    case Json::value_t::number_float:
      d = value.get_ref<const Json::number_float_t&>();
      break;
    default:
      throw DecodingError::wrongType(key, "a number");
  }
  if (!std::isfinite(d)) throw DecodingError::wrongType(key, "a finite number");
  return d;
}

bool asBool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) throw DecodingError::wrongType(key, "true or false");
  return value.get<bool>();
}

Date asDate(const Json& value, std::string_view key) { return Date(asNumber(value, key)); }

std::string requireString(const Json& o, std::string_view k) { return asString(require(o, k), k); }
std::int64_t requireInt64(const Json& o, std::string_view k) { return asInt64(require(o, k), k); }
double requireNumber(const Json& o, std::string_view k) { return asNumber(require(o, k), k); }
bool requireBool(const Json& o, std::string_view k) { return asBool(require(o, k), k); }
Date requireDate(const Json& o, std::string_view k) { return asDate(require(o, k), k); }

const Json& requireArray(const Json& o, std::string_view k) {
  const Json& value = require(o, k);
  if (!value.is_array()) throw DecodingError::wrongType(k, "an array");
  return value;
}

std::optional<std::string> optionalString(const Json& o, std::string_view k) {
  const Json* v = member(o, k);
  return v ? std::optional(asString(*v, k)) : std::nullopt;
}
std::optional<std::int64_t> optionalInt64(const Json& o, std::string_view k) {
  const Json* v = member(o, k);
  return v ? std::optional(asInt64(*v, k)) : std::nullopt;
}
std::optional<double> optionalNumber(const Json& o, std::string_view k) {
  const Json* v = member(o, k);
  return v ? std::optional(asNumber(*v, k)) : std::nullopt;
}
std::optional<bool> optionalBool(const Json& o, std::string_view k) {
  const Json* v = member(o, k);
  return v ? std::optional(asBool(*v, k)) : std::nullopt;
}
std::optional<Date> optionalDate(const Json& o, std::string_view k) {
  const Json* v = member(o, k);
  return v ? std::optional(asDate(*v, k)) : std::nullopt;
}

const Json* objectMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

const Json* arrayMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_array() ? value : nullptr;
}

std::optional<std::string> stringMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get_ref<const Json::string_t&>();
}

std::optional<bool> boolMember(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

Json fromDate(Date date) {
  if (!std::isfinite(date.secondsSinceReferenceDate)) {
    throw EncodingError("A date that is not a finite number cannot be written as JSON.");
  }
  return Json(date.secondsSinceReferenceDate);
}

}  // namespace json
}  // namespace wayferry
