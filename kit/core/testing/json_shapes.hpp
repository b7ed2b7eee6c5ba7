#pragma once
// JSON documents of a given size in the shapes that cost a naive reader the most, for tests and
// the benchmark. Each is valid JSON of at most `bytes` bytes.

#include <cstddef>
#include <string>

namespace wayferry::testing {

// One object of many short keys: {"0":0,"1":0,...} (2 MiB holds over 200,000 keys), each with
// `value` as its value.
inline std::string manyKeyObject(std::size_t bytes, const std::string& value = "0") {
  std::string text = "{";
  for (std::size_t i = 0;; ++i) {
    const std::string member = (i ? ",\"" : "\"") + std::to_string(i) + "\":" + value;
    if (text.size() + member.size() + 1 > bytes) break;
    text += member;
  }
  return text + "}";
}

// The same members as an array of numbers, the cheap shape to compare with.
inline std::string flatArray(std::size_t bytes) {
  std::string text = "[";
  for (std::size_t i = 0;; ++i) {
    const std::string element = (i ? "," : "") + std::to_string(i);
    if (text.size() + element.size() + 1 > bytes) break;
    text += element;
  }
  return text + "]";
}

// An array of chains 62 objects deep (63 levels with the array), where every object's nested
// member is followed by another member: [{"a":{"a":{...},"b":0},"b":0},...].
inline std::string deepChains(std::size_t bytes, int depth = 62) {
  std::string chain;
  for (int i = 0; i < depth; ++i) chain += "{\"a\":";
  chain += "0";
  for (int i = 0; i < depth; ++i) chain += ",\"b\":0}";
  std::string text = "[";
  while (text.size() + chain.size() + 2 <= bytes) {
    if (text.size() > 1) text += ",";
    text += chain;
  }
  return text + "]";
}

}  // namespace wayferry::testing
