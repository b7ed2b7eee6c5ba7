#include "platform/cloud/cloud.hpp"

namespace wayferry::cloud {

CloudError CloudError::withCode(ErrorCode code, const std::string& subject) {
  const std::string about = subject.empty() ? std::string() : " " + subject;
  std::string sentence;
  switch (code) {
    case ErrorCode::unknownItem:
      sentence = "The record" + about + " does not exist";
      break;
    case ErrorCode::serverRecordChanged:
      sentence = "The record" + about + " was changed by another client since it was read";
      break;
    case ErrorCode::changeTokenExpired:
      sentence = "The change token is no longer valid for the zone" + about;
      break;
    case ErrorCode::zoneNotFound:
      sentence = "The zone" + about + " does not exist";
      break;
    case ErrorCode::userDeletedZone:
      sentence = "The zone" + about + " was deleted";
      break;
    case ErrorCode::invalidArguments:
      sentence = "The request was invalid" + (subject.empty() ? std::string() : ": " + subject);
      break;
    case ErrorCode::networkFailure:
      sentence = "The cloud database server could not be reached" + (subject.empty() ? std::string() : ": " + subject);
      break;
    case ErrorCode::internalError:
      sentence = "The cloud database failed" + (subject.empty() ? std::string() : ": " + subject);
      break;
  }
  return CloudError(code, sentence + " (" + std::to_string(static_cast<int>(code)) + ").");
}

bool isCloudError(const std::exception_ptr& error, ErrorCode code) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CloudError& e) {
    return e.code() == code;
  } catch (...) {
    return false;
  }
}

namespace {
void assign(Values& map, const std::string& key, std::optional<Value> value) {
  if (value) {
    map.insert_or_assign(key, std::move(*value));
  } else {
    map.erase(key);
  }
}
const Value* find(const Values& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}
}  // namespace

const Value* Record::value(std::string_view key) const { return find(values_, key); }
void Record::setValue(const std::string& key, std::optional<Value> value) { assign(values_, key, std::move(value)); }
const Value* Record::encryptedValue(std::string_view key) const { return find(encrypted_, key); }
void Record::setEncryptedValue(const std::string& key, std::optional<Value> value) {
  unopened_.erase(key);
  assign(encrypted_, key, std::move(value));
}
void Record::setUnopenedValue(const std::string& key, Bytes sealed) {
  encrypted_.erase(key);
  unopened_.insert_or_assign(key, std::move(sealed));
}

}  // namespace wayferry::cloud
